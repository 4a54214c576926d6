// One sender's feed made ready for a player's output at the latency target:
// when playing starts, what is dropped, the rate it plays at
// (latency_policy.h), and the resampler that plays it at that rate. It does
// no I/O, so that any player (the sound server's, a browser's) plays by the
// same rules: the player asks for frames as its output needs them and says
// what its output still holds. On the player's thread only; it takes the
// feed's lock itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "tavrin/playback/latency_policy.h"
#include "tavrin/playback/playback_feed.h"

struct SpeexResamplerState_;

class Playout {
 public:
  using Clock = std::chrono::steady_clock;

  Playout(std::shared_ptr<PlaybackFeed> feed, double targetSeconds);
  Playout(const Playout&) = delete;
  Playout& operator=(const Playout&) = delete;
  ~Playout();

  // False when the resampler could not be made.
  bool ready() const { return resampler_ != nullptr; }
  const std::shared_ptr<PlaybackFeed>& feed() const { return feed_; }
  // Sound plays: it has started, and has not run dry since.
  bool playing() const { return playing_; }

  // Fills `frames` interleaved frames at `out` for an output that has
  // `outputSeconds` of this stream still to play (`outputTimed`: false
  // while it cannot tell yet), at `now`: the feed through the resampler, or
  // silence while too little is held.
  void Render(float* out, size_t frames, bool outputTimed, double outputSeconds,
              Clock::time_point now);

 private:
  size_t TakeTail(float* out, size_t frames);
  void StartWhenDue(double outputSeconds, size_t frames, Clock::time_point now);
  void StartReadingAgain();
  void Play(float* out, size_t from, size_t frames, Clock::time_point now);
  size_t Resample(float* into, size_t frames);
  void RunDry(float* out, size_t made, size_t frames);

  const std::shared_ptr<PlaybackFeed> feed_;
  const double target_;
  RateControl control_;
  SpeexResamplerState_* resampler_;
  bool playing_ = false;
  double ratio_ = 1;  // input frames per output frame
  size_t lead_ = 0;   // frames of silence before playing starts
  Clock::time_point lastReading_;
  std::vector<float> tail_;  // of the sound that ran dry, for the next request
};
