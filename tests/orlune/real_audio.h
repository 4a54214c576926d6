// The fixture of the tests that run the shipped orlune with its real engine:
// a private PulseAudio server, tavrin recording what arrives, and readers of
// what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <iterator>
#include <thread>

#include "loopback_listener.h"
#include "sound_server.h"

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
constexpr size_t kBytesPerSecond = 44100 * 8;

struct Audio {
  std::vector<float> left;
  std::vector<float> right;
};

inline Audio ReadRawAudio(const std::string& path) {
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

// "" when left and right are equal from frame `from` on; otherwise where and
// how often they differ.
inline std::string ChannelsApart(const Audio& audio, size_t from) {
  size_t count = 0;
  size_t first = 0;
  size_t last = 0;
  for (size_t at = from; at < audio.left.size(); ++at) {
    if (audio.left[at] == audio.right[at]) continue;
    if (count++ == 0) first = at;
    last = at;
  }
  if (count == 0) return "";
  return "from frame " + std::to_string(from) + " of " + std::to_string(audio.left.size()) +
         " they differ at frame " + std::to_string(first) + " (" +
         std::to_string(audio.left[first]) + " against " + std::to_string(audio.right[first]) +
         "), in " + std::to_string(count) + " frames, the last at " + std::to_string(last);
}

inline size_t FileSize(const std::string& path) {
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
inline ToneMeasure MeasureTone(const std::vector<float>& samples) {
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
inline double ReportedRate(const std::string& line) {
  const size_t unit = line.find(" frames/s");
  if (unit == std::string::npos) return 0.0;
  const size_t start = line.rfind(' ', unit - 1);
  return std::stod(line.substr(start + 1, unit - start - 1));
}

// What a counting signal lost on its way: gaps between consecutive frames, and
// frames whose two samples do not belong together.
struct CountingCheck {
  size_t frames = 0;
  size_t gaps = 0;
  size_t lostFrames = 0;
  size_t tornFrames = 0;
  // Zero frames between the signal's first and last frame: silence that the
  // program filled in where the engine had delivered the signal.
  size_t zeroFramesInside = 0;
  double reportedRate = 0;  // tavrin's frames/s for the connection
};

inline CountingCheck CheckCountingSignal(const Audio& audio) {
  CountingCheck check;
  long previous = 0;
  size_t zerosSincePrevious = 0;
  for (size_t i = 0; i < audio.left.size(); ++i) {
    if (audio.left[i] == 0.0f && audio.right[i] == 0.0f) {  // silence around it
      ++zerosSincePrevious;
      continue;
    }
    if (previous != 0) check.zeroFramesInside += zerosSincePrevious;
    zerosSincePrevious = 0;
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

// Keeps every core this process may run on busy until it ends: one spinning
// thread a core, so that the machine is loaded, not starved.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t allowed;
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    for (int i = 0; i < cores; ++i) {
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

// What goes on while a counting signal plays.
// kStoppedProgram: orlune itself stands still for kStopSeconds (SIGSTOP), as
// while the machine sleeps.
enum class Load { kIdle, kEveryCoreBusy, kStalledServer, kStoppedProgram };
constexpr int kStopSeconds = 3;

class RealAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start(SuspendOnIdleSeconds())) << "the private sound server did not start";
    port_ = UnusedLoopbackPort();
  }

  // How long after its last player PulseAudio suspends the sink; 0: never.
  virtual int SuspendOnIdleSeconds() const { return 0; }

  std::string Output(int n) { return server_.folder() + "/received-" + std::to_string(n) + ".raw"; }

  std::unique_ptr<ChildProcess> StartTavrin(int n) {
    auto tavrin = std::make_unique<ChildProcess>(std::vector<std::string>{
        TAVRIN_PATH, "--bind", "::1", "--port", std::to_string(port_), "--raw", "--out",
        Output(n)});
    EXPECT_TRUE(tavrin->WaitForOut("Listening on ::1", 5000)) << tavrin->output().err;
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
    // From where both channels sound: PipeWire links a player's channels to
    // the sink one after the other, so one may start a few frames first.
    size_t bothSound = 0;
    while (bothSound < audio.left.size() &&
           (audio.left[bothSound] == 0.0f || audio.right[bothSound] == 0.0f)) {
      ++bothSound;
    }
    EXPECT_EQ(ChannelsApart(audio, bothSound), "") << "left and right carry the same tone";
    EXPECT_GT(MeasureTone(audio.left).toneFrames, 44100u / 2);
    ExpectToneAfter(path, 0);
  }

  // Runs pactl against the private server; true when it succeeded, with
  // what it printed in `printed` if asked for.
  static bool Pactl(const std::vector<std::string>& arguments, std::string* printed = nullptr) {
    std::vector<std::string> command = {"/usr/bin/pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess pactl(command);
    const bool succeeded = pactl.Finish(10000) == 0;
    if (printed != nullptr) *printed = pactl.output().out;
    if (!succeeded) std::cerr << "pactl " << arguments.front() << ": " << pactl.output().err;
    return succeeded;
  }

  // The server's default sink by name, as pactl tells it.
  static std::string DefaultSink() {
    std::string name;
    Pactl({"get-default-sink"}, &name);
    return name;
  }

  // Plays a tone that stays on `sink` whatever the default: it is played on
  // a helper sink of its own and carried into `sink` by a loopback the server
  // may not move.
  std::unique_ptr<ChildProcess> ToneStayingOn(const std::string& sink, double frequency,
                                              double seconds) {
    const std::string helper = sink + "_tone";
    EXPECT_TRUE(Pactl({"load-module", "module-null-sink", "sink_name=" + helper, "rate=44100",
                       "format=float32le", "channels=2"}));
    EXPECT_TRUE(Pactl({"load-module", "module-loopback", "source=" + helper + ".monitor",
                       "sink=" + sink, "sink_dont_move=true", "source_dont_move=true",
                       "latency_msec=20"}));
    return PlayTone(server_.folder(), frequency, kToneAmplitude, seconds, helper);
  }

  // Two sinks, the default one and "other_sink", each with a tone of its own:
  // kToneHz and kOtherToneHz.
  static constexpr double kOtherToneHz = 600;
  std::vector<std::unique_ptr<ChildProcess>> TonesOnTwoSinks() {
    EXPECT_TRUE(Pactl({"load-module", "module-null-sink", "sink_name=other_sink", "rate=44100",
                       "format=float32le", "channels=2"}));
    std::vector<std::unique_ptr<ChildProcess>> tones;
    tones.push_back(ToneStayingOn("orlune_sink", kToneHz, 40));
    tones.push_back(ToneStayingOn("other_sink", kOtherToneHz, 40));
    return tones;
  }

  // Streams to tavrin's file 1 until the sound server dies under orlune.
  void LoseTheServerWhileStreaming(ChildProcess& orlune) {
    ASSERT_TRUE(WaitForAudio(1, 0.5, 20000)) << orlune.output().out << orlune.output().err;
    server_.Stop();
    ASSERT_TRUE(orlune.WaitForErr("Audio capture stopped: -2004287484.  Restarting...\n", 10000));
  }

  // The user picks "other_sink" while orlune streams TonesOnTwoSinks to
  // tavrin's file 1: orlune follows on the same connection. Ends both.
  void ExpectToFollowAPickOfTheOtherSink(ChildProcess& tavrin, ChildProcess& orlune) {
    ASSERT_TRUE(Pactl({"set-default-sink", "other_sink"}));
    // PipeWire's session manager applies the new default in its own time,
    // which on a loaded machine can take seconds.
    ASSERT_TRUE(orlune.WaitForOut("Default playback device changed.  Restarting...\n", 15000))
        << orlune.output().out << "the server's default sink now: " << DefaultSink();
    const size_t moved = FileSize(Output(1));
    ASSERT_TRUE(WaitForAudio(1, moved / double(kBytesPerSecond) + 2, 20000));
    orlune.Kill();
    StopTavrin(tavrin);
    EXPECT_EQ(CountLines(orlune.output().out, "Successfully connected.  Streaming audio..."), 1);
    ExpectTheOtherToneAfter(Output(1), moved);
  }

  // The default sink's tone, from a tenth of a second after it starts (see
  // ToneStart) up to a quarter second before `movedBytes`, and the other
  // sink's in the last second and a half.
  static void ExpectTheOtherToneAfter(const std::string& path, size_t movedBytes) {
    const Audio audio = ReadRawAudio(path);
    const size_t movedFrame = movedBytes / 8;
    const size_t settle = 44100 / 4;
    const size_t lastStretch = 44100 * 3 / 2;
    ASSERT_GT(audio.left.size(), movedFrame + lastStretch);
    const size_t started = ToneStart(audio.left, 0);
    ASSERT_GT(movedFrame, started + settle);
    const auto stretch = [&](size_t fromFrame, size_t toFrame) {
      return MeasureTone({audio.left.begin() + static_cast<long>(fromFrame),
                          audio.left.begin() + static_cast<long>(toFrame)});
    };
    // Which tone it is: 3 % tells them apart, with room for the tone's own
    // loopback under a loaded PipeWire (one stretch read 987.7 Hz).
    EXPECT_NEAR(stretch(started, movedFrame - settle).frequency, kToneHz, kToneHz * 0.03);
    EXPECT_NEAR(stretch(audio.left.size() - lastStretch, audio.left.size()).frequency,
                kOtherToneHz, kOtherToneHz * 0.03);
  }

  // A tenth of a second after the first sound from frame `from` on: on a
  // loaded machine PipeWire now and then overshoots by some percent while it
  // links a player's stream.
  static size_t ToneStart(const std::vector<float>& samples, size_t from) {
    while (from < samples.size() && std::fabs(samples[from]) <= 0.01f) ++from;
    return std::min(from + 44100 / 10, samples.size());
  }

  // The tone in what the file at `path` holds after its first `bytes`, from
  // a tenth of a second after it starts.
  static void ExpectToneAfter(const std::string& path, size_t bytes) {
    const Audio audio = ReadRawAudio(path);
    const size_t start = ToneStart(audio.left, bytes / 8);
    const std::vector<float> after(audio.left.begin() + static_cast<long>(start),
                                   audio.left.end());
    const ToneMeasure tone = MeasureTone(after);
    EXPECT_NEAR(tone.frequency, kToneHz, kToneHz * 0.01);
    EXPECT_NEAR(tone.peak, kToneAmplitude, 0.01);
  }

  // Plays the counting signal for kCountingSeconds while the orlune that
  // `start` starts streams it to tavrin, under `load`, and reads what arrived.
  static constexpr double kCountingSeconds = 30;
  CountingCheck StreamCountingSignal(const std::function<std::unique_ptr<ChildProcess>()>& start,
                                     Load load) {
    auto tavrin = StartTavrin(1);
    auto orlune = start();
    EXPECT_TRUE(WaitForAudio(1, 0.1, 30000)) << "nothing arrived: " << orlune->output().err;
    std::unique_ptr<BusyCores> busy;
    if (load == Load::kEveryCoreBusy) busy = std::make_unique<BusyCores>();
    // The player's buffer outlasts a stalled server, and a player held up
    // by a loaded machine: one that runs dry has the sink play silence and
    // then skip as much of the signal, before orlune sees any of it.
    auto signal = PlayCountingSignal(server_.folder(), kCountingSeconds);
    if (load == Load::kStalledServer) StallTheServer();
    if (load == Load::kStoppedProgram) StopForAWhile(*orlune);
    EXPECT_EQ(signal->Finish(static_cast<int>(kCountingSeconds * 1000) + 20000), 0);
    busy.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last of it on its way
    orlune->Kill();
    const std::string report = StopTavrin(*tavrin);
    CountingCheck check = CheckCountingSignal(ReadRawAudio(Output(1)));
    check.reportedRate = ReportedRate(report);
    return check;
  }

  // Stops the sound server for a tenth of a second, five times two seconds
  // apart, as a machine that stalls it might.
  void StallTheServer() {
    ASSERT_GT(server_.daemonPid(), 0);
    for (int stall = 0; stall < 5; ++stall) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ASSERT_EQ(kill(server_.daemonPid(), SIGSTOP), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(kill(server_.daemonPid(), SIGCONT), 0);
    }
  }

  // Stops `program` for kStopSeconds, five seconds in.
  static void StopForAWhile(ChildProcess& program) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    program.Signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(kStopSeconds));
    program.Signal(SIGCONT);
  }

  // Not one frame of the signal lost, torn or pushed apart by filled-in
  // silence, and the stream at its rate.
  static void ExpectNothingLost(const CountingCheck& check) {
    EXPECT_GT(check.frames, static_cast<size_t>(kCountingSeconds * 44100 * 0.9));
    EXPECT_EQ(check.gaps, 0u) << check.lostFrames << " frames lost";
    EXPECT_EQ(check.tornFrames, 0u);
    EXPECT_EQ(check.zeroFramesInside, 0u);
    EXPECT_NEAR(check.reportedRate, 44100, 44100 * 0.005);
  }

  SoundServer server_;
  int port_ = 0;
};

