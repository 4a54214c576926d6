// Two private sound servers on this machine: the PC's, which orlune
// captures, and the listening machine's, into which `tavrin --play` plays;
// what reached the listening sink is recorded from its monitor.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "loopback_listener.h"
#include "machine_stalls.h"
#include "playback_probe.h"
#include "process_usage.h"
#include "sound_server.h"

constexpr double kTargetSeconds = 0.030;
// The sink's monitor has a frame as the sink mixes it, a little before it
// plays (PulseAudio's null sink: up to a few milliseconds), so the latency
// the monitor shows is at most the target and at least this much less.
constexpr double kMonitorLeadSeconds = 0.008;
// How far apart two readings of a steady latency may be.
constexpr double kSteadySeconds = 0.003;

// A sanitizer's slow build now and then plays late or early by its own
// slowness: there its latency is not tavrin's to check (the tests whose
// figures are latencies are left out of those builds, CMakePresets.json).
constexpr bool kLatencyIsTavrins = !kSanitizedBuild;

// The latency the monitor shows is the target's, as far as it can tell.
inline void ExpectAtTheTarget(double latency, const std::string& described) {
  EXPECT_GE(latency, kTargetSeconds - kMonitorLeadSeconds) << described;
  EXPECT_LE(latency, kTargetSeconds + kSteadySeconds) << described;
}

// Stretches of recorded frames, each [first, end).
using FrameRanges = std::vector<std::pair<size_t, size_t>>;

// The step into `frame` from the frame before it, on the left channel.
inline double StepInto(const std::vector<float>& samples, size_t frame) {
  return std::fabs(double(samples[2 * frame]) - samples[2 * frame - 2]);
}

// Whether the step into `frame` is into or out of one of `ranges`.
inline bool StepsAcross(const FrameRanges& ranges, size_t frame) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const auto& range) {
    return frame + 1 >= range.first && frame <= range.second;
  });
}

// The largest step between two samples of the left channel from `from` on,
// but into or out of one of the `passed` stretches.
inline double LargestStep(const std::vector<float>& samples, size_t from,
                          const FrameRanges& passed = {}) {
  double largest = 0;
  for (size_t frame = from + 1; frame < samples.size() / 2; ++frame) {
    if (!StepsAcross(passed, frame)) largest = std::max(largest, StepInto(samples, frame));
  }
  return largest;
}

// A click: a step larger than a 1 kHz tone's own largest one, with room for
// the resampler's ripple as a sound ends; none into or out of `passed`.
inline double ClickStep(double amplitude) { return amplitude * 2 * M_PI * 1000 / 44100 * 1.25; }

inline bool Clicks(const std::vector<float>& samples, size_t from, double amplitude,
                   const FrameRanges& passed = {}) {
  return LargestStep(samples, from, passed) > ClickStep(amplitude);
}

// The frames from `from` on that a click leads into, but into or out of
// `passed`: the first of each millisecond's.
inline std::vector<size_t> ClickFrames(const std::vector<float>& samples, size_t from,
                                       double amplitude, const FrameRanges& passed = {}) {
  std::vector<size_t> clicks;
  for (size_t frame = from + 1; frame < samples.size() / 2; ++frame) {
    if (StepInto(samples, frame) <= ClickStep(amplitude) || StepsAcross(passed, frame)) continue;
    clicks.push_back(frame);
    frame += 44;
  }
  return clicks;
}

// The stretches of at least `least` frames in which both channels are 0.
inline FrameRanges SilentStretches(const std::vector<float>& samples, size_t least) {
  FrameRanges silent;
  size_t first = 0;
  for (size_t frame = 0; frame <= samples.size() / 2; ++frame) {
    const bool zero = frame < samples.size() / 2 && samples[2 * frame] == 0 && samples[2 * frame + 1] == 0;
    if (zero) continue;
    if (frame - first >= least) silent.emplace_back(first, frame);
    first = frame + 1;
  }
  return silent;
}

// How long the machine stood still, at the most, just before what was
// heard at `playedAt` (CLOCK_MONOTONIC, s); 0 if it did not. The server
// asks tavrin for more when some 7 ms of its share are left: a processor
// that stands still longer then, tavrin's or the server's, runs it dry.
inline double LongestStallBefore(const MachineStalls& stalls, double playedAt) {
  double longest = 0;
  for (const auto& stall : stalls.Between(playedAt - 0.05, playedAt + 0.01)) {
    longest = std::max(longest, stall.to - stall.from);
  }
  return longest;
}

// The part of a playback from `from` s after the sender started.
inline std::vector<PlayedMarker> MarkersFrom(const std::vector<PlayedMarker>& markers,
                                             const MarkerSender& sender, double from) {
  std::vector<PlayedMarker> later;
  for (const auto& marker : markers) {
    if (marker.playedAt - sender.startedAt() >= from) later.push_back(marker);
  }
  return later;
}

