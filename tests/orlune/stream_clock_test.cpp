// Where the capture thread puts packets in the stream's time, and how much
// silence it fills in while the engine hands out nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orlune/capture/stream_clock.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr int64_t kMargin = 200 * kHundredNsPerMs;  // the engine's buffer
constexpr int64_t kSlack = 20 * kHundredNsPerMs;    // a period
constexpr int64_t kFirstDelivery = 300 * kHundredNsPerMs;  // before the first packet
constexpr uint32_t kCatchUpStep = kRate / 20;  // a quiet start's fill, a pass
constexpr uint32_t kRingFrames = 88200;
constexpr uint32_t kTenMs = 441;

int64_t Ms(double milliseconds) { return static_cast<int64_t>(milliseconds * kHundredNsPerMs); }
uint32_t FramesOfMs(double milliseconds) { return static_cast<uint32_t>(milliseconds * 44.1 + 0.5); }

StreamClock NewClock(double captureStartMs = 0) {
  return StreamClock(Ms(captureStartMs), kRate, {kMargin, kFirstDelivery, kSlack}, kRingFrames);
}

// One step of a case: a packet taken in the pass at `atMs`, stamped (in
// 100 ns units, as the engine gives it) or not, with the silence expected
// before it; or a pass at `atMs` that finds the engine empty, with the silence
// it should fill.
struct Step {
  bool packet;
  double atMs;
  std::optional<int64_t> stamp;
  uint32_t frames;
  bool afterLoss;
  uint32_t expectedSilence;
};

Step Packet(double atMs, std::optional<int64_t> stamp, uint32_t expectedSilence = 0,
            uint32_t frames = kTenMs) {
  return {true, atMs, stamp, frames, false, expectedSilence};
}
Step AfterLoss(double atMs, int64_t stamp, uint32_t expectedSilence) {
  return {true, atMs, stamp, kTenMs, true, expectedSilence};
}
Step QuietPass(double atMs, uint32_t expectedSilence) {
  return {false, atMs, std::nullopt, 0, false, expectedSilence};
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  double captureStartMs = 0;
};

class Placing : public ::testing::TestWithParam<Case> {};

TEST_P(Placing, PutsEachPacketAndSilenceWhereTheTimeSays) {
  StreamClock clock = NewClock(GetParam().captureStartMs);
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    const uint32_t silence = step.packet
                                 ? clock.Place(Ms(step.atMs), step.frames, step.stamp, step.afterLoss)
                                 : clock.SilenceDue(Ms(step.atMs));
    EXPECT_EQ(silence, step.expectedSilence);
  }
}

// Stamps that no engine could mean: zero, all ones (-1), the top bit set
// (2^63 as the engine's unsigned value) and a year ahead.
const int64_t kStampZero = 0;
const int64_t kStampAllOnes = -1;
const int64_t kStampTopBit = std::numeric_limits<int64_t>::min();
const int64_t kStampAYearAhead = Ms(365 * 86400e3);

