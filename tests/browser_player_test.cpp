// A browser's player without a browser: what the page's reports say, and how
// much is sent for each, so that the page's worklet holds its share and no
// more, whatever comes late or never.
#include <gtest/gtest.h>

#include <algorithm>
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

// A browser that reports every 10 ms that it has taken all it was sent and
// played on, holding `queuedMs` at the end of each burst.
class ReportingBrowser {
 public:
  ReportingBrowser() : relay_(relays_.Resume("192.0.2.1")), at_(Clock::now()) {
    player_.Follow(relays_.All());
    Report(0);
  }
  void ReportFor(double seconds, double queuedMs) {
    for (double passed = 0; passed < seconds; passed += 0.010) Report(queuedMs);
  }
  void RunDry() {
    ++gaps_;
    Report(0);
  }
  double ShareMs() const { return player_.shareSeconds() * 1000; }

 private:
  void Report(double queuedMs) {
    at_ += std::chrono::milliseconds(10);
    played_ += kStreamRate / 100;
    if (played_ % kStreamRate == 0) Hand(*relay_, at_);
    const auto queued = static_cast<uint64_t>(queuedMs * kStreamRate / 1000);
    player_.Heard({played_, received_, queued, 0.020, gaps_}, at_);
    player_.Render(at_, &sent_);
    received_ += sent_.size() / kStreamChannels;
  }

  PlaybackFeeds relays_{[] {}, true};
  std::shared_ptr<PlaybackFeed> relay_;
  BrowserPlayer player_{PlaySettings()};
  Clock::time_point at_;
  uint64_t played_ = 0;
  uint64_t received_ = 0;
  uint64_t gaps_ = 0;
  std::vector<float> sent_;
};

// A share grown by running dry comes back down by what the browser has not
// needed of it for a minute, keeping 5 ms of it, and no further than its
// least; running dry again starts the minute over.
TEST(BrowserPlayer, AShareTheBrowserHasNotNeededComesBackDown) {
  constexpr double kLeastMs = BrowserPlayer::kLeastShareSeconds * 1000;
  constexpr double kStepMs = 5;
  struct Case {
    const char* what;
    int ranDry;       // times, each a step more
    double queuedMs;  // what it holds at a burst's end
    double shareAfterMs;
  } cases[] = {
      {"12 ms held: a step back", 4, 12, kLeastMs + 3 * kStepMs},
      {"8 ms held: all of it needed", 4, 8, kLeastMs + 4 * kStepMs},
      {"much held: down to the least", 2, 40, kLeastMs},
  };
  for (const Case& each : cases) {
    ReportingBrowser browser;
    for (int gap = 0; gap < each.ranDry; ++gap) browser.RunDry();
    browser.ReportFor(59, each.queuedMs);
    EXPECT_NEAR(browser.ShareMs(), kLeastMs + each.ranDry * kStepMs, 0.1)
        << each.what << ": not within the minute";
    browser.ReportFor(2, each.queuedMs);
    EXPECT_NEAR(browser.ShareMs(), each.shareAfterMs, 0.1) << each.what;
  }
  // Catching up after it ran dry, it held little: no sign of its need.
  ReportingBrowser caughtUp;
  caughtUp.RunDry();
  caughtUp.ReportFor(2, 1);
  caughtUp.ReportFor(60, 12);
  EXPECT_NEAR(caughtUp.ShareMs(), kLeastMs, 0.1) << "what it held after catching up counts";

  ReportingBrowser browser;
  browser.RunDry();
  browser.ReportFor(40, 12);
  browser.RunDry();
  browser.ReportFor(40, 12);
  EXPECT_NEAR(browser.ShareMs(), kLeastMs + 2 * kStepMs, 0.1)
      << "running dry again, the minute starts again";
  browser.ReportFor(25, 12);
  EXPECT_NEAR(browser.ShareMs(), kLeastMs + kStepMs, 0.1);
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
