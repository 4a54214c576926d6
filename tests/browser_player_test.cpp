// A browser's player without a browser: what the page's reports say, and how
// much is sent for each, so that the page's worklet holds its share and no
// more, whatever comes late or never.
#include <gtest/gtest.h>

#include <cstring>

#include "tavrin/common/stream_format.h"
#include "tavrin/web/browser_player.h"

namespace {

using Clock = BrowserPlayer::Clock;

TEST(BrowserReports, OnlyTheWholeFormIsTaken) {
  struct Case {
    const char* text;
    bool taken;
    BrowserReport report;
  } cases[] = {
      {"r 44100 1323 441 23000 2", true, {44100, 1323, 441, 0.023, 2}},
      {"r 0 0 0 0 0", true, {0, 0, 0, 0, 0}},
      {"r 1 2 3 5000000 0", true, {1, 2, 3, 1.0, 0}},  // a browser's own hold is believed up to 1 s
      {"r 1 2 3 4", false, {}},
      {"r 1 2 3 4 5 6", false, {}},
      {"r -1 2 3 4 5", false, {}},
      {"r 1 2 3 4 5x", false, {}},
      {"r  1 2 3 4 5", false, {}},
      {"x 1 2 3 4 5", false, {}},
      {"r 99999999999999999999999 2 3 4 5", false, {}},
      {"", false, {}},
  };
  for (const auto& each : cases) {
    BrowserReport report;
    EXPECT_EQ(ParseBrowserReport(each.text, &report), each.taken) << each.text;
    if (!each.taken) continue;
    EXPECT_EQ(report.played, each.report.played) << each.text;
    EXPECT_EQ(report.received, each.report.received) << each.text;
    EXPECT_EQ(report.queued, each.report.queued) << each.text;
    EXPECT_DOUBLE_EQ(report.deviceSeconds, each.report.deviceSeconds) << each.text;
    EXPECT_EQ(report.gaps, each.report.gaps) << each.text;
  }
}

// A second of a tone handed to a sender's relay.
void Hand(PlaybackFeed& relay, Clock::time_point at) {
  std::vector<float> samples(2 * kStreamRate, 0.25f);
  relay.Hand(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(float), at);
}

TEST(BrowserPlayer, SendsWhatKeepsTheBrowsersShareAndNoMore) {
  PlaybackFeeds relays([] {}, true);
  const auto relay = relays.Resume("192.0.2.1");
  BrowserPlayer player{PlaySettings()};
  std::vector<float> sent;
  const Clock::time_point start = Clock::now();
  player.Follow(relays.All());
  Hand(*relay, start);
  player.Render(start, &sent);
  EXPECT_TRUE(sent.empty()) << "nothing before the browser has said what it holds";

  player.Heard({0, 0, 0, 0.020, 0}, start);
  Hand(*relay, start);
  player.Render(start, &sent);
  const size_t share = sent.size() / kStreamChannels;
  EXPECT_GE(share, static_cast<size_t>(BrowserPlayer::kLeastShareSeconds * kStreamRate) - 1)
      << "its share: more than its callbacks take at once";
  EXPECT_LT(share, kStreamRate / 10) << "and little enough to stay near the target";
  player.Render(start, &sent);
  EXPECT_TRUE(sent.empty()) << "what is on its way counts: nothing more until it says";

  // It took all that was sent and has played half: half is sent again.
  player.Heard({share / 2, share, share - share / 2, 0.020, 0}, start);
  player.Render(start, &sent);
  EXPECT_NEAR(static_cast<double>(sent.size() / kStreamChannels), share / 2.0, 2);
  // A browser that says it took more than it was sent is not believed.
  player.Heard({share, 1u << 30, 0, 0.020, 0}, start);
  player.Render(start, &sent);
  EXPECT_EQ(sent.size() / kStreamChannels, share);
  // It ran dry: from now on it is kept holding more.
  player.Heard({2 * share, 1u << 30, 0, 0.020, 1}, start);
  player.Render(start, &sent);
  EXPECT_GT(sent.size() / kStreamChannels, share);
}

TEST(BrowserPlayer, HearsTheChosenSenderAndSaysWhoThereIs) {
  PlaybackFeeds relays([] {}, true);
  relays.Resume("192.0.2.1");
  relays.Resume("192.0.2.2");
  BrowserPlayer player{PlaySettings()};
  player.Heard({0, 0, 0, 0.020, 0}, Clock::now());
  player.Follow(relays.All());
  const std::string status = player.Status();
  EXPECT_NE(status.find("\"senders\":[\"192.0.2.1\",\"192.0.2.2\"]"), std::string::npos) << status;
  EXPECT_NE(status.find("\"latencyMs\":"), std::string::npos) << status;
  // Nothing chosen that sends: running dry then is no sign of a short share.
  player.Choose("192.0.2.9");
  player.Follow(relays.All());
  std::vector<float> sent;
  player.Render(Clock::now(), &sent);
  player.Heard({0, 0, 0, 0.020, 1}, Clock::now());
  player.Choose("");
  player.Follow(relays.All());
  player.Render(Clock::now(), &sent);
  EXPECT_EQ(sent.size() / kStreamChannels,
            static_cast<size_t>(BrowserPlayer::kLeastShareSeconds * kStreamRate));
  player.Choose("192.0.2.2");
  player.Follow(relays.All());
  EXPECT_EQ(player.chosen(), "192.0.2.2");
  EXPECT_EQ(player.Status(), status) << "every sender is still shown";
}

}  // namespace
