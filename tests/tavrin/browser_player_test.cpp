// The page's player without a browser: senders begun, handed and ended as
// tavrin forwards them, rendered a quantum at a time on a clock of the
// test's, as the worklet renders them on its context's.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tavrin/common/stream_format.h"
#include "tavrin/web/browser_player.h"

namespace {

using Clock = BrowserPlayer::Clock;
constexpr size_t kQuantum = 128;
constexpr size_t kPacketFrames = kStreamRate / 100;

// A browser's worklet: its clock is the frames it has rendered; each sender
// it hears sends a packet of its level every 10 ms, on time, unless held.
class Worklet {
 public:
  struct Sender {
    uint32_t number;
    float level;
    bool sending = true;
    uint64_t sent = 0;  // packets
  };

  explicit Worklet(PlaySettings settings = PlaySettings()) : player_(settings), start_(Clock::now()) {
    player_.OutputHolds(0.010);
  }

  void Begin(Sender& sender, const std::string& address) {
    player_.Begin(sender.number, address, Now());
  }
  // Renders `seconds`, the senders sending as they go; what played, the
  // left channel.
  std::vector<float> Play(std::vector<Sender*> senders, double seconds) {
    std::vector<float> left;
    std::vector<float> quantum(kQuantum * kStreamChannels);
    const auto quanta = static_cast<size_t>(seconds * kStreamRate / kQuantum);
    for (size_t q = 0; q < quanta; ++q) {
      for (Sender* sender : senders) SendDue(*sender);
      player_.Render(quantum.data(), kQuantum, Now());
      for (size_t i = 0; i < kQuantum; ++i) left.push_back(quantum[kStreamChannels * i]);
      rendered_ += kQuantum;
    }
    return left;
  }
  void End(const Sender& sender) { player_.End(sender.number, Now()); }
  BrowserPlayer& player() { return player_; }

 private:
  Clock::time_point Now() const {
    return start_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(rendered_) / kStreamRate));
  }
  void SendDue(Sender& sender) {
    while ((sender.sent + 1) * kPacketFrames <= rendered_) {
      ++sender.sent;
      if (!sender.sending) continue;
      std::vector<float> packet(kPacketFrames * kStreamChannels, sender.level);
      player_.Hand(sender.number, reinterpret_cast<const uint8_t*>(packet.data()),
                   packet.size() * sizeof(float), Now());
    }
  }

  BrowserPlayer player_;
  Clock::time_point start_;
  uint64_t rendered_ = 0;
};

// The seconds into `played` at which it first sounds.
double FirstSound(const std::vector<float>& played) {
  for (size_t i = 0; i < played.size(); ++i) {
    if (played[i] != 0.0f) return static_cast<double>(i) / kStreamRate;
  }
  return -1;
}

// How many of `played` are `level`.
size_t FramesAt(const std::vector<float>& played, float level) {
  size_t count = 0;
  for (const float sample : played) count += std::fabs(sample - level) < 1e-4f ? 1 : 0;
  return count;
}

TEST(BrowserPlayer, PlaysASenderAtItsTargetAndOutToItsEndWithoutAGap) {
  Worklet worklet;
  Worklet::Sender sender{7, 0.25f};
  worklet.Begin(sender, "192.0.2.1");
  const auto played = worklet.Play({&sender}, 3);
  const double start = FirstSound(played);
  EXPECT_GT(start, 0.0);
  EXPECT_LT(start, 0.050) << "it starts at its target, not later";
  EXPECT_EQ(FramesAt(played, 0.25f), played.size() - static_cast<size_t>(start * kStreamRate))
      << "once it sounds, every frame is the sender's";
  EXPECT_NEAR(worklet.player().latencySeconds(), 0.030 + 0.010, 0.015)
      << "the floor, above what the browser holds";

  worklet.End(sender);
  const auto after = worklet.Play({}, 1);
  EXPECT_GT(FramesAt(after, 0.25f), 0u) << "what it held plays out";
  EXPECT_EQ(after.back(), 0.0f);
  EXPECT_EQ(worklet.player().gaps(), 0u) << "a stream that ended is no gap";
}

TEST(BrowserPlayer, ASenderHeldUpIsAGapAndPlaysOnWhenItSendsAgain) {
  Worklet worklet;
  Worklet::Sender sender{1, 0.5f};
  worklet.Begin(sender, "192.0.2.1");
  worklet.Play({&sender}, 2);
  sender.sending = false;
  worklet.Play({&sender}, 0.3);
  EXPECT_EQ(worklet.player().gaps(), 1u);
  sender.sending = true;
  const auto after = worklet.Play({&sender}, 2);
  EXPECT_NEAR(after.back(), 0.5f, 1e-4) << "it plays again";
  EXPECT_EQ(worklet.player().gaps(), 1u);
}

TEST(BrowserPlayer, MixesEverySenderClampedToFullScale) {
  const struct {
    float first, second, mixed;
  } cases[] = {{0.25f, 0.5f, 0.75f}, {0.75f, 0.75f, 1.0f}, {-0.75f, -0.5f, -1.0f}};
  for (const auto& each : cases) {
    Worklet worklet;
    Worklet::Sender first{1, each.first};
    Worklet::Sender second{2, each.second};
    worklet.Begin(first, "192.0.2.1");
    worklet.Begin(second, "192.0.2.2");
    const auto played = worklet.Play({&first, &second}, 1);
    EXPECT_FLOAT_EQ(played.back(), each.mixed) << each.first << " + " << each.second;
  }
}

// A sender's new connection: tavrin numbers it anew, and it plays on in the
// same playout, without a gap; the ended number, and one never begun, are
// not heard.
TEST(BrowserPlayer, ASenderBegunAgainPlaysOnAndOnlyBegunNumbersAreHeard) {
  Worklet worklet;
  Worklet::Sender first{1, 0.25f};
  worklet.Begin(first, "192.0.2.1");
  worklet.Play({&first}, 2);
  worklet.End(first);
  Worklet::Sender again{3, 0.25f, true, first.sent};
  worklet.Begin(again, "192.0.2.1");
  Worklet::Sender stray{1, 0.125f, true, first.sent};
  Worklet::Sender unknown{9, 0.125f, true, first.sent};
  const auto played = worklet.Play({&again, &stray, &unknown}, 2);
  EXPECT_EQ(FramesAt(played, 0.25f), played.size());
  EXPECT_EQ(worklet.player().gaps(), 0u);
}

TEST(BrowserPlayer, AFixedLatencyIsHeld) {
  PlaySettings fixed;
  fixed.followLink = false;
  fixed.latencyMs = 120;
  Worklet worklet(fixed);
  Worklet::Sender sender{1, 0.25f};
  worklet.Begin(sender, "192.0.2.1");
  const auto played = worklet.Play({&sender}, 1);
  EXPECT_NEAR(FirstSound(played), 0.120 - 0.010, 0.015) << "its target, less what the browser holds";
  EXPECT_DOUBLE_EQ(worklet.player().latencySeconds(), 0.120);
}

}  // namespace
