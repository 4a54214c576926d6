// A signal whose every frame is distinct, through the shipped orlune and its
// real engine: what arrives tells each lost or torn frame. The one with
// every core busy runs alone, so that the only load on the machine is its
// own; the others run beside other tests, as orlune runs beside other
// programs.
#include "real_audio.h"

namespace {

class CountingSignal : public RealAudio, public ::testing::WithParamInterface<Load> {};

// 30 s of a signal whose frames are all distinct, on an idle machine, with
// every core busy and with the sound server stopped now and then for a tenth
// of a second: not one frame is lost, torn or replaced by filled-in silence.
TEST_P(CountingSignal, ArrivesWithoutAGap) {
  ExpectNothingLost(StreamCountingSignal([this] { return StartOrlune(); }, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Machine, CountingSignal,
                         ::testing::Values(Load::kIdle, Load::kEveryCoreBusy,
                                           Load::kStalledServer),
                         [](const ::testing::TestParamInfo<Load>& info) {
                           switch (info.param) {
                             case Load::kIdle: return "Idle";
                             case Load::kEveryCoreBusy: return "EveryCoreBusy";
                             case Load::kStalledServer: return "StalledServer";
                             case Load::kStoppedProgram: break;
                           }
                           return "";
                         });

// orlune stands still for 3 s (as while the machine sleeps), longer than the
// sound server keeps audio for it: the server drops the rest unannounced, so
// the signal has a gap (in a piece or two) where the time is not filled in,
// and what the server kept, a tenth of a second at least, arrives whole.
class CountingSignalStopped : public RealAudio {};

TEST_F(CountingSignalStopped, WhatTheServerKeptWhileOrluneStoodStillArrives) {
  const CountingCheck check =
      StreamCountingSignal([this] { return StartOrlune(); }, Load::kStoppedProgram);
  EXPECT_GE(check.gaps, 1u);
  EXPECT_LT(check.lostFrames, kStopSeconds * 44100u - 4410u)
      << "what the server kept was lost with the rest";
  EXPECT_EQ(check.tornFrames, 0u);
}

}  // namespace
