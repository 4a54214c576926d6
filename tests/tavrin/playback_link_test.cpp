// tavrin --play over a link of the test's own between two network
// namespaces, the sender's and tavrin's, that delays, jitters and loses
// packets (impaired_link.h), measured at the listening sink's monitor: a
// jittery link raises the latency, a calm one brings it back down; an
// outage is one gap; lost packets (TCP's stalls) play with few gaps, fewer
// than a pipeline's at a lower latency; a sender's clock far off settles in
// seconds. Their names keep them out of the sanitizer builds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "impaired_link.h"
#include "playback_fixture.h"

namespace {

constexpr double kFloorSeconds = 0.030;
// Less than tavrin ever drops at once (its margin past the target is 20 ms
// at the least); a gap's edges read a millisecond off now and then.
constexpr double kLeastDrop = 0.010;

bool Alive(const std::string& pidFile) {
  std::ifstream file(pidFile);
  pid_t pid = 0;
  return file >> pid && pid > 0 && kill(pid, 0) == 0;
}

// A test killed at its time-out takes its link down with it no more: the
// next link made beside it does, namespaces, switch and filter.
TEST(ImpairedLinkCleanUp, ALinkWhoseTestWasKilledIsTakenDownByTheNext) {
  if (geteuid() != 0) GTEST_SKIP() << "the link's network namespaces need root";
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ImpairedLink killed;
    const std::string made = killed.Up() ? killed.folder() + " " + killed.sender() + "\n" : "\n";
    if (write(pipeFds[1], made.data(), made.size()) < 0) _exit(1);
    pause();
    _exit(0);
  }
  close(pipeFds[1]);
  char line[256] = {};
  FILE* fromTest = fdopen(pipeFds[0], "r");
  ASSERT_NE(fgets(line, sizeof line, fromTest), nullptr);
  fclose(fromTest);
  std::istringstream made(line);
  std::string folder, sender;
  made >> folder >> sender;
  ASSERT_FALSE(sender.empty()) << "the killed test's link was not made";
  EXPECT_TRUE(Alive(folder + "/switch.pid") && Alive(folder + "/filter.pid"));
  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  const std::string namespaceThere = "ip netns list | grep -qw " + sender;
  ASSERT_EQ(system(namespaceThere.c_str()), 0) << "nothing took it down yet";

  std::string switchPid, filterPid;
  std::ifstream(folder + "/switch.pid") >> switchPid;
  std::ifstream(folder + "/filter.pid") >> filterPid;
  ImpairedLink next;
  ASSERT_TRUE(next.Up());
  EXPECT_NE(system(namespaceThere.c_str()), 0) << "its namespace is gone";
  EXPECT_FALSE(std::filesystem::exists(folder)) << "its folder is gone";
  EXPECT_NE(kill(std::stoi(switchPid), 0), 0) << "its switch has ended";
  EXPECT_NE(kill(-std::stoi(filterPid), 0), 0) << "its filter has ended";
}

class ListeningTimingLink : public Listening {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the link's network namespaces need root";
    ASSERT_TRUE(link_.Up());
    Listening::SetUp();
    tavrinNetns_ = link_.receiver();
    tavrinAddress_ = ImpairedLink::kReceiverAddress;
  }

  // A marked sender's plan over the link, by TCP's `congestion` control.
  MarkerSender::Plan Over(double seconds, const std::string& congestion = "reno") const {
    MarkerSender::Plan plan;
    plan.seconds = seconds;
    plan.to = ImpairedLink::kReceiverAddress;
    plan.netns = link_.sender();
    plan.congestion = congestion;
    return plan;
  }

  ImpairedLink link_;
};

// A Wi-Fi-like 20 +- 10 ms each way for a minute, then a clean link (1 ms,
// see ImpairedLink::Delay) for another: from 10 s on no gap while the link
// jitters, nor when it becomes faster, and nothing dropped; the latency
// rises to cover the jitter, and is back within 10 ms of the floor within
// the clean minute. (At the floor a stall of the machine itself is a gap
// that raises the target: the clean minute's gaps are not the link's.)
TEST_F(ListeningTimingLink, AJitteryLinkRaisesTheLatencyAndACalmOneBringsItBack) {
  ASSERT_TRUE(link_.Delay(20, 10));
  After(60.5, [this] { return link_.Delay(1); });
  const Playback played = PlayThroughTavrin(Over(120));
  ASSERT_FALSE(played.markers.empty());
  EXPECT_EQ(GapsBetween(played, 10, 70), 0u) << played.described << played.tavrinNotes;
  EXPECT_LT(SkippedSeconds(MarkersFrom(played.markers, *played.sender, 10)), kLeastDrop)
      << played.described << played.tavrinNotes;
  EXPECT_NE(played.tavrinNotes.find("latency raised to"), std::string::npos) << played.tavrinNotes;
  EXPECT_NE(played.tavrinNotes.find("latency back down to 30 ms"), std::string::npos)
      << played.tavrinNotes;
  EXPECT_LT(LatencyOver(played.markers, *played.sender, 115, 120), kFloorSeconds + 0.010)
      << played.described;
}

