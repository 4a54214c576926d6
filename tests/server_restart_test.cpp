// The shipped orlune after its sound server died and came back: once it
// captures again, it costs what it did before, and holds the same
// connections to the server, none made anew.
#include "process_usage.h"
#include "real_audio.h"

namespace {

constexpr auto kWindow = std::chrono::seconds(5);
// Run time a quiet machine's scheduling may add to a window, beside the
// doubling allowed.
constexpr int64_t kRunTimeMarginNs = 100 * 1000 * 1000;

struct Usage {
  int64_t runTimeNs = 0;
  std::set<std::string> socketsAtStart;
  std::set<std::string> socketsAtEnd;
};

Usage UsageOver(pid_t pid) {
  Usage usage;
  usage.socketsAtStart = OpenSockets(pid);
  const int64_t start = ThreadRunTimeNs(pid);
  std::this_thread::sleep_for(kWindow);
  usage.runTimeNs = ThreadRunTimeNs(pid) - start;
  usage.socketsAtEnd = OpenSockets(pid);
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
}

INSTANTIATE_TEST_SUITE_P(Away, ServerRestart, ::testing::Values(8, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "For" + std::to_string(info.param) + "Seconds";
                         });

}  // namespace
