// An output's clock read from what it says it has played: a sound server's
// clean readings, and a browser's, which come late by a varying few
// milliseconds and move in bursts of its render blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "tavrin/common/stream_format.h"
#include "tavrin/playback/output_clock.h"

namespace {

// Readings every `everySeconds` for `seconds` of an output `ppm` fast, its
// position moving in blocks of `block` frames and each reading up to
// `lateSeconds` late.
double Measured(double ppm, double seconds, double everySeconds, int block, double lateSeconds) {
  OutputClock clock;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> late(0, lateSeconds);
  const double rate = kStreamRate * (1 + ppm / 1e6);
  double arrived = 0;  // in order, as over one socket
  for (double at = 0; at < seconds; at += everySeconds) {
    const double played = std::floor(at * rate / block) * block;
    arrived = std::max(arrived, 1000 + at + late(random));
    clock.Note(arrived, played);
  }
  return clock.offset() * 1e6;
}

TEST(OutputClock, ReadsTheOutputsRateFromCleanAndFromLateBurstyReadings) {
  const struct {
    const char* name;
    double ppm, seconds, every;
    int block;
    double late, within;
  } cases[] = {
      {"a sound server's readings", 450, 10, 0.01, 1, 0, 2},
      {"a slow one", -300, 10, 0.01, 1, 0, 2},
      {"a browser's: blocks of 512, up to 12 ms late", 450, 10, 0.0087, 512, 0.012, 40},
      {"a browser's, slow", -450, 10, 0.0087, 512, 0.012, 40},
  };
  for (const auto& each : cases) {
    EXPECT_NEAR(Measured(each.ppm, each.seconds, each.every, each.block, each.late), each.ppm,
                each.within)
        << each.name;
  }
  EXPECT_EQ(Measured(450, 4.5, 0.01, 1, 0), 0) << "nothing until the readings span 5 s";
}

TEST(OutputClock, APositionThatGoesBackOrAJumpStartsItAgain) {
  OutputClock clock;
  for (double at = 0; at < 6; at += 0.01) clock.Note(at, at * kStreamRate);
  EXPECT_NEAR(clock.offset(), 0, 1e-6);
  clock.Note(6.01, 0);
  EXPECT_EQ(clock.offset(), 0);
  // A stream that ran dry: its position stood still for a second.
  for (double at = 7; at < 13; at += 0.01) clock.Note(at, (at < 10 ? at : at - 1) * kStreamRate);
  EXPECT_EQ(clock.offset(), 0) << "far off is a jump, not a clock";
}

}  // namespace