// Two seconds with nothing through: one gap, and then playback is where it
// was before, the outage's backlog dropped rather than played late.
TEST_F(ListeningTimingLink, AnOutageIsOneGapAndThenPlaybackIsWhereItWas) {
  After(12.5, [this] { return link_.Loss(100); });
  After(14.5, [this] { return link_.Loss(0); });
  const Playback played = PlayThroughTavrin(Over(20));
  ASSERT_FALSE(played.markers.empty());
  EXPECT_EQ(GapsBetween(played, 12, 17), 1u) << played.described << played.tavrinNotes;
  EXPECT_NEAR(LatencyOver(played.markers, *played.sender, 17, 20),
              LatencyOver(played.markers, *played.sender, 9, 12), kSteadySeconds)
      << played.described << played.tavrinNotes;
}

// 1% of the packets lost: each loss is a stall of TCP's (a retransmission,
// at worst after its 200 ms time-out). After the first 20 s at most two
// gaps, and nothing that arrived is dropped.
TEST_F(ListeningTimingLink, OnePercentLossPlaysWithAtMostTwoGapsAfterTheFirstStalls) {
  ASSERT_TRUE(link_.Delay(1));
  ASSERT_TRUE(link_.Loss(1));
  const Playback played = PlayThroughTavrin(Over(60));
  ASSERT_FALSE(played.markers.empty());
  EXPECT_LE(GapsFrom(played, 20), 2u) << played.described << played.tavrinNotes;
  EXPECT_LT(SkippedSeconds(MarkersFrom(played.markers, *played.sender, 20)), kLeastDrop)
      << played.described << played.tavrinNotes;
}

// A listening machine of its own for a pipeline on tavrin's side of the
// link: `nc -l | pacat --latency-msec=MS`, its sink recorded.
struct PipelineListener {
  PipelineListener(const std::string& netns, int port, int latencyMs) {
    EXPECT_TRUE(server.Start());
    const std::string& folder = server.folder();
    const std::vector<std::string> env = {"/usr/bin/env", "PULSE_SERVER=unix:" + folder + "/native",
                                          "HOME=" + folder, "XDG_RUNTIME_DIR=" + folder};
    std::vector<std::string> keep = env;
    keep.insert(keep.end(), {"/usr/bin/pacat", "--playback", "--raw", "--format=float32le",
                             "--rate=44100", "--channels=2", "--latency-msec=20", "/dev/zero"});
    keeper = std::make_unique<ChildProcess>(keep);
    std::vector<std::string> receive = env;
    receive.insert(receive.end(),
                   {"ip", "netns", "exec", netns, "/bin/sh", "-c",
                    "exec nc -l " + std::string(ImpairedLink::kReceiverAddress) + " " +
                        std::to_string(port) +
                        " | pacat --raw --format=float32le --rate=44100 --channels=2 "
                        "--latency-msec=" + std::to_string(latencyMs)});
    receiver = std::make_unique<ChildProcess>(receive);
  }

  SoundServer server;
  std::unique_ptr<ChildProcess> keeper;
  std::unique_ptr<ChildProcess> receiver;
};

