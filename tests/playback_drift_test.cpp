// A minute of a sender whose clock is 1,000 ppm fast, and of one 1,000 ppm
// slow, played live: tavrin ends at its latency target, with no gap.
#include "playback_fixture.h"

namespace {

class SendersClock : public Listening, public ::testing::WithParamInterface<double> {};

TEST_P(SendersClock, PlaybackEndsAtTheTargetWithNoGap) {
  auto tavrin = StartTavrin();
  MonitorRecorder recorder(listening_.folder());
  MarkerSender::Plan plan;
  plan.seconds = 60;
  plan.ppm = GetParam();
  MarkerSender sender(port_, plan);
  ASSERT_TRUE(sender.Finish());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  recorder.Stop();
  tavrin->Kill();

  const auto markers = PlayedMarkers(recorder, sender);
  ASSERT_FALSE(markers.empty());
  const std::string described = Describe(markers, sender);
  EXPECT_TRUE(PlaybackGaps(recorder, markers, sender).empty()) << described;
  const double end = LatencyOver(markers, sender, 55, 60);
  ExpectAtTheTarget(end, described);
  EXPECT_NEAR(end, LatencyOver(markers, sender, 45, 50), 0.001) << "steady:" << described;
}

INSTANTIATE_TEST_SUITE_P(Off, SendersClock, ::testing::Values(+1000.0, -1000.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return info.param > 0 ? std::string("Fast") : std::string("Slow");
                         });

}  // namespace
