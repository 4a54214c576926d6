// What tavrin's polling thread hands to playback, without a sound server:
// a feed hands the player only audio, counts what is not, holds no more
// than its bound, and the feeds of senders that have gone are let go.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tavrin/common/stream_format.h"
#include "tavrin/playback/latency_policy.h"
#include "tavrin/playback/playback_feed.h"

namespace {

using Clock = PlaybackFeed::Clock;

std::vector<uint8_t> BytesOf(const std::vector<float>& samples) {
  std::vector<uint8_t> bytes(samples.size() * sizeof(float));
  memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<float> Held(PlaybackFeed& feed) {
  const auto lock = feed.Lock();
  return std::vector<float>(feed.samples().begin() + static_cast<long>(feed.first()),
                            feed.samples().end());
}

TEST(PlaybackFeedSamples, OnlyAudioReachesThePlayerAndTheRestIsCounted) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float sent, played;
    bool audio;
  } cases[] = {
      {"a sample within full scale", 0.5f, 0.5f, true},
      {"full scale itself", -1.0f, -1.0f, true},
      {"not a number", nan, 0.0f, false},
      {"infinite", inf, 0.0f, false},
      {"minus infinite", -inf, 0.0f, false},
      {"past full scale", 1000.0f, 1.0f, false},
      {"past full scale below", -3.5f, -1.0f, false},
  };
  for (const auto& each : cases) {
    PlaybackFeed feed("::1");
    const auto bytes = BytesOf({0.25f, each.sent, each.sent, 0.25f});
    // In a split that cuts a sample, as a socket may hand it over.
    feed.Hand(bytes.data(), 5, Clock::now());
    feed.Hand(bytes.data() + 5, bytes.size() - 5, Clock::now());
    EXPECT_EQ(Held(feed), (std::vector<float>{0.25f, each.played, each.played, 0.25f}))
        << each.name;
    EXPECT_EQ(feed.nonAudioSamples(), each.audio ? 0u : 2u) << each.name;
  }
}

TEST(PlaybackFeedSamples, HoldsNoMoreThanItsBoundWhichFollowsThePlayer) {
  PlaybackFeed feed("::1");
  const std::vector<uint8_t> aSecond(kStreamBytesPerSecond, 0);
  auto handSeconds = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) feed.Hand(aSecond.data(), aSecond.size(), Clock::now());
  };
  handSeconds(3);
  {
    const auto lock = feed.Lock();
    EXPECT_EQ(feed.HeldFrames(), PlaybackFeed::kMostHeldUnplayed) << "nothing plays it";
    EXPECT_EQ(feed.framesNotPlayed(), 3u * kStreamRate - PlaybackFeed::kMostHeldUnplayed);
    // The newest packet's middle frame has only what is still held ahead of it.
    EXPECT_NEAR(feed.LatestLatency(),
                (PlaybackFeed::kMostHeldUnplayed - 1 - (kPacketFrames - 1) / 2.0) / kStreamRate, 1e-9);
    feed.SetMostHeld(MostHeldWhilePlaying(2.0));
  }
  handSeconds(4);
  {
    const auto lock = feed.Lock();
    EXPECT_EQ(feed.HeldFrames(), MostHeldWhilePlaying(2.0)) << "played at a 2 s target";
    EXPECT_GT(MostHeldWhilePlaying(2.0), static_cast<size_t>(DropThreshold(2.0) * kStreamRate))
        << "the drop rule acts before the bound";
    feed.SetMostHeld(0);
  }
  handSeconds(1);
  const auto lock = feed.Lock();
  EXPECT_EQ(feed.HeldFrames(), PlaybackFeed::kMostHeldUnplayed) << "no longer played";
}

// A packet the network split (TCP's segments) is timed as the packet it is:
// by its middle frame, as the mean latency of its frames reads it, so that
// a start or a drop by the newest packet lands where the rate control holds.
TEST(PlaybackFeedTiming, TheNewestPacketIsTimedByItsMiddleHoweverItWasSplit) {
  const std::vector<std::vector<size_t>> splits = {{441}, {362, 79}, {181, 181, 79}, {440, 1}};
  const std::vector<uint8_t> packet(kPacketFrames * kFrameBytes, 0);
  const double rate = kStreamRate;
  const double middle = (kPacketFrames - 1) / 2.0 / rate;
  for (const auto& split : splits) {
    PlaybackFeed feed("::1");
    const Clock::time_point at = Clock::now();
    for (int packets = 0; packets < 2; ++packets) {
      size_t from = 0;
      for (const size_t frames : split) {
        feed.Hand(packet.data() + from * kFrameBytes, frames * kFrameBytes, at);
        from += frames;
      }
    }
    const auto lock = feed.Lock();
    double mean = 0;
    ASSERT_TRUE(feed.TakeArrivalLatency(&mean));
    EXPECT_NEAR(feed.LatestLatency(), kPacketFrames / rate + middle, 1e-9)
        << "the second packet, behind the first, split as " << split.size();
    EXPECT_NEAR(mean, (2 * kPacketFrames - 1) / 2.0 / rate, 1e-9) << "both packets' frames";
  }
}