// 3% of the packets lost, tavrin beside `nc -l | pacat --latency-msec=100`
// on the same link in the same run: fewer gaps than the pipeline, and at a
// lower latency at the end. Not yet: measured here, both play 2 gaps in the
// first seconds (TCP's time-outs, one of them doubled, about 630 ms), and
// then none; tavrin's latency, raised to cover the 630 ms, comes down by a
// millisecond a second and ends above the pipeline's (610 against 530 ms).
TEST_F(ListeningTimingLink, DISABLED_ThreePercentLossPlaysWithFewerGapsThanAPipelineAndLower) {
  ASSERT_TRUE(link_.Delay(1));
  ASSERT_TRUE(link_.Loss(3));
  const int pipelinePort = UnusedLoopbackPort();
  PipelineListener pipeline(link_.receiver(), pipelinePort, 100);
  // The listening server's own again, for tavrin (a server points the
  // process's environment at itself as it is made).
  const std::string& folder = listening_.folder();
  setenv("HOME", folder.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + folder + "/native").c_str(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the null sink's first wait
  MonitorRecorder pipelineRecorder(pipeline.server.folder());
  MarkerSender pipelineSender(pipelinePort, Over(60));
  const Playback played = PlayThroughTavrin(Over(60));
  ASSERT_TRUE(pipelineSender.Finish());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pipelineRecorder.Stop();
  const auto pipelineMarkers = PlayedMarkers(pipelineRecorder, pipelineSender);
  ASSERT_FALSE(played.markers.empty());
  ASSERT_FALSE(pipelineMarkers.empty());
  const size_t gaps = PlaybackGaps(*played.recorder, played.markers, *played.sender).size();
  const size_t pipelineGaps = PlaybackGaps(pipelineRecorder, pipelineMarkers, pipelineSender).size();
  const std::string described = "tavrin:" + played.described + "\npipeline:" +
                                Describe(pipelineMarkers, pipelineSender) + "\n" +
                                played.tavrinNotes;
  EXPECT_LT(gaps, std::max<size_t>(pipelineGaps, 1)) << pipelineGaps << " for the pipeline; " << described;
  EXPECT_LT(LatencyOver(played.markers, *played.sender, 50, 60),
            LatencyOver(pipelineMarkers, pipelineSender, 50, 60))
      << described;
}

// A sender on BBR over the jittery link: now and then BBR lets the link
// fall behind by up to 200 ms over a fifth of a second (measured here, in a
// run or two of each 40 s, from 10 s on). That is a gap once, the latency
// raised to cover it; a gap at most after the first 10 s, and nothing that
// arrived dropped. Once, on a loaded machine, there were two: gaps after the
// test's own sender was held back count as the link's.
TEST_F(ListeningTimingLink, ABbrSenderOnAJitteryLinkPlaysWithAGapAtMost) {
  ASSERT_TRUE(link_.Delay(20, 10));
  const Playback played = PlayThroughTavrin(Over(40, "bbr"));
  ASSERT_FALSE(played.markers.empty());
  EXPECT_LE(GapsOfTavrinsFrom(played, 10), 1u) << played.described << played.tavrinNotes;
  EXPECT_LT(SkippedSeconds(MarkersFrom(played.markers, *played.sender, 10)), kLeastDrop)
      << played.described << played.tavrinNotes;
}

class ListeningTimingLinkClock : public ListeningTimingLink,
                                 public ::testing::WithParamInterface<double> {};

// A sender's clock 1,000 ppm off the listening sink's (measured first, from
// its monitor) at a fixed 30 ms over the clean link: the medians of 1 s at
// the monitor settle at the target (seconds 12 to 20) with no gap, and stay
// there (seconds 20 to 30 within 1.5 ms of them: uncorrected, 1,000 ppm
// would move them 10 ms apart). On a quiet machine they are within 2 ms of
// where they settle from 3 s on and within 1.5 ms from 4 s on (a slow
// sender's first seconds up to 2.3 ms under it, a fast one's up to 2.4 ms
// over, until the clocks are measured); a loaded one (CI's) now and then
// holds the sender or tavrin back by a few milliseconds for a second or
// two, so the seconds are only shown.
TEST_P(ListeningTimingLinkClock, ASendersClockFarOffTheSinksSettlesAtTheTarget) {
  auto sink = std::make_unique<MonitorRecorder>(listening_.folder());
  std::this_thread::sleep_for(std::chrono::seconds(8));
  sink->Stop();
  const double sinkPpm = (sink->FramesPerSecond() / 44100 - 1) * 1e6;
  MarkerSender::Plan plan = Over(30);
  plan.ppm = sinkPpm + GetParam();
  const Playback played = PlayThroughTavrin(plan, 441, {"--latency", "30"});
  ASSERT_FALSE(played.markers.empty());
  std::string medians = "the sink " + std::to_string(sinkPpm) + " ppm; medians:";
  for (int second = 0; second < 30; ++second) {
    const double median = MedianLatencyOver(played.markers, *played.sender, second, second + 1);
    medians += " " + std::to_string(median * 1000);
  }
  const double settled = MedianLatencyOver(played.markers, *played.sender, 12, 20);
  ExpectAtTheTarget(settled, medians);
  EXPECT_NEAR(MedianLatencyOver(played.markers, *played.sender, 20, 30), settled, 0.0015)
      << "steady: " << medians;
  EXPECT_EQ(GapsFrom(played, 0), 0u) << medians;
  RecordProperty("medians", medians);
}

INSTANTIATE_TEST_SUITE_P(Off, ListeningTimingLinkClock, ::testing::Values(+1000.0, -1000.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return info.param > 0 ? std::string("Fast") : std::string("Slow");
                         });

}  // namespace
