// A signal whose every frame is distinct, through the shipped orlune and its
// real engine: what arrives tells each lost or torn frame. These tests run
// alone, so that the only load on the machine is their own.
#include "real_audio.h"

namespace {

class CountingSignal : public RealAudio, public ::testing::WithParamInterface<bool> {};

// 30 s of a signal whose frames are all distinct, on an idle machine and with
// every core busy: not one frame is lost or torn on the way.
TEST_P(CountingSignal, ArrivesWithoutAGap) {
  ExpectNothingLost(StreamCountingSignal([this] { return StartOrlune(); }, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Machine, CountingSignal, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "EveryCoreBusy" : "Idle";
                         });

}  // namespace
