// The shipped orlune with its real engine: a private PulseAudio server plays
// a tone, orlune streams the sink's monitor to tavrin, and the test checks
// what tavrin wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "loopback_listener.h"
#include "sound_server.h"

namespace {

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
constexpr size_t kBytesPerSecond = 44100 * 8;

struct Audio {
  std::vector<float> left;
  std::vector<float> right;
};

Audio ReadRawAudio(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>()};
  Audio audio;
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    float sample[2];
    memcpy(sample, &bytes[at], 8);
    audio.left.push_back(sample[0]);
    audio.right.push_back(sample[1]);
  }
  return audio;
}

size_t FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

struct ToneMeasure {
  double frequency = 0.0;
  double peak = 0.0;
  size_t toneFrames = 0;
};

// The tone's part of a channel: from the first to the last sample above a
// small level, its frequency by zero crossings and its peak.
ToneMeasure MeasureTone(const std::vector<float>& samples) {
  ToneMeasure measure;
  size_t first = samples.size();
  size_t last = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 0.01f) {
      first = std::min(first, i);
      last = i;
    }
    measure.peak = std::max(measure.peak, static_cast<double>(std::fabs(samples[i])));
  }
  if (first >= last) return measure;
  size_t crossings = 0;
  for (size_t i = first + 1; i <= last; ++i) {
    crossings += (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
  }
  measure.toneFrames = last - first;
  measure.frequency = crossings / 2.0 / (measure.toneFrames / 44100.0);
  return measure;
}

// The "R frames/s" figure of tavrin's line for a connection.
double ReportedRate(const std::string& line) {
  const size_t unit = line.find(" frames/s");
  if (unit == std::string::npos) return 0.0;
  const size_t start = line.rfind(' ', unit - 1);
  return std::stod(line.substr(start + 1, unit - start - 1));
}

class RealAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << "the private sound server did not start";
    port_ = UnusedLoopbackPort();
  }

  std::string Output(int n) { return server_.folder() + "/received-" + std::to_string(n) + ".raw"; }

  std::unique_ptr<ChildProcess> StartTavrin(int n) {
    auto tavrin = std::make_unique<ChildProcess>(std::vector<std::string>{
        TAVRIN_PATH, "--bind", "::1", "--port", std::to_string(port_), "--raw", "--out",
        Output(n)});
    EXPECT_TRUE(tavrin->WaitForOut("Listening on ::1", 5000));
    return tavrin;
  }

  std::unique_ptr<ChildProcess> StartOrlune() {
    return std::make_unique<ChildProcess>(
        LineBuffered({ORLUNE_PATH, "::1", std::to_string(port_)}));
  }

  // Waits until tavrin's file `n` holds `seconds` of audio.
  bool WaitForAudio(int n, double seconds, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (FileSize(Output(n)) < seconds * kBytesPerSecond) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Ends tavrin cleanly and returns its connection lines.
  std::string StopTavrin(ChildProcess& tavrin) {
    tavrin.Signal(SIGTERM);
    EXPECT_EQ(tavrin.Finish(5000), 0);
    return tavrin.output().out;
  }

  void ExpectTone(const std::string& path) {
    const Audio audio = ReadRawAudio(path);
    EXPECT_EQ(FileSize(path) % 8, 0u) << "whole frames only";
    EXPECT_EQ(audio.left, audio.right) << "left and right carry the same tone";
    const ToneMeasure tone = MeasureTone(audio.left);
    EXPECT_GT(tone.toneFrames, 44100u / 2);
    EXPECT_NEAR(tone.frequency, kToneHz, kToneHz * 0.01);
    EXPECT_NEAR(tone.peak, kToneAmplitude, 0.01);
  }

  SoundServer server_;
  int port_ = 0;
};

TEST_F(RealAudio, AToneArrivesWholeAtTheRightRateAndLevel) {
  auto tone = PlayTone(server_.folder(), kToneHz, kToneAmplitude, 20);
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(orlune->WaitForOut("Successfully connected.  Streaming audio...\n", 10000))
      << orlune->output().err;
  ASSERT_TRUE(WaitForAudio(1, 6, 20000));
  orlune->Kill();  // as when its console is closed
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from", 5000));
  const std::string lines = StopTavrin(*tavrin);

  EXPECT_NEAR(ReportedRate(lines), 44100, 44100 * 0.02) << lines;
  ExpectTone(Output(1));
}

TEST_F(RealAudio, ReconnectsWhenTheReceiverComesBack) {
  auto tone = PlayTone(server_.folder(), kToneHz, kToneAmplitude, 30);
  auto first = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(WaitForAudio(1, 1, 20000));
  first->Kill();

  const std::string connecting = "Connecting to ::1:" + std::to_string(port_) + "...\n";
  const std::string connected = "Successfully connected.  Streaming audio...\n";
  EXPECT_TRUE(orlune->WaitForOut(connected + "Error sending: 10054\n" + connecting, 10000))
      << orlune->output().out;
  EXPECT_TRUE(orlune->WaitForErr("Error while streaming audio: -2147467259\n", 5000));

  auto second = StartTavrin(2);
  EXPECT_TRUE(orlune->WaitFor(
      [&](const ProgramOutput& o) { return CountLines(o.out, connected.substr(0, connected.size() - 1)) == 2; },
      10000))
      << orlune->output().out;
  ASSERT_TRUE(WaitForAudio(2, 1.5, 20000));
  orlune->Kill();
  StopTavrin(*second);
  ExpectTone(Output(2));
}

