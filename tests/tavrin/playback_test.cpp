// tavrin playing live into a real sound server, measured at its sink's
// monitor: orlune's tone arrives as it was, and a listening server that restarts
// ends with playback back at the target and the recording beside it whole.
#include <signal.h>

#include <cmath>
#include <fstream>

#include "playback_fixture.h"
#include "process_usage.h"

namespace {

// A tone's frequency over `frames` frames of the left channel from `from`:
// from the periods between its upward zero crossings, each placed between
// its two samples; a period a gap or a click cut or stretched is left out
// (the timing tests look for those).
double Frequency(const std::vector<float>& samples, size_t from, size_t frames) {
  std::vector<double> periods;
  double previous = -1;
  for (size_t frame = from + 1; frame < from + frames; ++frame) {
    const double before = samples[2 * frame - 2], now = samples[2 * frame];
    if (before >= 0 || now < 0) continue;
    const double crossing = static_cast<double>(frame) - now / (now - before);
    if (previous >= 0) periods.push_back(crossing - previous);
    previous = crossing;
  }
  if (periods.empty()) return 0;
  std::vector<double> sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = sorted[sorted.size() / 2];
  double sum = 0;
  size_t whole = 0;
  for (const double period : periods) {
    if (std::fabs(period - median) > median * 0.1) continue;
    sum += period;
    ++whole;
  }
  return 44100.0 * static_cast<double>(whole) / sum;
}

// In every build, a sanitizer's slow one among others at once: the tone
// arrives at its frequency and level. Whether it arrives without a gap is
// for the timing pass, alone and unsanitized.
TEST_F(Listening, OrlunesToneArrivesAtItsFrequencyAndLevel) {
  const auto recording = RecordOrlunesTone(4);
  const MonitorRecorder& recorder = *recording;
  const auto& samples = recorder.samples();
  ASSERT_GT(recorder.frames(), 3u * 44100);
  const size_t from = recorder.frames() / 4, frames = recorder.frames() / 2;
  // While it follows the two servers' clocks, tavrin may play up to 0.2% off.
  EXPECT_NEAR(Frequency(samples, from, frames), 1000, 2.5);
  // The level is the median of the peaks of 10 ms blocks: where a slow
  // build let the tone run dry, its edges ring a little past it.
  std::vector<double> peaks;
  for (size_t block = from; block + 441 <= from + frames; block += 441) {
    double peak = 0;
    for (size_t frame = block; frame < block + 441; ++frame) {
      peak = std::max(peak, double(std::fabs(samples[2 * frame])));
    }
    peaks.push_back(peak);
  }
  std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
  EXPECT_NEAR(20 * std::log10(peaks[peaks.size() / 2] / 0.5), 0, 0.1) << "the tone's level, in dB";
}

// What `pid`'s threads ran in the least of `seconds` seconds one after the
// other: a second in which the machine ran something else on the processor
// under it (a virtual machine's host does) counts that too, but not in all.
int64_t LeastRunTimeOfASecond(pid_t pid, int seconds) {
  int64_t least = std::numeric_limits<int64_t>::max();
  for (int second = 0; second < seconds; ++second) {
    const int64_t start = ThreadRunTimeNs(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    least = std::min(least, ThreadRunTimeNs(pid) - start);
  }
  return least;
}

// The listening machine's sound server killed and started again: tavrin says
// so once, goes on receiving and recording (the file is whole), costs no
// more while it waits than while it played, and plays again, at the target,
// once the server is back.
TEST_F(Listening, TheListeningServerRestartsAndPlaybackResumesWithTheRecordingWhole) {
  char folder[] = "/tmp/orlune-playback-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string out = std::string(folder) + "/rec.raw";
  // At a fixed target: a slow build's late wake-ups would raise one that
  // follows the link, and this is about the server coming back.
  auto tavrin = StartTavrin({"--out", out, "--raw", "--latency", "30"});
  MarkerSender::Plan plan;
  // Time after the restart for playback to come back to the target by its
  // rate.
  plan.seconds = 20;
  MarkerSender sender(port_, plan);
  ASSERT_TRUE(WaitForPlayback(5000));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const pid_t pid = tavrin->pid();
  const int64_t playingNs = LeastRunTimeOfASecond(pid, 3);

  listening_.Stop();
  ASSERT_TRUE(tavrin->WaitForErr("the sound server went away", 5000));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t awayKb = ResidentKb(pid);
  const int64_t awayNs = LeastRunTimeOfASecond(pid, 3);
  const int64_t awayKbAfter = ResidentKb(pid);
  ASSERT_TRUE(listening_.Start());
  KeepTheSinkRunning();
  ASSERT_TRUE(tavrin->WaitForErr("reached the sound server", 5000));
  ASSERT_TRUE(WaitForPlayback(5000));
  MonitorRecorder recorder(listening_.folder());
  ASSERT_TRUE(sender.Finish());
  recorder.Stop();
  tavrin->Signal(SIGTERM);
  tavrin->Finish(10000);

  const std::string& err = tavrin->output().err;
  EXPECT_EQ(err.find("the sound server went away"), err.rfind("the sound server went away"))
      << "said once:\n" << err;
  EXPECT_LE(awayNs, playingNs + 7 * 1000 * 1000)
      << "run time in the least of three seconds: " << playingNs / 1000000 << " ms playing, "
      << awayNs / 1000000 << " ms with the server away";
  if (kFreedMemoryIsReturned) {
    EXPECT_LE(awayKbAfter, awayKb + 64) << "memory while the server is away";
  }

  const auto markers = PlayedMarkers(recorder, sender);
  ASSERT_GT(markers.size(), 100u) << "playing again";
  if (kLatencyIsTavrins) {
    ExpectAtTheTarget(
        LatencyOver(markers, sender, markers.back().playedAt - sender.startedAt() - 2, 99),
        Describe(markers, sender));
  }

  std::ifstream file(out, std::ios::binary | std::ios::ate);
  std::vector<float> samples(static_cast<size_t>(file.tellg()) / sizeof(float));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  ASSERT_EQ(samples.size(), 2 * static_cast<size_t>(plan.seconds * 44100 / 441) * 441);
  size_t wrong = 0;
  for (size_t frame = 0; frame < samples.size() / 2; ++frame) {
    wrong += samples[2 * frame + 1] != static_cast<float>(MarkerOf(double(frame))) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u) << "every frame recorded, in order";
  system(("rm -rf " + std::string(folder)).c_str());
}

}  // namespace
