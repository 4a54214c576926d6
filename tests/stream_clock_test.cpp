// Where the capture thread puts packets in the stream's time, and how much
// silence it fills in while the engine hands out nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/stream_clock.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr int64_t kHundredNsPerMs = 10000;
constexpr int64_t kMargin = 40 * kHundredNsPerMs;
constexpr uint32_t kMarginFrames = 1764;
constexpr uint32_t kRingFrames = 88200;
constexpr uint32_t kTenMs = 441;

int64_t Ms(double milliseconds) { return static_cast<int64_t>(milliseconds * kHundredNsPerMs); }

// One step of a case: a packet stamped at `atMs` with its expected placement,
// a pass at `atMs` that finds the engine empty with the silence it should
// fill, or a packet without a time stamp.
struct Step {
  enum Kind { kPacket, kQuietPass, kUnstampedPacket } kind;
  double atMs;
  uint32_t frames;  // the packet's, or the silence expected from the pass
  StreamClock::Placement expected;
};

Step Packet(double atMs, uint32_t frames, uint32_t silenceBefore = 0, uint32_t skipped = 0) {
  return {Step::kPacket, atMs, frames, {silenceBefore, skipped}};
}
Step QuietPass(double atMs, uint32_t silence) { return {Step::kQuietPass, atMs, silence, {}}; }
Step Unstamped(uint32_t frames) { return {Step::kUnstampedPacket, 0, frames, {}}; }

struct Case {
  std::string name;
  std::vector<Step> steps;
};

class Placing : public ::testing::TestWithParam<Case> {};

TEST_P(Placing, PutsEachPacketAndSilenceWhereTheTimeSays) {
  StreamClock clock(kRate, kMargin, kRingFrames);
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.kind) {
      case Step::kPacket: {
        const StreamClock::Placement placed = clock.Place(Ms(step.atMs), step.frames);
        EXPECT_EQ(placed.silentFramesBefore, step.expected.silentFramesBefore);
        EXPECT_EQ(placed.framesSkipped, step.expected.framesSkipped);
        break;
      }
      case Step::kQuietPass:
        EXPECT_EQ(clock.SilenceDue(Ms(step.atMs)), step.frames);
        break;
      case Step::kUnstampedPacket:
        clock.FollowOn(step.frames);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placing,
    ::testing::Values(
        Case{"BackToBackPacketsWithinTheMargin",
             {Packet(0, kTenMs), Packet(10, kTenMs), QuietPass(50, 0), Packet(20, kTenMs)}},
        // Wine stamps packets in pairs with nearly one time, 20 ms apart.
        Case{"StampsThatJitterWithinTheMarginMoveNothing",
             {Packet(0, kTenMs), Packet(0.1, kTenMs), Packet(20, kTenMs), Packet(20.2, kTenMs),
              QuietPass(69, 0), Packet(45, kTenMs), Packet(30, kTenMs)}},
        Case{"TheFirstPacketStartsTheStreamsTime",
             {Packet(1000, kTenMs), QuietPass(1049, 0), QuietPass(1060, kTenMs)}},
        Case{"NothingIsFilledBeforeIt", {QuietPass(1000, 0), Packet(1000, kTenMs)}},
        Case{"APacketWithoutAStampStartsNothing",
             {Unstamped(kTenMs), QuietPass(1000, 0), Packet(1000, kTenMs), QuietPass(1050, 0)}},
        Case{"AQuietEngineGetsSilenceUpToNowLessTheMarginEachPass",
             {Packet(0, kTenMs), QuietPass(50, 0), QuietPass(60, kTenMs), QuietPass(60, 0),
              QuietPass(80, 882)}},
        Case{"APacketAfterSilenceGoesWhereItsStampSays",
             {Packet(0, kTenMs), QuietPass(100, 2205), Packet(80, kTenMs, 882),
              Packet(90, kTenMs)}},
        Case{"SilenceThatWentPastAPacketsStartCoversItsFirstFrames",
             {Packet(0, kTenMs), QuietPass(100, 2205), Packet(50, 2 * kTenMs, 0, kTenMs)}},
        Case{"NeverMoreThanTheMarginOfAPacketIsCovered",
             {Packet(0, kTenMs), QuietPass(200, 6615), Packet(100, 10 * kTenMs, 0, kMarginFrames)}},
        Case{"SilenceCoversNoMoreThanTheMarginOfThePacketsAfterIt",
             {Packet(0, kTenMs), QuietPass(150, 4410), Packet(40, kTenMs, 0, kTenMs),
              Packet(50, kTenMs, 0, kTenMs), QuietPass(160, kTenMs), Packet(60, kTenMs, 0, kTenMs),
              Packet(70, kTenMs, 0, kTenMs), Packet(80, kTenMs), Packet(90, kTenMs)}},
        Case{"AGapThatNoPassSawIsFilledBeforeThePacket",
             {Packet(0, kTenMs), Packet(100, kTenMs, 90 * kTenMs / 10)}},
        Case{"AnEarlyStampWithoutSilenceBeforeItDropsNothing",
             {Packet(100, kTenMs), Packet(50, kTenMs)}},
        Case{"APacketWithoutAStampFollowsOn",
             {Packet(0, kTenMs), Unstamped(kTenMs), QuietPass(70, kTenMs)}},
        Case{"NoSilenceLongerThanTheRing",
             {Packet(0, kTenMs), QuietPass(3600e3, kRingFrames), QuietPass(3600e3, 0)}},
        // A counter that has run for a year, after a packet stamped zero.
        Case{"AStampFarOffDoesNotOverflow",
             {Packet(0, kTenMs), QuietPass(365 * 86400e3, kRingFrames),
              Packet(365 * 86400e3, kTenMs, kMarginFrames)}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// An hour of silence filled pass by pass adds up to the hour, less the
// margin: rounding in each pass does not drift.
TEST(StreamClockOverAnHour, SilenceFilledEachPassAddsUpToTheTimePassed) {
  StreamClock clock(kRate, kMargin, kRingFrames);
  clock.Place(0, kTenMs);
  uint64_t silence = 0;
  for (int pass = 1; pass <= 360000; ++pass) silence += clock.SilenceDue(Ms(10.0 * pass + 0.3));
  EXPECT_EQ(silence, 3600ull * kRate - kTenMs - kMarginFrames + 13);  // 13 frames: 0.3 ms
}

// The engine's clock runs a little fast or slow against the counter (sound
// cards differ by up to some hundred parts per million): its stamps still
// place every packet as it comes, and no pass fills anything.
TEST(StreamClockOverAnHour, AnEngineClockThatDriftsNeverFillsNorDrops) {
  for (const double drift : {1.0002, 0.9998}) {
    SCOPED_TRACE(drift);
    StreamClock clock(kRate, kMargin, kRingFrames);
    uint64_t moved = 0;
    for (int packet = 0; packet < 360000; ++packet) {
      const int64_t stamp = Ms(10.0 * packet * drift);
      const StreamClock::Placement placed = clock.Place(stamp, kTenMs);
      moved += placed.silentFramesBefore + placed.framesSkipped;
      moved += clock.SilenceDue(stamp + Ms(10 * drift + 15));  // taken 15 ms after its end
    }
    EXPECT_EQ(moved, 0u);
  }
}

}  // namespace
