// A signal whose every frame is distinct, through the shipped orlune and its
// real engine: what arrives tells each lost or torn frame. These tests run
// alone, so that the only load on the machine is their own.
#include <atomic>

#include "real_audio.h"

namespace {

// What a counting signal lost on its way: gaps between consecutive frames, and
// frames whose two samples do not belong together.
struct CountingCheck {
  size_t frames = 0;
  size_t gaps = 0;
  size_t lostFrames = 0;
  size_t tornFrames = 0;
};

CountingCheck CheckCountingSignal(const Audio& audio) {
  CountingCheck check;
  long previous = 0;
  for (size_t i = 0; i < audio.left.size(); ++i) {
    if (audio.left[i] == 0.0f && audio.right[i] == 0.0f) continue;  // silence around it
    ++check.frames;
    if (audio.right[i] != -audio.left[i]) ++check.tornFrames;
    const long count = std::lround(audio.left[i] * kCountingSignalScale);
    if (previous != 0 && count != previous + 1) {
      ++check.gaps;
      if (count > previous) check.lostFrames += static_cast<size_t>(count - previous - 1);
    }
    previous = count;
  }
  return check;
}

// Keeps every core busy until it ends.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class CountingSignal : public RealAudio, public ::testing::WithParamInterface<bool> {};

// 30 s of a signal whose frames are all distinct, on an idle machine and with
// every core busy: not one frame is lost or torn on the way.
TEST_P(CountingSignal, ArrivesWithoutAGap) {
  constexpr double kSeconds = 30;
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(orlune->WaitForOut("Successfully connected.  Streaming audio...\n", 10000));
  std::unique_ptr<BusyCores> load;
  if (GetParam()) load = std::make_unique<BusyCores>();
  auto signal = PlayCountingSignal(server_.folder(), kSeconds);
  EXPECT_EQ(signal->Finish(static_cast<int>(kSeconds * 1000) + 20000), 0);
  load.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last of it on its way
  orlune->Kill();
  StopTavrin(*tavrin);

  const CountingCheck check = CheckCountingSignal(ReadRawAudio(Output(1)));
  EXPECT_GT(check.frames, static_cast<size_t>(kSeconds * 44100 * 0.9));
  EXPECT_EQ(check.gaps, 0u) << check.lostFrames << " frames lost";
  EXPECT_EQ(check.tornFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(Machine, CountingSignal, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "EveryCoreBusy" : "Idle";
                         });

}  // namespace
