// How tavrin follows a link, as functions: the sender's clock and each
// arrival's lateness measured from the arrivals, and the target they move.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tavrin/common/stream_format.h"
#include "tavrin/playback/arrival_clock.h"
#include "tavrin/playback/latency_target.h"

namespace {

constexpr double kFloor = 0.030;
constexpr double kOutput = 0.015;
constexpr double kMargin = 0.010;

// Packets of 10 ms by a sender's clock `ppm` off, each up to `jitterMs`
// late (by a fixed seed), and every 3 s a stall of 60 ms: returns the
// largest lateness of an arrival outside the stalls once the clock has had
// 5 s to learn, and the least of the first packet each stall held back
// (due up to a packet after the stall began).
struct Measured {
  double onTime = 0;
  double afterStall = 1;
  double senderOffset = 0;
};

Measured Measure(ArrivalClock& clock, double ppm, double jitterMs, double seconds) {
  const double rate = kStreamRate * (1 + ppm * 1e-6);
  uint32_t seed = 7;
  Measured measured;
  double heldUntil = -1;
  for (uint64_t packet = 0; packet * kPacketFrames / rate < seconds; ++packet) {
    seed = seed * 1103515245u + 12345u;
    const double frame = static_cast<double>(packet * kPacketFrames);
    double at = 100 + (frame + kPacketFrames) / rate + jitterMs / 1000 * ((seed >> 8) & 0xff) / 256;
    const double sinceStall = std::fmod(at - 100, 3.0);
    const bool stalled = at - 100 > 1 && sinceStall < 0.060;
    if (stalled) at = at - sinceStall + 0.060;
    const double lateness = clock.Arrived(at, frame, frame + kPacketFrames);
    if (stalled && at != heldUntil) {
      measured.afterStall = std::min(measured.afterStall, lateness);
      heldUntil = at;
    } else if (!stalled && at - 100 > 5) {
      measured.onTime = std::max(measured.onTime, lateness);
    }
  }
  measured.senderOffset = clock.senderOffset();
  return measured;
}

TEST(ArrivalClock, MeasuresTheSendersClockAndHowLateEachArrivalIs) {
  for (const double ppm : {0.0, +1000.0, -1000.0, +300.0}) {
    ArrivalClock clock;
    const Measured measured = Measure(clock, ppm, 2, 20);
    const std::string at = std::to_string(ppm) + " ppm";
    EXPECT_NEAR(measured.senderOffset * 1e6, ppm, 40) << at;
    EXPECT_LT(measured.onTime, 0.0025) << at << ": on time, up to the jitter";
    EXPECT_GT(measured.afterStall, 0.049) << at << ": held back by each stall";
  }
}

TEST(ArrivalClock, ANewConnectionStartsTheArrivalsAgainButKeepsTheSendersClock) {
  ArrivalClock clock;
  Measure(clock, +1000, 1, 12);
  clock.Restart();
  // The new connection's count starts far from the last: no lateness for it.
  EXPECT_EQ(clock.Arrived(200, 0, kPacketFrames), 0.0);
  EXPECT_NEAR(clock.senderOffset() * 1e6, 1000, 40);
}

TEST(LatencyTarget, AFixedTargetStaysWhateverTheLink) {
  LatencyTarget target = LatencyTarget::Fixed(0.100);
  EXPECT_FALSE(target.Arrived(0.500, 1));
  EXPECT_FALSE(target.Advance(100));
  EXPECT_EQ(target.seconds(), 0.100);
  EXPECT_EQ(target.most(), 0.100);
}

// Arrivals every 10 ms from `from` to `to` s, each `lateness` late.
void Arrive(LatencyTarget& target, double from, double to, double lateness) {
  for (double at = from; at < to; at += 0.010) {
    target.Arrived(lateness, at);
    target.Advance(at);
  }
}

TEST(LatencyTarget, RisesAtOnceToCoverALateArrivalButNotForAnOutageOrItsCatchUp) {
  LatencyTarget target = LatencyTarget::Following(kFloor, kOutput);
  Arrive(target, 0, 5, 0.002);
  EXPECT_EQ(target.seconds(), kFloor) << "a clean link plays at the floor";
  EXPECT_TRUE(target.Arrived(0.040, 5));
  EXPECT_DOUBLE_EQ(target.seconds(), kOutput + 0.040 + kMargin);
  EXPECT_FALSE(target.Arrived(0.030, 5.1)) << "what is covered raises nothing";
  EXPECT_FALSE(target.Arrived(2.0, 6)) << "an outage is no jitter";
  EXPECT_FALSE(target.Arrived(0.500, 6.1)) << "nor is the catch-up after it";
  EXPECT_FALSE(target.Arrived(0.010, 6.2));
  EXPECT_DOUBLE_EQ(target.seconds(), kOutput + 0.040 + kMargin);
  EXPECT_TRUE(target.Arrived(0.900, 7));
  EXPECT_LE(target.seconds(), LatencyTarget::kCeilingSeconds);
}

TEST(LatencyTarget, ComesDownSlowlyOnceCalmToWhatTheLinkStillNeeds) {
  struct Case {
    const char* name;
    double steadyLateness;
    double endsAt;
  } cases[] = {
      {"a clean link", 0.002, kFloor},
      {"a link that still jitters", 0.020, kOutput + 0.020 + kMargin},
  };
  for (const auto& each : cases) {
    LatencyTarget target = LatencyTarget::Following(kFloor, kOutput);
    Arrive(target, 0, 10, each.steadyLateness);
    target.Arrived(0.080, 10);
    const double raised = target.seconds();
    Arrive(target, 10, 24.9, each.steadyLateness);
    EXPECT_EQ(target.seconds(), raised) << each.name << ": not before the link is calm";
    bool atFloor = false;
    double before = raised;
    for (double at = 24.9; at < 120; at += 0.010) {
      target.Arrived(each.steadyLateness, at);
      atFloor = target.Advance(at) || atFloor;
      ASSERT_LE(before - target.seconds(), 0.001 * 0.010 + 1e-12) << each.name << " at " << at;
      before = target.seconds();
    }
    EXPECT_NEAR(target.seconds(), each.endsAt, 1e-6) << each.name;
    EXPECT_EQ(atFloor, each.endsAt == kFloor) << each.name << ": the floor reached is said";
  }
}

}  // namespace
