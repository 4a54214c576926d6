// One browser's listening, run in the page's audio worklet (built to
// WebAssembly with player_module.cpp; natively for the tests): the senders
// tavrin forwards to it, each through a playout of its own (playout.h: the
// same rules as the sound server's player, against the browser's own audio
// clock), mixed into what the worklet plays. It does no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/playback/play_settings.h"
#include "tavrin/playback/playback_feed.h"
#include "tavrin/playback/playout.h"

class BrowserPlayer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BrowserPlayer(PlaySettings settings) : settings_(std::move(settings)) {}

  // The browser holds `seconds` of what the worklet renders before its
  // device plays it: every target covers it.
  void OutputHolds(double seconds);
  // A sender's stream (tavrin's number for it) begins at `address`: a new
  // connection, or the first this browser hears of it; a sender heard
  // before plays on, in the same playout.
  void Begin(uint32_t sender, const std::string& address, Clock::time_point now);
  // Its bytes as tavrin forwards them, in any split.
  void Hand(uint32_t sender, const uint8_t* bytes, size_t length, Clock::time_point now);
  // Its stream ended: what is held plays out, and that is no gap.
  void End(uint32_t sender, Clock::time_point now);
  // Every stream ended (tavrin gone, or this browser's connection to it).
  void EndAll(Clock::time_point now);

  // Fills `frames` interleaved frames at `out`: every sender mixed.
  void Render(float* out, size_t frames, Clock::time_point now);

  // The latency target of those playing, the latest; 0 when none plays.
  double latencySeconds() const;
  // Times a sender's sound stopped while its stream went on.
  uint64_t gaps() const { return gaps_; }

 private:
  struct Source {
    std::shared_ptr<PlaybackFeed> feed;
    std::unique_ptr<Playout> playout;
    bool wasPlaying = false;
  };
  void LetGoEnded(Clock::time_point now);

  const PlaySettings settings_;
  PlaybackFeeds feeds_{[] {}};
  std::map<uint32_t, std::shared_ptr<PlaybackFeed>> bySender_;
  std::vector<Source> sources_;
  double outputSeconds_ = 0;
  uint64_t gaps_ = 0;
  Clock::time_point lastTidy_{};
  std::vector<float> scratch_;
};
