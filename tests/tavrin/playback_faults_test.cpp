// tavrin --play where playing goes wrong, on a real sound server measured at
// its sink's monitor: a sink that holds a long latency of its own, targets
// of a second and more, a sender whose bytes are not audio, senders that
// nothing plays, and a sender that comes back after a long absence.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>

#include "loopback_sender.h"
#include "playback_fixture.h"
#include "process_usage.h"

namespace {

// A shell command against the listening server (the test's environment
// points there); its standard output.
std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// Each playback stream of the listening server, by its name.
struct SinkInput {
  int index = -1;
  int volume = -1;  // percent
};
std::map<std::string, SinkInput> SinkInputs() {
  std::map<std::string, SinkInput> inputs;
  SinkInput input;
  const std::regex indexLine(R"(^Sink Input #(\d+))");
  const std::regex volumeLine(R"(^\s*Volume: \S+: \d+ /\s*(\d+)%)");
  const std::regex nameLine(R"re(^\s*media\.name = "(.*)")re");
  std::istringstream lines(Shell("pactl list sink-inputs"));
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, indexLine)) input.index = std::stoi(match[1]);
    if (std::regex_search(line, match, volumeLine)) input.volume = std::stoi(match[1]);
    if (std::regex_search(line, match, nameLine)) inputs[match[1]] = input;
  }
  return inputs;
}

// A sink that holds about 165 ms of its own, as a Bluetooth or network sink
// does: PulseAudio's pipe sink, its pipe read at the stream's rate.
class SlowSink {
 public:
  explicit SlowSink(const std::string& folder) : path_(folder + "/slow-sink") {
    Shell("pactl load-module module-pipe-sink sink_name=slow_sink file=" + path_ +
        " format=float32le rate=44100 channels=2 >/dev/null");
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    reader_ = std::thread([this] { Read(); });
  }
  ~SlowSink() {
    stop_ = true;
    reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0; }

