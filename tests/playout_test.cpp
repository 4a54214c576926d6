// A sender's playout against a simulated output, without a sound server:
// packets of 10 ms arrive by the sender's clock; the output plays at its
// own rate and asks for more as a sound server does (it holds half the
// target, at least 10 ms, and asks once a third of that has played). Every
// target tavrin accepts is held, its first sound the target after the first
// arrival, and nothing that arrived is cut on a clean link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "tavrin/common/stream_format.h"
#include "tavrin/playback/playout.h"

namespace {

using Clock = Playout::Clock;

struct SimulatedRun {
  double firstSoundAfter = -1;  // s from the first arrival to the first sound's playing
  std::vector<double> latency;  // held + what the output holds, every 100 ms once playing
  size_t silentFramesWhilePlaying = 0;
  uint64_t framesNotPlayed = 0;
};

// The sender's clock `ppm` off this machine's, the output's `sinkPpm`; each
// packet up to `jitterMs` late (uniformly, by a fixed seed).
SimulatedRun Simulate(double target, double seconds, double ppm = 0, double sinkPpm = 0,
                      double jitterMs = 0) {
  auto feed = std::make_shared<PlaybackFeed>("192.0.2.1");
  Playout playout(feed, target);
  const double outputFrames = std::max(0.010, target / 2) * kStreamRate;
  const double requestFrames = outputFrames / 3;
  const double sendRate = kStreamRate * (1 + ppm * 1e-6);
  const Clock::time_point start = Clock::now();
  std::vector<float> packet(2 * kPacketFrames);
  std::vector<float> out;
  double sent = 0;
  double held = 0;  // frames the output holds
  uint32_t seed = 1;
  const auto jitter = [&] {
    seed = seed * 1103515245u + 12345u;
    return jitterMs / 1000.0 * ((seed >> 8) & 0xffff) / 65536.0;
  };
  double nextJitter = jitter();
  SimulatedRun run;
  bool playing = false;
  for (int ms = 0; ms < seconds * 1000; ++ms) {
    const Clock::time_point now = start + std::chrono::milliseconds(ms);
    while ((sent + kPacketFrames) / sendRate + nextJitter <= ms / 1000.0) {
      nextJitter = jitter();
      for (size_t i = 0; i < kPacketFrames; ++i) {
        const float tone = 0.25f * static_cast<float>(std::sin((sent + i) * 2 * M_PI / 100));
        packet[2 * i] = packet[2 * i + 1] = tone;
      }
      feed->Hand(reinterpret_cast<const uint8_t*>(packet.data()), packet.size() * sizeof(float),
                 now);
      sent += kPacketFrames;
    }
    held = std::max(0.0, held - kStreamRate * (1 + sinkPpm * 1e-6) / 1000.0);
    if (outputFrames - held >= requestFrames) {
      const auto frames = static_cast<size_t>(outputFrames - held);
      out.assign(2 * frames, 0.0f);
      playout.Render(out.data(), frames, true, held / kStreamRate, now);
      for (size_t i = 0; i < frames; ++i) {
        const bool silent = out[2 * i] == 0.0f && out[2 * i + 1] == 0.0f;
        if (!playing && !silent) {
          playing = true;
          run.firstSoundAfter = ms / 1000.0 + (held + i) / kStreamRate - kPacketFrames / sendRate;
        }
        // A tone's own zero crossings are no gap: only runs of silence count.
        if (playing && silent && i > 0 && out[2 * i - 2] == 0.0f) ++run.silentFramesWhilePlaying;
      }
      held += frames;
    }
    if (playing && ms % 100 == 0) {
      const auto lock = feed->Lock();
      run.latency.push_back((feed->HeldFrames() + held) / kStreamRate);
    }
  }
  const auto lock = feed->Lock();
  run.framesNotPlayed = feed->framesNotPlayed();
  return run;
}

TEST(Playout, EveryTargetItAcceptsIsHeldFromItsFirstSoundWithNothingCut) {
  for (const double target : {0.020, 0.030, 0.100, 0.700, 0.800, 1.000, 2.000}) {
    const SimulatedRun run = Simulate(target, 2 * target + 6);
    ASSERT_FALSE(run.latency.empty()) << target << " s: nothing played";
    EXPECT_NEAR(run.firstSoundAfter, target, 0.011) << target << " s: the first sound";
    const auto [low, high] = std::minmax_element(run.latency.begin(), run.latency.end());
    EXPECT_GT(*low, target - 0.012) << target << " s: held low";
    EXPECT_LT(*high, target + 0.012) << target << " s: held high";
    EXPECT_EQ(run.framesNotPlayed, 0u) << target << " s: audio cut";
    EXPECT_EQ(run.silentFramesWhilePlaying, 0u) << target << " s: a gap";
  }
}

// Into a sink 450 ppm fast, as this machine's null sink runs, with packets
// up to a millisecond late.
TEST(Playout, ASendersClockOffIsHeldAtLongTargetsToo) {
  for (const double ppm : {+1000.0, -1000.0}) {
    const SimulatedRun run = Simulate(1.0, 60, ppm, 450, 1);
    ASSERT_FALSE(run.latency.empty());
    // The sum steps by a packet as each arrives: its mean over the last 5 s.
    const auto last = run.latency.end() - 50;
    const double mean = std::accumulate(last, run.latency.end(), 0.0) / 50;
    EXPECT_NEAR(mean, 1.0, 0.003) << ppm << " ppm";
    EXPECT_EQ(run.framesNotPlayed, 0u) << ppm << " ppm";
    EXPECT_EQ(run.silentFramesWhilePlaying, 0u) << ppm << " ppm";
  }
}

}  // namespace

