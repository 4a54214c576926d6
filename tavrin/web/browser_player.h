// One browser's listening, with no I/O of its own: the senders it hears,
// each through a playout of its own (playout.h: the same rules as the sound
// server's player), mixed into the one stream the page's worklet plays.
// The browser's reports tell what its output holds and how fast it plays;
// after each, the player says what to send it. On the web thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/playback/output_clock.h"
#include "tavrin/playback/playback_feed.h"
#include "tavrin/playback/playout.h"
#include "tavrin/playback/pulse_player.h"

// What the page's worklet tells of itself, a few times a second.
struct BrowserReport {
  uint64_t played = 0;    // frames it has played, silence too
  uint64_t received = 0;  // frames it has been sent and has taken
  uint64_t queued = 0;    // frames it holds, not yet played
  double deviceSeconds = 0;  // what the browser holds past it, to the device
  uint64_t gaps = 0;  // times it ran dry while playing
};

// A report in the page's form,
// "r PLAYED RECEIVED QUEUED DEVICE_MICROSECONDS GAPS".
bool ParseBrowserReport(const std::string& text, BrowserReport* report);

class BrowserPlayer {
 public:
  using Clock = std::chrono::steady_clock;
  // The worklet reports at the end of a burst of the browser's render
  // quanta, at least 4 quanta (11.6 ms) apart: what is sent then must last
  // until the next report, and a few milliseconds more for the way there.
  static constexpr double kLeastShareSeconds = 0.015;

  explicit BrowserPlayer(PlaySettings settings) : settings_(std::move(settings)) {}

  // Of the stream, what the page's worklet is kept holding at the end of
  // each burst of the browser's.
  double shareSeconds() const { return shareSeconds_; }
  // Hears `address` only, or every sender for "".
  void Choose(const std::string& address) { chosen_ = address; }
  const std::string& chosen() const { return chosen_; }
  // The senders there are now, by their relays (tapped for the chosen).
  void Follow(const std::vector<std::shared_ptr<PlaybackFeed>>& relays);
  void Heard(const BrowserReport& report, Clock::time_point now);
  // The frames to send now, interleaved, into `out` (none when the browser
  // holds enough or has not reported yet).
  void Render(Clock::time_point now, std::vector<float>* out);
  // The senders there are, and the latency target of those heard, for the
  // page: {"senders":["ADDRESS",...],"latencyMs":N}.
  std::string Status() const;

 private:
  struct Source {
    std::weak_ptr<PlaybackFeed> relay;
    std::unique_ptr<Playout> playout;
  };
  bool Hears(const std::string& address) const;
  void FollowTheBrowser(bool ranDry, double queued, double now);

  const PlaySettings settings_;
  std::string chosen_;
  std::vector<std::shared_ptr<PlaybackFeed>> relays_;
  std::vector<std::string> senders_;
  std::vector<Source> sources_;
  OutputClock clock_;
  bool reported_ = false;
  uint64_t sent_ = 0;
  uint64_t held_ = 0;  // frames sent that the browser has not played
  double deviceSeconds_ = 0;
  uint64_t gaps_ = 0;
  bool sending_ = false;  // there was something to send at the last request
  double shareSeconds_ = kLeastShareSeconds;  // of the stream the worklet is kept holding
  double calmSince_ = -1;  // when it last ran dry, or its share last came down (s)
  double leastQueued_ = 0;  // since: the least it held at a report (s)
  std::vector<float> scratch_;
};