class Listening : public ::testing::Test {
 protected:
  // The PC's server first: the test process's environment then points at
  // the listening one, which tavrin and the recorder use.
  void SetUp() override {
    ASSERT_TRUE(pc_.Start());
    ASSERT_TRUE(listening_.Start());
    KeepTheSinkRunning();
  }

  // Silence played into the listening sink, as on a machine whose sound
  // card is in use. PulseAudio's null sink, left without a stream, renders
  // next only when a timer set for its longest latency (2 s) fires, whatever
  // a new stream asks for: that first wait is over before a test begins.
  void KeepTheSinkRunning() {
    keeper_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/pacat", "--playback", "--raw", "--format=float32le", "--rate=44100",
        "--channels=2", "--latency-msec=20", "/dev/zero"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }

  std::unique_ptr<ChildProcess> StartTavrin(std::vector<std::string> options = {}) {
    std::vector<std::string> command = {TAVRIN_PATH, "--bind", tavrinAddress_, "--port",
                                        std::to_string(port_)};
    command.insert(command.end(), tavrinPlays_.begin(), tavrinPlays_.end());
    command.insert(command.end(), options.begin(), options.end());
    command = LineBuffered(command);
    if (!tavrinNetns_.empty()) command.insert(command.begin(), {"/usr/bin/env", "ip", "netns", "exec", tavrinNetns_});
    auto tavrin = std::make_unique<ChildProcess>(command);
    EXPECT_TRUE(tavrin->WaitForOut("Listening on", 5000)) << tavrin->output().err;
    return tavrin;
  }