TEST_F(RealAudio, CaptureComesBackWhenTheSoundServerRestarts) {
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(WaitForAudio(1, 0.5, 20000));
  server_.Stop();
  ASSERT_TRUE(orlune->WaitForErr("Audio capture stopped: -2004287484.  Restarting...\n", 10000));
  const size_t beforeRestart = FileSize(Output(1));

  ASSERT_TRUE(server_.Start());
  auto player = PlayTone(server_.folder(), kToneHz, kToneAmplitude, 20);
  ASSERT_TRUE(WaitForAudio(1, beforeRestart / double(kBytesPerSecond) + 4, 30000));
  orlune->Kill();
  StopTavrin(*tavrin);

  // One connection all along, and the tone in what came after the restart.
  EXPECT_EQ(CountLines(orlune->output().out, "Successfully connected.  Streaming audio..."), 1);
  const Audio audio = ReadRawAudio(Output(1));
  const std::vector<float> after(audio.left.begin() + static_cast<long>(beforeRestart / 8),
                                 audio.left.end());
  const ToneMeasure tone = MeasureTone(after);
  EXPECT_NEAR(tone.frequency, kToneHz, kToneHz * 0.01);
  EXPECT_NEAR(tone.peak, kToneAmplitude, 0.01);
}

// What a counting signal lost on its way: gaps between consecutive frames, and
// frames whose two samples do not belong together.
struct CountingCheck {
  size_t frames = 0;
  size_t gaps = 0;
  size_t lostFrames = 0;
  size_t tornFrames = 0;
};

CountingCheck CheckCountingSignal(const Audio& audio) {
  CountingCheck check;
  long previous = 0;
  for (size_t i = 0; i < audio.left.size(); ++i) {
    if (audio.left[i] == 0.0f && audio.right[i] == 0.0f) continue;  // silence around it
    ++check.frames;
    if (audio.right[i] != -audio.left[i]) ++check.tornFrames;
    const long count = std::lround(audio.left[i] * kCountingSignalScale);
    if (previous != 0 && count != previous + 1) {
      ++check.gaps;
      if (count > previous) check.lostFrames += static_cast<size_t>(count - previous - 1);
    }
    previous = count;
  }
  return check;
}

// Keeps every core busy until it ends.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class CountingSignal : public RealAudio, public ::testing::WithParamInterface<bool> {};

// 30 s of a signal whose frames are all distinct, on an idle machine and with
// every core busy: not one frame is lost or torn on the way.
TEST_P(CountingSignal, ArrivesWithoutAGap) {
  constexpr double kSeconds = 30;
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(orlune->WaitForOut("Successfully connected.  Streaming audio...\n", 10000));
  std::unique_ptr<BusyCores> load;
  if (GetParam()) load = std::make_unique<BusyCores>();
  auto signal = PlayCountingSignal(server_.folder(), kSeconds);
  EXPECT_EQ(signal->Finish(static_cast<int>(kSeconds * 1000) + 20000), 0);
  load.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last of it on its way
  orlune->Kill();
  StopTavrin(*tavrin);

  const CountingCheck check = CheckCountingSignal(ReadRawAudio(Output(1)));
  EXPECT_GT(check.frames, static_cast<size_t>(kSeconds * 44100 * 0.9));
  EXPECT_EQ(check.gaps, 0u) << check.lostFrames << " frames lost";
  EXPECT_EQ(check.tornFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(Machine, CountingSignal, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "EveryCoreBusy" : "Idle";
                         });

// Ended as a console window's program would be (Ctrl+C, closing the window,
// a shutdown), orlune loses none of the lines it printed to a file.
class EndedBySignal : public RealAudio, public ::testing::WithParamInterface<int> {};

TEST_P(EndedBySignal, KeepsEveryLinePrintedToAFile) {
  const std::string out = server_.folder() + "/out.txt";
  ChildProcess orlune({"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + out, ORLUNE_PATH, "::1",
                       std::to_string(port_)});
  const std::string failed = "Failed to connect.  Retrying in 1 second...";
  ASSERT_TRUE(orlune.WaitFor([&](const ProgramOutput& o) { return CountLines(o.err, failed) >= 3; },
                             10000));
  orlune.Signal(GetParam());
  orlune.Finish(5000);

  std::ifstream file(out);
  const std::string printed{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const int attempts = CountLines(printed, "Connecting to ::1:" + std::to_string(port_) + "...");
  const int failures = CountLines(orlune.output().err, failed);
  EXPECT_TRUE(attempts == failures || attempts == failures + 1)
      << attempts << " attempts in the file, " << failures << " failures on the console";
}

INSTANTIATE_TEST_SUITE_P(Console, EndedBySignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT ? "Interrupt" : "Terminate";
                         });

// Standard output on a pipe whose reader has gone: the lines are lost, the
// program goes on, as on Windows.
TEST_F(RealAudio, AClosedOutputDoesNotEndTheProgram) {
  int readerGone[2];
  ASSERT_EQ(pipe(readerGone), 0);
  close(readerGone[0]);
  ChildProcess orlune(LineBuffered({"/bin/sh", "-c",
                                    "exec \"$0\" \"$@\" >&" + std::to_string(readerGone[1]),
                                    ORLUNE_PATH, "::1", std::to_string(port_)}));
  close(readerGone[1]);
  const std::string failed = "Failed to connect.  Retrying in 1 second...";
  EXPECT_TRUE(orlune.WaitFor([&](const ProgramOutput& o) { return CountLines(o.err, failed) >= 3; },
                             10000))
      << "ended after " << CountLines(orlune.output().err, failed) << " attempts";
  orlune.Kill();
}

}  // namespace