// After 10 ms of sound from 0 and a pass at 300 ms, the stream has got to
// 100 ms: 90 ms of it filled.
std::vector<Step> AfterAFill(std::vector<Step> then) {
  std::vector<Step> steps = {Packet(10, Ms(0)), QuietPass(300, FramesOfMs(90))};
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placing,
    ::testing::Values(
        Case{"PacketsThatKeepComingFollowOnAndFillNothing",
             {Packet(10, Ms(0)), Packet(20, Ms(10)), Packet(30, Ms(25)), Packet(40, Ms(28)),
              QuietPass(230, 0), Packet(240, Ms(40))}},
        Case{"TheFirstPlausiblePacketStartsTheStreamsTime",
             {QuietPass(1000, 0), Packet(1010, Ms(1000)), QuietPass(1210, 0),
              QuietPass(1220, kTenMs)},
             800},
        // Nothing delivered since capture started at 0, for longer than the
        // first delivery may take: silence from the start, a step a pass,
        // up to the buffer before now; the first packet where its stamp puts
        // it after that.
        Case{"AnEngineQuietFromTheStartGetsSilenceFromTheStartAStepAPass",
             {QuietPass(300, 0), QuietPass(310, kCatchUpStep), QuietPass(310, kCatchUpStep),
              QuietPass(310, FramesOfMs(10)), QuietPass(310, 0), QuietPass(320, kTenMs),
              Packet(330, Ms(325), FramesOfMs(205)), Packet(340, Ms(335)), QuietPass(530, 0),
              QuietPass(550, FramesOfMs(5))}},
        Case{"APacketWhileAQuietStartIsFilledInGoesWhereItsStampSays",
             {QuietPass(310, kCatchUpStep), Packet(315, Ms(312), FramesOfMs(262)),
              QuietPass(525, FramesOfMs(3))}},
        Case{"AFirstPacketWithinTheFirstDeliverysMarginStartsTheTimeAtItsStamp",
             {QuietPass(290, 0), Packet(295, Ms(100), 0, FramesOfMs(190)), QuietPass(495, 0),
              QuietPass(500, kTenMs)}},
        Case{"AnUnstampedPacketAfterAQuietStartFollowsOn",
             {QuietPass(310, kCatchUpStep), Packet(320, std::nullopt),
              QuietPass(530, FramesOfMs(270))}},
        Case{"APacketWithoutAStampStartsNothing",
             {Packet(1000, std::nullopt), QuietPass(5000, 0)}},
        Case{"AStallShorterThanTheBufferFillsNothing",
             {Packet(10, Ms(0)), QuietPass(100, 0), QuietPass(210, 0), Packet(215, Ms(10)),
              Packet(215, Ms(20)), QuietPass(400, 0)}},
        Case{"AQuietEngineGetsSilenceUpToNowLessTheBufferEachPass",
             {Packet(10, Ms(0)), QuietPass(210, 0), QuietPass(220, kTenMs), QuietPass(220, 0),
              QuietPass(240, 2 * kTenMs)}},
        Case{"APacketAfterSilenceGoesWhereItsStampSays",
             AfterAFill({Packet(310, Ms(290), FramesOfMs(190)), Packet(320, Ms(300))})},
        Case{"AudioLaterThanTheFillExpectedFollowsOnAndTheNextQuietGivesTheTimeBack",
             // The fill ran 50 ms past the sound's stamps; the next fill is
             // that much short of the 260 ms since the sound's end (70 ms)
             // less the buffer.
             AfterAFill({Packet(310, Ms(50)), Packet(320, Ms(60)), QuietPass(520, 0),
                         QuietPass(530, FramesOfMs(210))})},
        Case{"ALossTheEngineReportsMovesThePacketToItsStamp",
             {Packet(10, Ms(0)), AfterLoss(120, Ms(100), FramesOfMs(90))}},
        Case{"AnEarlyStampAfterALossDropsNothing",
             {Packet(100, Ms(90)), AfterLoss(110, Ms(50), 0), QuietPass(330, FramesOfMs(20))}},
        Case{"AStampPastThePassIsNoStamp",
             AfterAFill({Packet(310, Ms(310) + kSlack + 1), QuietPass(510, 0),
                         QuietPass(520, FramesOfMs(210))})},
        Case{"AStampWithinAPeriodPastThePassIsKept",
             AfterAFill({Packet(310, Ms(310) + kSlack, FramesOfMs(230))})},
        Case{"BadStampsAfterSilenceFollowOn",
             AfterAFill({Packet(310, kStampZero), Packet(311, kStampAllOnes),
                         Packet(312, kStampTopBit), Packet(313, kStampAYearAhead),
                         // 140 ms reached; quiet from the last at 313.
                         QuietPass(513, 0), QuietPass(520, FramesOfMs(180))})},
        Case{"BadStampsAfterALossFollowOn",
             {Packet(10, Ms(0)), AfterLoss(20, kStampZero, 0), AfterLoss(30, kStampTopBit, 0),
              AfterLoss(40, kStampAYearAhead, 0), QuietPass(250, FramesOfMs(10))}},
        Case{"ABadStampStartsNothing",
             {Packet(1000, kStampZero), Packet(1000, kStampAllOnes), Packet(1000, kStampTopBit),
              Packet(1000, kStampAYearAhead), Packet(1000, Ms(700)), QuietPass(9000, 0)}},
        Case{"NoSilenceLongerThanTheRing",
             {Packet(10, Ms(0)), QuietPass(3600e3, kRingFrames), QuietPass(3600e3, 0)}},
        Case{"AGapLongerThanTheRingFillsOneRing",
             AfterAFill({Packet(3600e3, Ms(3600e3), kRingFrames)})}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// An engine that records packets of `packetFrames` at its rate and hands them
// to passes every 10 ms, each packet taken in the first pass after its last
// frame was recorded plus the delivery delay of that moment.
struct Delivery {
  uint32_t packetFrames;
  double deviceRate = kRate;  // the sound card's clock against the counter's
  bool stamped = true;
};

struct Outcome {
  uint64_t framesDelivered = 0;
  uint64_t framesFilled = 0;
};

template <typename DelayMs>
Outcome Deliver(const Delivery& delivery, double seconds, const DelayMs& delayMsAt) {
  StreamClock clock = NewClock();
  Outcome outcome;
  uint64_t recorded = 0;  // frames of the packets handed over
  const int passes = static_cast<int>(seconds * 100);
  for (int pass = 1; pass <= passes; ++pass) {
    const double nowMs = 10.0 * pass;
    for (;;) {
      const double startMs = recorded * 1000.0 / delivery.deviceRate;
      const double endMs = (recorded + delivery.packetFrames) * 1000.0 / delivery.deviceRate;
      if (endMs + delayMsAt(endMs) > nowMs) break;
      std::optional<int64_t> stamp;
      if (delivery.stamped) stamp = Ms(startMs);
      outcome.framesFilled += clock.Place(Ms(nowMs), delivery.packetFrames, stamp, false);
      outcome.framesDelivered += delivery.packetFrames;
      recorded += delivery.packetFrames;
    }
    outcome.framesFilled += clock.SilenceDue(Ms(nowMs));
  }
  return outcome;
}

// A server that stalls: for 2 s packets come on time, then none for up to
// the engine's buffer, then all of them at once. Nothing is filled in.
TEST(StreamClockDelivery, PacketsDeliveredLateFillNothing) {
  for (const uint32_t packetFrames : {kTenMs, 2 * kTenMs}) {
    for (const double lateMs : {25.0, 60.0, 100.0, 150.0, 190.0}) {
      SCOPED_TRACE(std::to_string(packetFrames) + " frames a packet, " + std::to_string(lateMs) +
                   " ms late");
      const Outcome outcome = Deliver(Delivery{packetFrames}, 4, [lateMs](double recordedMs) {
        return recordedMs > 2000 && recordedMs <= 2000 + lateMs ? 2000 + lateMs - recordedMs : 0;
      });
      EXPECT_EQ(outcome.framesFilled, 0u);
      EXPECT_GT(outcome.framesDelivered, 3.9 * kRate);
    }
  }
}

// Hours of packets on a sound card whose clock runs 200 parts per million
// fast or slow against the counter, with stamps or without: every packet
// follows on, and no pass fills anything.
TEST(StreamClockDelivery, HoursOfPacketsOnADriftingClockNeitherFillNorDrift) {
  for (const bool stamped : {true, false}) {
    for (const double drift : {1.0002, 0.9998}) {
      SCOPED_TRACE(std::string(stamped ? "stamped, " : "unstamped, ") + std::to_string(drift));
      const Outcome outcome =
          Deliver(Delivery{480, kRate * drift, stamped}, 2 * 3600, [](double) { return 5.0; });
      EXPECT_EQ(outcome.framesFilled, 0u);
      EXPECT_NEAR(static_cast<double>(outcome.framesDelivered), 2 * 3600 * kRate * drift, 960);
    }
  }
}

// An hour of silence filled pass by pass adds up to the hour, less the
// buffer: rounding in each pass does not drift.
TEST(StreamClockOverAnHour, SilenceFilledEachPassAddsUpToTheTimePassed) {
  StreamClock clock = NewClock();
  clock.Place(Ms(10), kTenMs, Ms(0), false);
  uint64_t silence = 0;
  for (int pass = 2; pass <= 360000; ++pass) silence += clock.SilenceDue(Ms(10.0 * pass + 0.3));
  EXPECT_EQ(silence, 3600ull * kRate - kTenMs - FramesOfMs(200) + 13);  // 13 frames: 0.3 ms
}

}  // namespace
