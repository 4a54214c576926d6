// tavrin's latency, played live into a real sound server and measured at its
// sink's monitor: a stalled link at a fixed target and orlune's pauses at
// the default each end with playback back at the target at once (silence
// sent late moves no target), and orlune's own tone holds at the floor. A
// sender's clock far off is played over a link of its own
// (playback_link_test.cpp).
#include "playback_fixture.h"

namespace {

// Their names keep them out of the sanitizer builds (CMakePresets.json).
class ListeningTiming : public Listening {};

// The first sound plays at the target, not later by the time tavrin took to
// open its stream on the server (30 ms on PulseAudio, 40 on PipeWire; it
// played 5 ms late and took seconds to come down): it starts within the
// stream's first request, what waited past the target skipped.
TEST_F(ListeningTiming, TheFirstSoundPlaysAtTheTarget) {
  MarkerSender::Plan plan;
  plan.seconds = 3;
  const Playback played = PlayThroughTavrin(plan, 441, {"--latency", "30"});
  ASSERT_FALSE(played.markers.empty());
  ExpectAtTheTarget(LatencyOver(played.markers, *played.sender, 0, 1), played.described);
  ExpectAtTheTarget(LatencyOver(played.markers, *played.sender, 1, 3), played.described);
}

// At a fixed target, nothing for 300 ms, then all of it at once: the gap
// plays as silence, and the burst beyond the target is dropped, so that
// playback is back at the target at once (and holds there, until a gap the
// machine itself brought about, if one came).
TEST_F(ListeningTiming, AStalledLinkMakesOneGapAndPlaybackIsBackAtTheTarget) {
  MarkerSender::Plan plan;
  plan.seconds = 8;
  plan.stallAt = 4;
  plan.stallMs = 300;
  const Playback played = PlayThroughTavrin(plan, 441, {"--latency", "30"});
  const auto& [recorder, sender, markers, described, notes, stalls] = played;
  ASSERT_FALSE(markers.empty());
  EXPECT_EQ(GapsFrom(played, 0), 1u) << described;
  const double before = LatencyOver(markers, *sender, 2, 4);
  ExpectAtTheTarget(before, described);
  const double steadyUntil = std::min(plan.seconds, FirstGapOfTheMachinesAt(played));
  if (steadyUntil > 6) {
    EXPECT_NEAR(LatencyOver(markers, *sender, 5, steadyUntil), before, kSteadySeconds) << described;
  }
  const double burst = plan.stallAt + plan.stallMs / 1000.0;
  for (double at = burst + 0.2; at < steadyUntil - 0.25; at += 0.25) {
    EXPECT_NEAR(LatencyOver(markers, *sender, at, at + 0.25), before, kSteadySeconds)
        << "back at the target within 200 ms of the burst; at " << at << " s:" << described;
  }
}

// A pause of the sound as orlune streams it (nothing for 200 ms, then zeros
// 200 ms late, the rest at once as the sound returns): the zeros are dropped,
// and the sound plays at the target within 100 ms of its return, with no
// step larger than the tone's own (until a gap the machine itself brought
// about, if one came: the stream plays later by as much after it).
TEST_F(ListeningTiming, AfterOrlunesPauseTheSoundIsBackAtTheTargetWithoutAClick) {
  MarkerSender::Plan plan;
  plan.seconds = 8;
  plan.pauseAt = 3;
  plan.pauseMs = 2000;
  const Playback played = PlayThroughTavrin(plan, 44);
  const auto& [recorder, sender, markers, described, notes, stalls] = played;
  ASSERT_FALSE(markers.empty());
  EXPECT_EQ(GapsFrom(played, 0), 0u) << described;
  const double before = LatencyOver(markers, *sender, 1, plan.pauseAt);
  ExpectAtTheTarget(before, described);
  const double soundReturns = plan.pauseAt + plan.pauseMs / 1000.0;
  const double steadyUntil = std::min(plan.seconds, FirstGapOfTheMachinesAt(played));
  for (double at = soundReturns + 0.1; at < steadyUntil - 0.25; at += 0.25) {
    EXPECT_NEAR(LatencyOver(markers, *sender, at, at + 0.25), before, kSteadySeconds)
        << "back at the target within 100 ms of the sound; at " << at << " s:" << described;
  }
  const size_t from = markers.front().recordedFrame;
  FrameRanges theMachines;
  const size_t machinesGap = FirstGapOfTheMachines(played);
  if (machinesGap != kNoFrame) theMachines.emplace_back(machinesGap, recorder->frames());
  EXPECT_FALSE(Clicks(recorder->samples(), from, kToneAmplitude, theMachines))
      << "largest step " << LargestStep(recorder->samples(), from, theMachines);
}

// orlune's own passes (about 10 ms each, as the capture thread takes them)
// of the PC's tone at the default, which starts at its 30 ms floor: 20 s
// with no gap and no click (a step that is not the tone's: a drop, or a run
// dry shorter than a gap; here, since a sanitizer's slow build makes them).
// At a fixed 30 ms, which drops past 50 ms, one run in three here played
// two gaps and a click; the default's wider margin, none in four. On
// PulseAudio only: a private PipeWire plays 0 to 2 gaps in 20 s at any target from 15
// to 30 ms alike (measured here, three runs of each), so there a gap says
// nothing of the target.
// A gap just after the machine itself stood still is not tavrin's, nor
// are the steps into and out of it, nor a click then (tavrin drops nothing
// there: the server's stream ran dry for less than a gap's 2 ms).
TEST_F(ListeningTiming, OrlunesToneHoldsAtTheFloorWithoutAGap) {
  MachineStalls stalls;
  const auto recorder = RecordOrlunesTone(20, {}, &stalls);
  const auto& samples = recorder->samples();
  ASSERT_GT(recorder->frames(), 19u * 44100);
  size_t gaps = 0;
  FrameRanges theMachines;
  std::string where;
  for (const auto& [first, end] : SilentStretches(samples, 88)) {  // 2 ms or more
    const double stood = LongestStallBefore(stalls, recorder->PlayedAt(first));
    where += " at " + std::to_string(static_cast<double>(first) / 44100) + " s (" +
             std::to_string(std::lround((end - first) / 44.1)) + " ms, the machine still " +
             std::to_string(std::lround(stood * 1000)) + " ms)";
    if (stood > 0) {
      theMachines.emplace_back(first, end);
    } else {
      ++gaps;
    }
  }
  EXPECT_EQ(gaps, 0u) << "gaps in 20 s at 30 ms:" << where;
  size_t clicks = 0;
  std::string heard;
  for (const size_t frame : ClickFrames(samples, 0, 0.5, theMachines)) {
    const double stood = LongestStallBefore(stalls, recorder->PlayedAt(frame));
    heard += " at " + std::to_string(static_cast<double>(frame) / 44100) + " s (a step of " +
             std::to_string(StepInto(samples, frame)) + ", the machine still " +
             std::to_string(std::lround(stood * 1000)) + " ms)";
    if (stood == 0) ++clicks;
  }
  EXPECT_EQ(clicks, 0u) << "clicks:" << heard << "; gaps:" << where;
}

}  // namespace