TEST(PlaybackFeeds, ASenderThatHasGoneIsLetGoPlayedOutOrNotAndOneThatResumesIsKept) {
  PlaybackFeeds feeds([] {});
  const std::vector<uint8_t> audio(kStreamBytesPerSecond / 10, 0);
  const Clock::time_point start = Clock::now();
  const auto gone = feeds.Resume("192.0.2.1");
  gone->Hand(audio.data(), audio.size(), start);
  gone->End(start);
  const auto back = feeds.Resume("192.0.2.2");
  back->End(start);
  EXPECT_EQ(feeds.Resume("192.0.2.2"), back) << "the same feed goes on";
  const auto streaming = feeds.Resume("192.0.2.3");

  EXPECT_EQ(feeds.LetGoEndedBefore(start - std::chrono::seconds(1)), 0u) << "within the linger";
  EXPECT_EQ(feeds.LetGoEndedBefore(start + std::chrono::seconds(1)), 1u)
      << "the ended feed goes, with the audio nothing played";
  const auto kept = feeds.All();
  EXPECT_EQ(kept, (std::vector<std::shared_ptr<PlaybackFeed>>{back, streaming}));
  EXPECT_NE(feeds.Resume("192.0.2.1"), gone) << "a sender that comes back later starts afresh";
}

TEST(PlaybackFeeds, ASenderThatSentWhatIsNotAudioIsSaidOnceAndCountedAsItIsLetGo) {
  PlaybackFeeds feeds([] {});
  const auto feed = feeds.Resume("192.0.2.1");
  const auto noise = BytesOf({std::nanf(""), 2.0f, 0.5f, -0.5f});
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) feed->Hand(noise.data(), noise.size(), Clock::now());
  feed->End(Clock::now());
  feeds.LetGoEndedBefore(Clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tavrin: playback: [192.0.2.1]: sends samples that are not audio (not a number, "
            "infinite or past full scale); they play as silence or at full scale\n"
            "tavrin: playback: [192.0.2.1]: 6 samples that were not audio, played as silence or "
            "at full scale\n");
}

TEST(PlaybackFeeds, TellsThePlayerOnlyOfANewFeed) {
  int made = 0;
  PlaybackFeeds feeds([&] { ++made; });
  feeds.Resume("192.0.2.1");
  feeds.Resume("192.0.2.1");
  feeds.Resume("192.0.2.2");
  EXPECT_EQ(made, 2);
}

// A browser's tap of a sender's relay: whole frames from the first whole
// one after it was made, whatever the split of the bytes, the relay itself
// holding nothing; it ends with the relay, and goes when its player lets it go.
TEST(PlaybackFeedTaps, ATapGetsWholeFramesFromWhereItWasMadeAndEndsWithItsRelay) {
  PlaybackFeeds relays([] {}, true);
  const auto relay = relays.Resume("::1");
  std::vector<float> samples;
  for (int i = 0; i < 40; ++i) samples.push_back(static_cast<float>(i) / 64);
  const auto bytes = BytesOf(samples);
  // 13 bytes in: the tap is made within the second frame.
  relay->Hand(bytes.data(), 13, Clock::now());
  auto tap = relay->Tap();
  for (size_t at = 13; at < bytes.size(); at += 7) {
    relay->Hand(bytes.data() + at, std::min<size_t>(7, bytes.size() - at), Clock::now());
  }
  EXPECT_EQ(Held(*tap), std::vector<float>(samples.begin() + 4, samples.end()))
      << "from the third frame on, whole";
  EXPECT_TRUE(Held(*relay).empty()) << "a relay holds nothing of its own";

  relay->End(Clock::now());
  {
    const auto lock = tap->Lock();
    EXPECT_TRUE(tap->EndedSince(Clock::now()));
  }
  // A new connection of the sender starts the tap on a frame boundary again.
  relays.Resume("::1");
  relay->Hand(bytes.data(), 8, Clock::now());
  EXPECT_EQ(Held(*tap).size(), samples.size() - 4 + 2);

  const std::weak_ptr<PlaybackFeed> kept = tap;
  tap.reset();
  relay->Hand(bytes.data(), 8, Clock::now());
  EXPECT_TRUE(kept.expired()) << "a tap let go by its player is not held by its relay";
}

}  // namespace
