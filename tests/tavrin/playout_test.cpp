// A sender's playout against a simulated output, without a sound server:
// packets of 10 ms arrive by the sender's clock; the output plays at its
// own rate and asks for more as a sound server does (it holds half the
// target, at least 10 ms, and asks once a third of that has played). A
// sender's clock far off settles within seconds; a connection's first sound
// plays at the target however late the output opens; a target that follows
// the link rises with a stall, so that the next alike plays whole, and
// comes back down; an outage's backlog is not played late.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "tavrin/common/stream_format.h"
#include "tavrin/playback/latency_target.h"
#include "tavrin/playback/playout.h"

namespace {

using Clock = Playout::Clock;

constexpr double kFloor = 0.030;

struct SimulatedRun {
  std::vector<double> latency;  // held + what the output holds, every 100 ms once playing
  std::vector<double> target;   // the playout's, at the same times
  std::vector<double> secondMeans;  // the latency's mean over each second once playing
  std::vector<double> gapsAt;   // s: where runs of silence began once playing
  size_t silentFramesWhilePlaying = 0;
  uint64_t framesNotPlayed = 0;
};

// The link: the sender's clock `ppm` off this machine's, the output's
// `sinkPpm`; each packet up to `jitterMs` late (uniformly, by a fixed seed),
// in order; and stalls, each (from s, ms): nothing arrives, then all that
// was due, at once or, on a slow link or a slow machine, `catchUpTimes`
// as fast as it was due.
struct Link {
  double ppm = 0;
  double sinkPpm = 0;
  double jitterMs = 0;
  std::vector<std::pair<double, double>> stalls;
  bool sinkTellsItsClock = true;  // else the rate control learns it
  double catchUpTimes = 0;  // 0: at once
  int outputOpensAfterMs = 0;  // its first request
  double reconnectAt = -1;  // s: the sender connects again, its stream going on
};

double DueAfterStalls(double due, const Link& link) {
  for (const auto& [from, ms] : link.stalls) {
    const double end = from + ms / 1000;
    const double backlog = link.catchUpTimes > 0 ? end + (due - from) / link.catchUpTimes : end;
    if (due >= from) due = std::max(due, backlog);
  }
  return due;
}

// The output holds what a sound server would for the target's floor and
// asks for more once a third of it has played.
SimulatedRun Simulate(LatencyTarget target, double seconds, const Link& link = {}) {
  PlaybackFeeds feeds([] {});
  const std::string sender = "192.0.2.1";
  const auto feed = feeds.Resume(sender);
  const double outputFrames = OutputShare(target.seconds()) * kStreamRate;
  Playout playout(feed, target);
  const double requestFrames = outputFrames / 3;
  const double sendRate = kStreamRate * (1 + link.ppm * 1e-6);
  const Clock::time_point start = Clock::now();
  std::vector<float> packet(2 * kPacketFrames);
  std::vector<float> out;
  double sent = 0;
  double held = 0;  // frames the output holds
  uint32_t seed = 1;
  const auto jitter = [&] {
    seed = seed * 1103515245u + 12345u;
    return link.jitterMs / 1000.0 * ((seed >> 8) & 0xffff) / 65536.0;
  };
  double nextJitter = jitter();
  SimulatedRun run;
  bool playing = false;
  bool silent = false;
  double latencySum = 0;
  int latencyReadings = 0;
  for (int ms = 0; ms < seconds * 1000; ++ms) {
    const Clock::time_point now = start + std::chrono::milliseconds(ms);
    while (DueAfterStalls((sent + kPacketFrames) / sendRate, link) + nextJitter <= ms / 1000.0) {
      nextJitter = jitter();
      for (size_t i = 0; i < kPacketFrames; ++i) {
        const float tone = 0.25f * static_cast<float>(std::sin((sent + i) * 2 * M_PI / 100));
        packet[2 * i] = tone;
        packet[2 * i + 1] = tone + 0.25f;  // never silent
      }
      if (link.reconnectAt >= 0 && sent < link.reconnectAt * sendRate &&
          sent + kPacketFrames >= link.reconnectAt * sendRate) {
        feeds.Resume(sender);
      }
      feed->Hand(reinterpret_cast<const uint8_t*>(packet.data()), packet.size() * sizeof(float),
                 now);
      sent += kPacketFrames;
    }
    held = std::max(0.0, held - kStreamRate * (1 + link.sinkPpm * 1e-6) / 1000.0);
    if (ms >= link.outputOpensAfterMs && outputFrames - held >= requestFrames) {
      const auto frames = static_cast<size_t>(outputFrames - held);
      out.assign(2 * frames, 0.0f);
      const double sinkOffset = link.sinkTellsItsClock ? link.sinkPpm * 1e-6 : 0;
      playout.Render(out.data(), frames, {true, held / kStreamRate, sinkOffset}, now);
      for (size_t i = 0; i < frames; ++i) {
        const bool silentFrame = out[2 * i] == 0.0f && out[2 * i + 1] == 0.0f;
        if (!silentFrame) playing = true;
        if (playing && silentFrame) {
          ++run.silentFramesWhilePlaying;
          if (!silent) run.gapsAt.push_back(ms / 1000.0 + (held + i) / kStreamRate);
        }
        silent = silentFrame;
      }
      held += frames;
    }
    if (!playing) continue;
    const auto lock = feed->Lock();
    const double latency = (feed->HeldFrames() + held) / kStreamRate;
    latencySum += latency;
    if (++latencyReadings == 1000) {
      run.secondMeans.push_back(latencySum / latencyReadings);
      latencySum = latencyReadings = 0;
    }
    if (ms % 100 == 0) {
      run.latency.push_back(latency);
      run.target.push_back(playout.targetSeconds());
    }
  }
  const auto lock = feed->Lock();
  run.framesNotPlayed = feed->framesNotPlayed();
  return run;
}

SimulatedRun Simulate(double target, double seconds, const Link& link = {}) {
  return Simulate(LatencyTarget::Fixed(target), seconds, link);
}

// How fast the clocks are learnt: within 5 s within 2 ms of the target
// (means of 1 s), never more than 3 ms past it, and within 1.5 ms after.
TEST(Playout, ASendersClockFarOffSettlesWithinSeconds) {
  for (const double ppm : {+1000.0, -1000.0}) {
    const SimulatedRun run = Simulate(kFloor, 40, {ppm, 0, 1, {}});
    const auto& means = run.secondMeans;
    ASSERT_GT(means.size(), 30u);
    std::string described;
    for (const double mean : means) described += " " + std::to_string(mean * 1000);
    for (size_t second = 0; second < means.size(); ++second) {
      const double most = second < 5 ? 0.003 : second < 8 ? 0.002 : 0.0015;
      EXPECT_LT(std::fabs(means[second] - kFloor), most)
          << ppm << " ppm, second " << second << ":" << described;
    }
    EXPECT_EQ(run.silentFramesWhilePlaying, 0u) << ppm << " ppm";
  }
}

// An output that opens after the first sound has waited past the target
// (PipeWire's took 40 ms): the first sound plays at the target from the
// start, at a fixed target and at one that follows the link, what lay past
// it skipped and no more (of the 50 ms held as it opens, less the target
// and half a packet: the newest packet counts by its middle frame). A gap
// later is no start: what it leaves late is the link's, and not cut.
TEST(Playout, AConnectionsFirstSoundPlaysAtTheTargetHoweverLateItsOutputOpens) {
  Link late;
  late.outputOpensAfterMs = 50;
  const LatencyTarget following = LatencyTarget::Following(kFloor, OutputShare(kFloor));
  for (const LatencyTarget& target : {LatencyTarget::Fixed(kFloor), following}) {
    const SimulatedRun run = Simulate(target, 5, late);
    ASSERT_FALSE(run.secondMeans.empty());
    EXPECT_NEAR(run.secondMeans[0], kFloor, 0.001) << "following: " << target.following();
    EXPECT_NEAR(run.framesNotPlayed / double(kStreamRate), 0.050 - 0.005 - kFloor, 0.001);
    EXPECT_EQ(run.silentFramesWhilePlaying, 0u);
  }
  Link stalled = late;
  stalled.stalls = {{2, 60}};
  EXPECT_EQ(Simulate(following, 5, stalled).framesNotPlayed,
            Simulate(following, 5, late).framesNotPlayed);
  // Nor is the start after a gap, once a sender has connected again while
  // its last connection's sound still played: the gap cuts what it cuts
  // without the new connection (at a fixed target, what piles up past it).
  for (const LatencyTarget& target : {LatencyTarget::Fixed(kFloor), following}) {
    for (const double stallMs : {20.0, 60.0}) {
      Link stall;
      stall.stalls = {{4, stallMs}};
      Link reconnected = stall;
      reconnected.reconnectAt = 2;
      EXPECT_EQ(Simulate(target, 6, reconnected).framesNotPlayed,
                Simulate(target, 6, stall).framesNotPlayed)
          << "following: " << target.following() << ", " << stallMs << " ms";
    }
  }
}

// A stall of 60 ms at the 30 ms floor is one gap: the target rises to cover
// it, so that the same stall 5 s later plays whole, and nothing that
// arrived is dropped. A calm link after brings the target back to the floor
// within a minute, by playing faster, never by dropping.
TEST(Playout, AFollowingTargetRisesWithAStallAndComesBackDown) {
  Link link;
  link.stalls = {{10, 60}, {15, 60}};
  const SimulatedRun run =
      Simulate(LatencyTarget::Following(kFloor, OutputShare(kFloor)), 90, link);
  ASSERT_EQ(run.gapsAt.size(), 1u) << "gaps: " << run.gapsAt.size();
  EXPECT_NEAR(run.gapsAt[0], 10, 0.2);
  EXPECT_EQ(run.framesNotPlayed, 0u);
  const double raised = *std::max_element(run.target.begin(), run.target.end());
  EXPECT_GT(raised, 0.060) << "the stall is covered";
  EXPECT_LT(raised, 0.100) << "and no more";
  EXPECT_NEAR(run.target.back(), kFloor, 1e-9) << "back at the floor";
  EXPECT_NEAR(run.secondMeans.back(), kFloor, 0.002) << "played at the floor again";
  for (size_t i = 1; i < run.target.size(); ++i) {
    EXPECT_LE(run.target[i - 1] - run.target[i], 0.0001 + 1e-9) << "at most 1 ms a second down";
  }
}

// An outage longer than the ceiling, whose 3 s of backlog come in over
// three quarters of a second (four times as fast as they were due): one
// gap, and then playback is back at the target, the backlog that came after
// playing started dropped rather than played late.
TEST(Playout, AnOutagesBacklogThatComesSlowlyIsNotPlayedLate) {
  Link link;
  link.stalls = {{10, 3000}};
  link.catchUpTimes = 4;
  const SimulatedRun run =
      Simulate(LatencyTarget::Following(kFloor, OutputShare(kFloor)), 20, link);
  ASSERT_EQ(run.gapsAt.size(), 1u) << "gaps: " << run.gapsAt.size();
  EXPECT_NEAR(run.gapsAt[0], 10, 0.2);
  ASSERT_GE(run.secondMeans.size(), 19u);
  for (size_t second = 15; second < 19; ++second) {
    EXPECT_NEAR(run.secondMeans[second], kFloor, 0.003) << "at " << second << " s";
  }
}

}  // namespace