  // orlune capturing the PC's server.
  std::unique_ptr<ChildProcess> StartOrlune() {
    const std::string& folder = pc_.folder();
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/env", "PULSE_SERVER=unix:" + folder + "/native", "HOME=" + folder,
        "XDG_RUNTIME_DIR=" + folder, ORLUNE_PATH, "::1", std::to_string(port_)});
  }

  // orlune's capture of a 1 kHz tone at half of full scale on the PC's sink,
  // played through tavrin (with `options`) and recorded at the listening
  // sink's monitor for `seconds`, from a second after playing began.
  // The machine's stalls meanwhile in `stalls`, if asked for.
  std::unique_ptr<MonitorRecorder> RecordOrlunesTone(int seconds,
                                                     std::vector<std::string> options = {},
                                                     MachineStalls* stalls = nullptr) {
    auto tone = PlayTone(pc_.folder(), 1000, 0.5, seconds + 20);
    auto tavrin = StartTavrin(std::move(options));
    auto orlune = StartOrlune();
    EXPECT_TRUE(WaitForPlayback(10000)) << tavrin->output().err;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto recorder = std::make_unique<MonitorRecorder>(listening_.folder());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    recorder->Stop();
    if (stalls != nullptr) stalls->Stop();
    return recorder;
  }

  // A marked sender's plan, played through tavrin and recorded at the
  // listening sink's monitor.
  struct Playback {
    std::unique_ptr<MonitorRecorder> recorder;
    std::unique_ptr<MarkerSender> sender;
    std::vector<PlayedMarker> markers;  // every `every`-th recorded frame's
    std::string described;              // the latency second by second, the gaps
    std::string tavrinNotes;            // what tavrin said on standard error
    std::unique_ptr<MachineStalls> stalls;  // while it played
  };
  // `listen` is called once tavrin runs, before anything is sent.
  Playback PlayThroughTavrin(const MarkerSender::Plan& plan, size_t every = 441,
                             std::vector<std::string> tavrinOptions = {},
                             const std::function<void(ChildProcess&)>& listen = nullptr) {
    auto tavrin = StartTavrin(std::move(tavrinOptions));
    if (listen) listen(*tavrin);
    Playback played;
    played.stalls = std::make_unique<MachineStalls>();
    played.recorder = std::make_unique<MonitorRecorder>(listening_.folder());
    played.sender = std::make_unique<MarkerSender>(port_, plan);
    EXPECT_TRUE(played.sender->Finish());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    played.recorder->Stop();
    played.stalls->Stop();
    tavrin->Signal(SIGKILL);
    tavrin->Finish(2000);
    played.tavrinNotes = tavrin->output().err;
    played.markers = PlayedMarkers(*played.recorder, *played.sender, every);
    played.described = Describe(played.markers, *played.sender) + DescribeGaps(played);
    return played;
  }

  // The playback stream tavrin opened, once the listening server has it.
  static bool WaitForPlayback(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (system("pactl list sink-inputs 2>/dev/null | grep -q 'application.name = \"tavrin\"'") == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The gaps from `from` s to `to` s of the sender's time that the machine
  // did not bring about by standing still; with `senderLateAtMost`, only
  // those the sender did not bring about either by sending that much later
  // or more in the 300 ms before (the test process held back, on a loopback
  // link tavrin is to hear as it is sent).
  static size_t GapsBetween(const Playback& played, double from, double to,
                            double senderLateAtMost = std::numeric_limits<double>::infinity()) {
    size_t count = 0;
    for (const auto& gap : PlaybackGaps(*played.recorder, played.markers, *played.sender)) {
      const double at = played.recorder->PlayedAt(gap.first) - played.sender->startedAt();
      count += at >= from && at < to && SenderLateBefore(*played.sender, at) < senderLateAtMost &&
               StallBeforeFrame(played, gap.first) == 0;
    }
    return count;
  }

  // How long the machine stood still, at the most, just before recorded
  // frame `frame` played; 0 if it did not.
  static double StallBeforeFrame(const Playback& played, size_t frame) {
    return LongestStallBefore(*played.stalls, played.recorder->PlayedAt(frame));
  }

  // When the first gap that the machine brought about by standing still
  // began, in the sender's time; infinity if none did. The stream plays
  // later by as much after it, until tavrin has brought it back.
  static double FirstGapOfTheMachinesAt(const Playback& played) {
    const size_t frame = FirstGapOfTheMachines(played);
    if (frame == kNoFrame) return std::numeric_limits<double>::infinity();
    return played.recorder->PlayedAt(frame) - played.sender->startedAt();
  }
  // The same gap's first recorded frame, or kNoFrame.
  static constexpr size_t kNoFrame = std::numeric_limits<size_t>::max();
  static size_t FirstGapOfTheMachines(const Playback& played) {
    for (const auto& gap : PlaybackGaps(*played.recorder, played.markers, *played.sender)) {
      if (StallBeforeFrame(played, gap.first) > 0) return gap.first;
    }
    return kNoFrame;
  }
  static size_t GapsFrom(const Playback& played, double from) {
    return GapsBetween(played, from, std::numeric_limits<double>::infinity());
  }
  // The gaps from `from` s on that tavrin is answerable for: a sender held
  // back past the margin tavrin keeps above the lateness it has learnt
  // (the test process, on a machine busy with other tests) runs what is
  // held dry, as a late link would, and raises the target for next time.
  static size_t GapsOfTavrinsFrom(const Playback& played, double from) {
    constexpr double kSenderHeldBackSeconds = 0.005;
    return GapsBetween(played, from, std::numeric_limits<double>::infinity(),
                       kSenderHeldBackSeconds);
  }

  // How late the sender itself sent what was due in the 300 ms before `at`
  // s of its time, at the most.
  static double SenderLateBefore(const MarkerSender& sender, double at) {
    return SenderLateBetween(sender, at - 0.3, at);
  }
  // How late the sender itself sent what was due from `from` to `to` s of
  // its time, at the most.
  static double SenderLateBetween(const MarkerSender& sender, double from, double to) {
    double latest = 0;
    for (double due = std::max(0.0, from); due < to; due += 0.001) {
      const double frame = due * sender.framesPerSecond();
      latest = std::max(latest, sender.SentAt(frame) - sender.startedAt() - due);
    }
    return latest;
  }

  // Each gap: when, how long, how late the sender itself sent before it, and
  // how long the machine stood still just before it.
  static std::string DescribeGaps(const Playback& played) {
    const MarkerSender& sender = *played.sender;
    std::string text = " gaps:";
    for (const auto& [first, end] : PlaybackGaps(*played.recorder, played.markers, sender)) {
      const double at = played.recorder->PlayedAt(first) - sender.startedAt();
      char line[128];
      snprintf(line, sizeof line,
               " at %.2f s (%.1f ms, the sender up to %.1f ms late, the machine still %.1f ms);",
               at, static_cast<double>(end - first) / 44.1, SenderLateBefore(sender, at) * 1000,
               StallBeforeFrame(played, first) * 1000);
      text += line;
    }
    return text;
  }

  static std::string Describe(const std::vector<PlayedMarker>& markers, const MarkerSender& sender) {
    std::string text;
    for (double second = 0; second < 90; second += 1) {
      const double latency = LatencyOver(markers, sender, second, second + 1);
      if (latency < 0) continue;
      char line[64];
      snprintf(line, sizeof line, " %.0f s: %.1f ms;", second, latency * 1000);
      text += line;
    }
    return text;
  }

  SoundServer pc_;
  SoundServer listening_;
  // Where tavrin listens: its network namespace ("" for the test's own).
  std::string tavrinNetns_;
  std::string tavrinAddress_ = "::1";
  // How tavrin plays what it receives.
  std::vector<std::string> tavrinPlays_ = {"--play"};
  std::unique_ptr<ChildProcess> keeper_;
  const int port_ = UnusedLoopbackPort();

  void TearDown() override {
    for (auto& change : changes_) change.join();
    EXPECT_EQ(failedChanges_.load(), 0) << "changes of the link that failed";
  }

  // `change` made (to a link) `seconds` from now, while the test plays.
  void After(double seconds, std::function<bool()> change) {
    changes_.emplace_back([this, seconds, change] {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      if (!change()) ++failedChanges_;
    });
  }

 private:
  std::vector<std::thread> changes_;
  std::atomic<int> failedChanges_{0};
};