 private:
  void Read() {
    std::vector<uint8_t> period(352800 / 100);
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    while (!stop_) {
      for (size_t done = 0; done < period.size();) {
        const ssize_t n = read(fd_, period.data(), period.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
      at.tv_nsec += 10 * 1000 * 1000;
      if (at.tv_nsec >= 1000 * 1000 * 1000) {
        at.tv_nsec -= 1000 * 1000 * 1000;
        ++at.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
  }

  const std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The sink's own latency in tavrin's line, once the stream plays there.
int SinkOwnMs(const std::string& notes, const std::string& sink) {
  const std::regex line("playback: \\[::1\\]: playing on " + sink +
                        ", (\\d+) ms behind \\(the sink itself holds (\\d+)\\)");
  std::smatch match;
  if (!std::regex_search(notes, match, line)) return -1;
  // The target counts an ordinary sink's 10 ms; the rest of the sink's comes
  // on top. The target is 30 ms, or a little more once the link has held
  // audio back.
  const int sinkOwn = std::stoi(match[2]);
  const int target = std::stoi(match[1]) - std::max(0, sinkOwn - 10);
  EXPECT_GE(target, 30) << "behind: tavrin's target and the sink's own";
  EXPECT_LE(target, 45) << "behind: tavrin's target and the sink's own";
  return sinkOwn;
}

class ListeningFaults : public Listening {};
// Their names keep the tests whose figures are latencies out of the
// sanitizer builds (CMakePresets.json).
class ListeningTimingSlowSink : public Listening {};

// The pipe sink reports its timing in steps, so that the server's reading of
// the stream's own buffer (its whole latency less the sink's) comes out
// short or long by as much as a step, by where its first readings fall, and
// tavrin holds up to 15 ms less or more than its target there; a step can
// also make it drop a packet's worth once. The median of the 1 s windows'
// latencies from `from` to `to` s is within that of the target.
void ExpectNearTheTargetOnASlowSink(const std::vector<PlayedMarker>& markers,
                                    const MarkerSender& sender, double from, double to,
                                    const std::string& described) {
  std::vector<double> windows;
  for (double at = from; at + 1 <= to; at += 1) {
    const double latency = LatencyOver(markers, sender, at, at + 1);
    if (latency > 0) windows.push_back(latency);
  }
  ASSERT_FALSE(windows.empty()) << described;
  std::nth_element(windows.begin(), windows.begin() + windows.size() / 2, windows.end());
  const double median = windows[windows.size() / 2];
  EXPECT_GE(median, kTargetSeconds - 0.015) << described;
  EXPECT_LE(median, kTargetSeconds + 0.015) << described;
}

// The sink's own latency is not tavrin's to drop: the stream plays whole at
// the target, and tavrin says how far behind the listener hears it.
TEST_F(ListeningTimingSlowSink, ASinkWithLatencyOfItsOwnPlaysWholeAtTheTarget) {
  SlowSink slow(listening_.folder());
  ASSERT_TRUE(slow.ready());
  Shell("pactl set-default-sink slow_sink");
  MarkerSender::Plan plan;
  plan.seconds = 8;
  const Playback played = PlayThroughTavrin(plan);
  ASSERT_GT(played.markers.size(), 600u) << "played:" << played.described << played.tavrinNotes;
  EXPECT_TRUE(PlaybackGaps(*played.recorder, played.markers, *played.sender).empty())
      << played.described;
  ExpectNearTheTargetOnASlowSink(played.markers, *played.sender, 2, 8,
                                 played.described + played.tavrinNotes);
  EXPECT_GE(SinkOwnMs(played.tavrinNotes, "slow_sink"), 100) << played.tavrinNotes;
}

// A playing stream moved to such a sink plays on there, and is said again.
TEST_F(ListeningTimingSlowSink, AStreamMovedToASlowSinkPlaysOnThere) {
  SlowSink slow(listening_.folder());
  ASSERT_TRUE(slow.ready());
  auto tavrin = StartTavrin({"--sink", "orlune_sink"});
  MonitorRecorder recorder(listening_.folder(), "slow_sink.monitor");
  MarkerSender::Plan plan;
  plan.seconds = 8;
  MarkerSender sender(port_, plan);
  ASSERT_TRUE(WaitForPlayback(5000));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Shell("pactl move-sink-input " + std::to_string(SinkInputs()["orlune from ::1"].index) +
      " slow_sink");
  ASSERT_TRUE(sender.Finish());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  recorder.Stop();
  tavrin->Signal(SIGKILL);
  tavrin->Finish(2000);

  const std::string& notes = tavrin->output().err;
  EXPECT_GE(SinkOwnMs(notes, "orlune_sink"), 0) << notes;
  EXPECT_GE(SinkOwnMs(notes, "slow_sink"), 100) << notes;
  const auto markers = PlayedMarkers(recorder, sender);
  ASSERT_FALSE(markers.empty()) << "nothing played on the slow sink\n" << notes;
  const double movedFor = markers.back().playedAt - markers.front().playedAt;
  EXPECT_GT(movedFor, 4.5) << "played on the slow sink for " << movedFor << " s";
  ExpectNearTheTargetOnASlowSink(markers, sender, 5, 8, Describe(markers, sender));
}

// Where the sender's stream skips ahead between two frames recorded at the
// monitor, by more than the resampler's correction and the few frames by
// which a marker read through the resampler wanders: frames cut between (a
// cut or a drop is a packet's worth or more). Each as "at S s: N frames;".
std::string FramesCut(const std::vector<PlayedMarker>& markers, const MarkerSender& sender) {
  std::string cuts;
  for (size_t i = 1; i < markers.size(); ++i) {
    const double recorded = double(markers[i].recordedFrame - markers[i - 1].recordedFrame);
    const double sent = markers[i].sentFrame - markers[i - 1].sentFrame;
    if (sent <= recorded * 1.01 + 20) continue;
    char cut[64];
    snprintf(cut, sizeof cut, " at %.2f s: %.0f frames;", markers[i].playedAt - sender.startedAt(),
             sent - recorded);
    cuts += cut;
  }
  return cuts;
}

class ListeningTimingLongTarget : public Listening, public ::testing::WithParamInterface<int> {};

// A target of a second or two is held from its first sound on, nothing cut.
TEST_P(ListeningTimingLongTarget, IsHeldFromTheFirstSoundWithNothingCut) {
  const double target = GetParam() / 1000.0;
  MarkerSender::Plan plan;
  plan.seconds = target + 6;
  const Playback played =
      PlayThroughTavrin(plan, 441, {"--latency", std::to_string(GetParam())});
  const auto& markers = played.markers;
  ASSERT_GT(markers.size(), 400u) << played.described << played.tavrinNotes;
  EXPECT_NEAR(markers.front().latency, target, 0.010) << "the first sound" << played.described;
  const double start = markers.front().playedAt - played.sender->startedAt();
  for (double at = start; at + 1 < plan.seconds; at += 1) {
    const double latency = LatencyOver(markers, *played.sender, at, at + 1);
    EXPECT_GT(latency, target - 0.008) << "at " << at << " s:" << played.described;
    EXPECT_LT(latency, target + 0.005) << "at " << at << " s:" << played.described;
  }
  EXPECT_TRUE(PlaybackGaps(*played.recorder, markers, *played.sender).empty()) << played.described;
  EXPECT_EQ(FramesCut(markers, *played.sender), "") << played.described;
}

INSTANTIATE_TEST_SUITE_P(Targets, ListeningTimingLongTarget, ::testing::Values(800, 1000, 2000));

// `count` packets of 10 ms of one value on both channels.
std::vector<float> Packets(float value, size_t count) {
  return std::vector<float>(2 * 441 * count, value);
}

// A second sender's bytes that are not audio reach neither the mix nor the
// first sender's sound, are said once, and are recorded as they came.
TEST_F(ListeningFaults, BytesThatAreNotAudioArePlayedAsAudio) {
  char folder[] = "/tmp/orlune-playback-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string out = std::string(folder) + "/rec.raw";
  auto tavrin = StartTavrin({"--bind", "127.0.0.1", "--out", out, "--raw"});
  MonitorRecorder recorder(listening_.folder());
  MarkerSender::Plan plan;
  plan.seconds = 6;
  plan.to = "127.0.0.1";
  plan.from = "127.0.0.2";
  MarkerSender first(port_, plan);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> sent;
  for (const float value : {0.0f, std::nanf(""), 1000.0f, -inf, inf, -1000.0f, 0.0f}) {
    const auto packets = Packets(value, value == 0.0f ? 20 : 1);
    sent.insert(sent.end(), packets.begin(), packets.end());
  }
  {
    LoopbackSender second(port_, "127.0.0.1", "127.0.0.3");
    for (size_t at = 0; at < sent.size(); at += 2 * 441) {
      ASSERT_TRUE(second.Send(sent.data() + at, 2 * 441 * sizeof(float)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(first.Finish());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  recorder.Stop();
  tavrin->Signal(SIGTERM);
  tavrin->Finish(10000);

  size_t notFinite = 0;
  double peak = 0;
  for (const float sample : recorder.samples()) {
    if (!std::isfinite(sample)) {
      ++notFinite;
    } else {
      peak = std::max(peak, double(std::fabs(sample)));
    }
  }
  EXPECT_EQ(notFinite, 0u) << "samples at the monitor that are not a number or infinite";
  EXPECT_LT(peak, 1.5) << "full scale from the second sender and the first one's tone beside it";
  const auto markers = PlayedMarkers(recorder, first);
  EXPECT_GT(LatencyOver(markers, first, 4, 6), 0) << "the first sender plays on";
  const std::string& notes = tavrin->output().err;
  const std::string said = "playback: [127.0.0.3]: sends samples that are not audio";
  EXPECT_NE(notes.find(said), std::string::npos) << notes;
  EXPECT_EQ(notes.find(said), notes.rfind(said)) << "said once:\n" << notes;
  EXPECT_EQ(notes.find("playback: [127.0.0.2]: sends"), std::string::npos) << notes;

  // The recording is the stream: the second sender's file holds its bytes.
  std::ifstream file(std::string(folder) + "/rec-2.raw", std::ios::binary);
  const std::vector<char> recorded{std::istreambuf_iterator<char>(file), {}};
  ASSERT_EQ(recorded.size(), sent.size() * sizeof(float));
  EXPECT_EQ(memcmp(recorded.data(), sent.data(), recorded.size()), 0);
  system(("rm -rf " + std::string(folder)).c_str());
}

// Senders that nothing plays (no sound server, or a sink that is not there)
// are let go once they have gone: tavrin's memory comes back, and nothing is
// tried again for them.
class ListeningUnplayed : public Listening, public ::testing::WithParamInterface<bool> {};

TEST_P(ListeningUnplayed, SendersThatHaveGoneAreLetGo) {
  const bool serverThere = GetParam();
  std::vector<std::string> options = {"--bind", "127.0.0.1", "--max-senders", "100"};
  if (serverThere) options.insert(options.end(), {"--sink", "nowhere"});
  std::unique_ptr<ChildProcess> tavrin;
  if (serverThere) {
    tavrin = StartTavrin(options);
  } else {
    std::vector<std::string> command = {"/usr/bin/env", "PULSE_SERVER=unix:/nonexistent/native",
                                        TAVRIN_PATH, "--port", std::to_string(port_), "--play"};
    command.insert(command.end(), options.begin(), options.end());
    tavrin = std::make_unique<ChildProcess>(LineBuffered(command));
    ASSERT_TRUE(tavrin->WaitForOut("Listening on", 5000)) << tavrin->output().err;
  }
  std::vector<float> aSecond(2 * 44100);
  for (size_t i = 0; i < aSecond.size(); ++i) aSecond[i] = 0.1f * std::sin(double(i) / 20);
  const auto sendFrom = [&](int first, int count) {
    for (int sender = first; sender < first + count; ++sender) {
      LoopbackSender each(port_, "127.0.0.1", "127.0.1." + std::to_string(sender));
      ASSERT_TRUE(each.Send(aSecond.data(), aSecond.size() * sizeof(float)));
    }
    // Let go once their linger (5 s) is over, at the next tidy-up a second on.
    std::this_thread::sleep_for(std::chrono::seconds(8));
  };
  // One sender first, so that the code a sender runs is in memory before
  // the reading.
  sendFrom(1, 1);
  const pid_t pid = tavrin->pid();
  const int64_t beforeKb = ResidentKb(pid);
  sendFrom(10, 60);
  const int64_t afterKb = ResidentKb(pid);
  const int64_t restStart = ThreadRunTimeNs(pid);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t restNs = ThreadRunTimeNs(pid) - restStart;
  tavrin->Kill();

  if (kFreedMemoryIsReturned) {
    // Their feeds held up to half a second each, 10 MiB for the 60; what
    // stays after is the allocator's own, up to 2 MiB on a busy machine.
    constexpr int64_t kHeldKb = 60 * 44100 / 2 * 8 / 1024;
    EXPECT_LE(afterKb, beforeKb + kHeldKb / 4)
        << "memory: " << beforeKb << " KiB before 60 senders, " << afterKb << " KiB after";
  }
  EXPECT_LT(restNs, 50 * 1000 * 1000) << restNs / 1000000 << " ms of run time in 3 s at rest";
}

INSTANTIATE_TEST_SUITE_P(Playing, ListeningUnplayed, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("ToASinkThatIsNotThere")
                                             : std::string("WithoutASoundServer");
                         });

// The sound server keeps each sender's volume for when it comes back, however
// long it was away, and only that sender's.
TEST_F(ListeningFaults, ASendersVolumeIsKeptAcrossALongAbsence) {
  Shell("pactl load-module module-stream-restore >/dev/null");
  auto tavrin = StartTavrin({"--bind", "127.0.0.1"});
  MarkerSender::Plan plan;
  plan.seconds = 3;
  plan.to = "127.0.0.1";
  plan.from = "127.0.0.2";
  {
    MarkerSender sender(port_, plan);
    ASSERT_TRUE(WaitForPlayback(5000));
    Shell("pactl set-sink-input-volume " +
        std::to_string(SinkInputs()["orlune from 127.0.0.2"].index) + " 30%");
    ASSERT_EQ(SinkInputs()["orlune from 127.0.0.2"].volume, 30) << Shell("pactl list sink-inputs");
    ASSERT_TRUE(sender.Finish());
  }
  std::this_thread::sleep_for(std::chrono::seconds(40));
  ASSERT_EQ(SinkInputs().count("orlune from 127.0.0.2"), 0u) << "its stream went meanwhile";
  MarkerSender back(port_, plan);
  MarkerSender::Plan another = plan;
  another.from = "127.0.0.3";
  MarkerSender other(port_, another);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto inputs = SinkInputs();
  ASSERT_TRUE(back.Finish());
  ASSERT_TRUE(other.Finish());
  tavrin->Kill();
  ASSERT_EQ(inputs.count("orlune from 127.0.0.2"), 1u) << tavrin->output().err;
  ASSERT_EQ(inputs.count("orlune from 127.0.0.3"), 1u) << tavrin->output().err;
  EXPECT_EQ(inputs.at("orlune from 127.0.0.2").volume, 30) << "the sender back after 40 s";
  EXPECT_EQ(inputs.at("orlune from 127.0.0.3").volume, 100) << "another sender keeps its own";
}

}  // namespace
