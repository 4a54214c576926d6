// The shipped orlune after its sound server died and came back: once it
// captures again, it costs what it did before in run time and memory, and
// holds the same connections to the server, none made anew.
#include "process_usage.h"
#include "real_audio.h"

namespace {

constexpr auto kWindow = std::chrono::seconds(5);
// Run time a quiet machine's scheduling may add to a window, beside the
// doubling allowed.
constexpr int64_t kRunTimeMarginNs = 100 * 1000 * 1000;

// What a restart may leave held beside what orlune held before: its ring
// and its clients are built anew, the old ones freed.
constexpr int64_t kResidentMarginKb = 1024;
// What a steady orlune may touch anew over a window.
constexpr int64_t kGrowthMarginKb = 64;

struct Usage {
  int64_t runTimeNs = 0;
  std::set<std::string> socketsAtStart;
  std::set<std::string> socketsAtEnd;
  int64_t residentKbAtStart = 0;
  int64_t residentKbAtEnd = 0;
};

Usage UsageOver(pid_t pid) {
  Usage usage;
  usage.socketsAtStart = OpenSockets(pid);
  usage.residentKbAtStart = ResidentKb(pid);
  const int64_t start = ThreadRunTimeNs(pid);
  std::this_thread::sleep_for(kWindow);
  usage.runTimeNs = ThreadRunTimeNs(pid) - start;
  usage.socketsAtEnd = OpenSockets(pid);
  usage.residentKbAtEnd = ResidentKb(pid);
  return usage;
}

// The server away for this many seconds.
class ServerRestart : public RealAudio, public ::testing::WithParamInterface<int> {};

TEST_P(ServerRestart, OnceCaptureIsBackOrluneCostsWhatItDidBefore) {
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(WaitForAudio(1, 1, 20000));
  const Usage before = UsageOver(orlune->pid());

  ASSERT_NO_FATAL_FAILURE(LoseTheServerWhileStreaming(*orlune));
  std::this_thread::sleep_for(std::chrono::seconds(GetParam()));
  ASSERT_TRUE(server_.Start());
  const size_t restarted = FileSize(Output(1));
  ASSERT_TRUE(WaitForAudio(1, restarted / double(kBytesPerSecond) + 1, 30000))
      << "capture did not come back: " << orlune->output().err;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Usage after = UsageOver(orlune->pid());
  orlune->Kill();
  StopTavrin(*tavrin);

  EXPECT_LE(after.runTimeNs, 2 * before.runTimeNs + kRunTimeMarginNs)
      << "run time in " << kWindow.count() << " s: " << before.runTimeNs / 1000000
      << " ms before the outage, " << after.runTimeNs / 1000000 << " ms after it";
  EXPECT_EQ(after.socketsAtEnd, after.socketsAtStart) << "no connection made anew";
  EXPECT_EQ(after.socketsAtEnd.size(), before.socketsAtEnd.size())
      << "as many connections as before the outage";
  if (kFreedMemoryIsReturned) {
    EXPECT_LE(after.residentKbAtEnd, before.residentKbAtEnd + kResidentMarginKb)
        << "memory: " << before.residentKbAtEnd << " KiB before the outage, "
        << after.residentKbAtEnd << " KiB after it";
  }
  EXPECT_LE(after.residentKbAtEnd, after.residentKbAtStart + kGrowthMarginKb)
      << "memory that goes on growing: " << after.residentKbAtStart << " KiB to "
      << after.residentKbAtEnd << " KiB in " << kWindow.count() << " s";
}

INSTANTIATE_TEST_SUITE_P(Away, ServerRestart, ::testing::Values(8, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "For" + std::to_string(info.param) + "Seconds";
                         });

}  // namespace
