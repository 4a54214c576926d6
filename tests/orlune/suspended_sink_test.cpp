// The shipped orlune on a PulseAudio sink that suspends while nothing plays,
// as Windows' loopback engine falls quiet: the sink is let go, the pause
// arrives as silence of its length, and the sound after it whole and in its
// place.
#include "process_usage.h"
#include "real_audio.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kToneSeconds = 1.5;
// How far the stream's time may be from the test's clock. A sanitizer's
// build is slower to start and stop the players and orlune beside the rest
// of the suite: under the thread sanitizer, 54 to 56 ms.
constexpr double kToleranceSeconds = kSanitizedBuild ? 0.1 : 0.05;

// The state pactl reports for the private server's sink.
std::string SinkState() {
  ChildProcess pactl({"/usr/bin/pactl", "list", "short", "sinks"});
  pactl.Finish(10000);
  std::istringstream lines(pactl.output().out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\torlune_sink\t") != std::string::npos) return line.substr(line.rfind('\t') + 1);
  }
  return "";
}

bool WaitForSinkState(const std::string& state, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (SinkState() != state) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Where a stretch of sound starts and ends in a channel, from `from` on: the
// first sample above a small level, and the first of a tenth of a second
// below it.
struct Stretch {
  size_t first = 0;
  size_t end = 0;
};

Stretch SoundFrom(const std::vector<float>& samples, size_t from) {
  Stretch stretch;
  size_t at = from;
  while (at < samples.size() && std::fabs(samples[at]) <= 0.01f) ++at;
  stretch.first = stretch.end = at;
  for (size_t quiet = 0; at < samples.size() && quiet < 4410; ++at) {
    if (std::fabs(samples[at]) > 0.01f) {
      quiet = 0;
      stretch.end = at + 1;
    } else {
      ++quiet;
    }
  }
  return stretch;
}

// A sink PulseAudio suspends a second after its last player ends.
class SuspendingSink : public RealAudio {
 protected:
  int SuspendOnIdleSeconds() const override { return 1; }

  // Plays the tone to its end; returns when it ended. The player drains
  // its stream before it exits, where its start may take a while.
  Clock::time_point PlayToneToItsEnd() {
    auto tone = PlayTone(server_.folder(), kToneHz, kToneAmplitude, kToneSeconds);
    EXPECT_EQ(tone->Finish(20000), 0) << tone->output().err;
    return Clock::now();
  }

  // The tone whole, at its frequency, in `tone` of `audio`.
  static void ExpectAWholeTone(const Audio& audio, const Stretch& tone) {
    EXPECT_NEAR((tone.end - tone.first) / 44100.0, kToneSeconds, 0.01) << "the tone whole";
    const ToneMeasure measure =
        MeasureTone({audio.left.begin() + static_cast<long>(tone.first),
                     audio.left.begin() + static_cast<long>(tone.end)});
    EXPECT_NEAR(measure.frequency, kToneHz, kToneHz * 0.01);
  }
};

// Suspended by PulseAudio itself a second after the tone ends, or by hand
// (as pasuspender or a change of session does).
class SuspendedSink : public SuspendingSink, public ::testing::WithParamInterface<bool> {
 protected:
  bool ByHand() const { return GetParam(); }
  int SuspendOnIdleSeconds() const override { return ByHand() ? 0 : 1; }

  void Pause() {
    if (ByHand()) {
      ASSERT_TRUE(Pactl({"suspend-sink", "orlune_sink", "1"}));
    }
    ASSERT_TRUE(WaitForSinkState("SUSPENDED", 10000)) << "the sink stays " << SinkState();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (ByHand()) {
      ASSERT_TRUE(Pactl({"suspend-sink", "orlune_sink", "0"}));
    }
  }
};

TEST_P(SuspendedSink, ThePauseKeepsItsLengthAndTheSoundAfterItArrivesWhole) {
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(orlune->WaitForOut("Successfully connected.  Streaming audio...\n", 10000))
      << orlune->output().err;
  const Clock::time_point firstEnded = PlayToneToItsEnd();
  Pause();
  const Clock::time_point secondEnded = PlayToneToItsEnd();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // past the buffer's lag
  orlune->Kill();
  StopTavrin(*tavrin);

  const Audio audio = ReadRawAudio(Output(1));
  const Stretch first = SoundFrom(audio.left, 0);
  const Stretch second = SoundFrom(audio.left, first.end);
  ASSERT_LT(second.first, audio.left.size()) << "the second tone did not arrive";
  const double endedApart = std::chrono::duration<double>(secondEnded - firstEnded).count();
  EXPECT_NEAR((second.end - first.end) / 44100.0, endedApart, kToleranceSeconds)
      << "the pause as long in the stream as it was";
  for (const Stretch& tone : {first, second}) ExpectAWholeTone(audio, tone);
}

// orlune started on a suspended sink, and the first sound 13 s later: the
// connection carries the stream's time from its start, so a receiver that
// lets go of connections that send nothing keeps it, and the sound arrives
// whole on it.
TEST_F(SuspendingSink, AQuietStartKeepsItsConnectionAndItsTime) {
  ASSERT_TRUE(WaitForSinkState("SUSPENDED", 10000)) << "the sink stays " << SinkState();
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(orlune->WaitForOut("Successfully connected.  Streaming audio...\n", 10000))
      << orlune->output().err;
  const Clock::time_point connected = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(13));
  PlayToneToItsEnd();
  // Before the sink suspends again: the stream is live then, not behind the
  // clock by the engine's buffer as while it fills in silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  orlune->Kill();
  const Clock::time_point ended = Clock::now();
  StopTavrin(*tavrin);

  EXPECT_EQ(CountLines(orlune->output().out, "Successfully connected.  Streaming audio..."), 1)
      << orlune->output().out;
  EXPECT_EQ(orlune->output().err, "");
  const Audio audio = ReadRawAudio(Output(1));
  // What orlune had not sent yet when it was killed is missing.
  EXPECT_NEAR(audio.left.size() / 44100.0, std::chrono::duration<double>(ended - connected).count(),
              kToleranceSeconds)
      << "the recording as long as the connection";
  const Stretch tone = SoundFrom(audio.left, 0);
  ASSERT_LT(tone.first, audio.left.size()) << "the tone did not arrive";
  ExpectAWholeTone(audio, tone);
}

INSTANTIATE_TEST_SUITE_P(Suspended, SuspendedSink, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByHand" : "WhenIdle";
                         });

}  // namespace
