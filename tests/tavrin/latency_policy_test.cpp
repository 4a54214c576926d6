// tavrin's playback control as functions, without a sound server: the rate
// the control loop sets, the loop closed over a simulated stream whose
// sender's clock is off, and what is dropped after a burst.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tavrin/common/stream_format.h"
#include "tavrin/playback/latency_policy.h"

namespace {

constexpr double kTarget = 0.030;

// A steady latency reading for `seconds`, every 5 ms: the corrections set.
std::vector<double> SteadyReadings(RateControl& control, double latency, double seconds) {
  std::vector<double> corrections;
  for (double t = 0; t < seconds; t += 0.005) corrections.push_back(control.Update(latency, kTarget, 0.005) - 1);
  return corrections;
}

struct SteadyCase {
  const char* name;
  double latency;
  double sign;  // of the correction it settles on: +1 faster, -1 slower, 0 none
};

TEST(RateControl, ALatencyOffTheTargetSteersTheRateBoundedAndSmoothly) {
  const SteadyCase cases[] = {
      {"at the target", kTarget, 0},
      {"a millisecond late", kTarget + 0.001, +1},
      {"a millisecond early", kTarget - 0.001, -1},
      {"far late", kTarget + 0.5, +1},
      {"far early", 0.0, -1},
  };
  for (const auto& each : cases) {
    RateControl control;
    const auto corrections = SteadyReadings(control, each.latency, 10);
    double previous = 0;
    for (const double correction : corrections) {
      ASSERT_LE(std::fabs(correction), RateControl::kMostCorrection + 1e-12) << each.name;
      ASSERT_LE(std::fabs(correction - previous), RateControl::kMostChangePerSecond * 0.005 + 1e-12)
          << each.name;
      previous = correction;
    }
    if (each.sign == 0) {
      EXPECT_EQ(corrections.back(), 0.0) << each.name;
    } else {
      EXPECT_GT(corrections.back() * each.sign, 0.0) << each.name;
    }
  }
  RateControl control;
  EXPECT_NEAR(SteadyReadings(control, kTarget + 0.5, 10).back(), RateControl::kMostCorrection, 1e-12)
      << "a correction as large as it may be";
}

// The loop closed over a simulated stream: the sender sends 10 ms packets by
// its own clock, off by `ppm`, the sound server holds 15 ms and plays on at
// the corrected rate, and the latency is read every 5 ms from the frames
// that arrived meanwhile, as the player reads it. Returns that reading, once
// a second. Playing starts `aboveTarget` past the target.
std::vector<double> SimulatedLatency(double ppm, double seconds, double aboveTarget = 0) {
  RateControl control;
  const double sendRate = kStreamRate * (1 + ppm * 1e-6);
  const double step = 0.0001;
  const double server = 0.015;
  double held = (kTarget + aboveTarget - server - 0.005) * kStreamRate;  // frames, as playing starts
  double sent = 0;
  double ratio = 1;
  double latencySum = 0;  // frame-seconds since the last reading
  double arrived = 0;
  double sinceReading = 0;
  std::vector<double> perSecond;
  for (long tick = 0; tick * step < seconds; ++tick) {
    const double due = std::floor(((tick * step + 0.01) * sendRate - sent) / 441) * 441;
    latencySum += due * (held / kStreamRate + server) + due * (due - 1) / 2 / kStreamRate;
    arrived += due;
    sent += due;
    held += due;
    sinceReading += step;
    if (tick % 50 == 0 && arrived > 0) {
      ratio = control.Update(latencySum / arrived, kTarget, sinceReading);
      latencySum = arrived = sinceReading = 0;
    }
    held -= step * kStreamRate * ratio;
    if (tick % 10000 == 0) perSecond.push_back(control.filteredLatency());
  }
  return perSecond;
}

TEST(RateControl, HoldsTheTargetWhateverTheSendersClock) {
  for (const double ppm : {0.0, +100.0, -100.0, +500.0, -500.0, +900.0, -900.0}) {
    const auto latency = SimulatedLatency(ppm, 90);
    double onTheWay = 0;
    double settled = 0;
    for (size_t second = 1; second < latency.size(); ++second) {
      double& worst = second < 40 ? onTheWay : settled;
      worst = std::max(worst, std::fabs(latency[second] - kTarget));
    }
    EXPECT_LT(settled, 0.0002) << ppm << " ppm: at the target once the clocks are learnt";
    EXPECT_LT(onTheWay, 0.004) << ppm << " ppm: never far from it on the way";
  }
}

// What piled up past the target as a stall caught up is played away, and
// the latency comes back to the target without swinging past it.
TEST(RateControl, ALatencyThatJumpedComesBackWithoutSwingingPastTheTarget) {
  for (const double above : {0.004, 0.008, 0.015}) {
    const auto latency = SimulatedLatency(0, 30, above);
    double lowest = kTarget;
    for (const double each : latency) lowest = std::min(lowest, each);
    EXPECT_GT(lowest, kTarget - 0.0005) << above * 1000 << " ms above";
    EXPECT_NEAR(latency.back(), kTarget, 0.0002) << above * 1000 << " ms above";
  }
}

TEST(DropRule, DropsOnlyPastTheMarginAndThenDownToTheTarget) {
  const size_t plenty = 44100;  // frames held: more than any drop here
  struct Case {
    double target, latency;
    size_t held, dropped;
    double leastMargin = kLeastDropMargin;
  } cases[] = {
      {0.030, 0.030, plenty, 0},    {0.030, 0.050, plenty, 0},  // the margin is 20 ms at the least
      {0.030, 0.051, plenty, 926},  {0.030, 0.330, plenty, 13230},
      {0.100, 0.149, plenty, 0},    {0.100, 0.160, plenty, 2646},  // half the target past 40 ms
      {2.000, 2.900, plenty, 0},    {2.000, 3.100, 2 * plenty, 48510},  // long targets alike
      // What the output holds past the target is not tavrin's: a packet stays.
      {0.030, 0.200, 1000, 1000 - 441},
      {0.030, 0.200, 441, 0},
      {0.030, 0.200, 100, 0},
      // A target that follows the link plays a faster link's surplus away.
      {0.030, 0.075, plenty, 0, kFollowingDropMargin},
      {0.030, 0.081, plenty, 2249, kFollowingDropMargin},
      {0.200, 0.299, plenty, 0, kFollowingDropMargin},  // half the target past 100 ms
  };
  for (const auto& each : cases) {
    EXPECT_EQ(FramesToDrop(each.latency, each.target, each.held, each.leastMargin), each.dropped)
        << each.latency << " s against " << each.target << " s, " << each.held << " held, "
        << each.leastMargin << " s margin";
  }
}

std::vector<float> Frames(const std::vector<float>& values) {
  std::vector<float> samples;
  for (const float value : values) samples.insert(samples.end(), {value, -value});
  return samples;
}

std::vector<float> Repeated(float value, size_t frames) { return std::vector<float>(frames, value); }

std::vector<float> Joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

TEST(DropRule, DropsSilenceFirstThenTheOldestSound) {
  const size_t run = kStreamRate / 1000;  // the shortest silence that counts
  struct Case {
    const char* name;
    std::vector<float> held;  // one value a frame
    size_t count;
    std::vector<float> kept;
  } cases[] = {
      {"silence between sounds goes first", Joined({{1, 2}, Repeated(0, 2 * run), {3}}), run,
       Joined({{1, 2}, Repeated(0, run), {3}})},
      {"then the oldest sound", Joined({{1, 2}, Repeated(0, run), {3, 4}}), run + 1,
       {2, 3, 4}},
      {"a lone zero is sound", {1, 0, 2, 3}, 1, {0, 2, 3}},
      {"no more than is held", {1, 2}, 5, {}},
  };
  for (const auto& each : cases) {
    std::vector<float> samples = Joined({Frames({9, 9}), Frames(each.held)});
    const size_t dropped = DropFrames(samples, 4, each.count);
    EXPECT_EQ(dropped, std::min(each.count, each.held.size())) << each.name;
    EXPECT_EQ(samples, Joined({Frames({9, 9}), Frames(each.kept)}))
        << each.name << ": what played before stays, the rest in order";
  }
}

}  // namespace
