// One sender's feed made ready for a player's output at the latency target:
// the target itself, fixed or following the link (latency_target.h, from
// the arrivals' lateness, arrival_clock.h), when playing starts, what is
// dropped, the rate it plays at (latency_policy.h), and the resampler that
// plays it at that rate. It does
// no I/O, so that any player (the sound server's, a browser's) plays by the
// same rules: the player asks for frames as its output needs them and says
// what its output still holds. On the player's thread only; it takes the
// feed's lock itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/playback/arrival_clock.h"
#include "tavrin/playback/drift_resampler.h"
#include "tavrin/playback/latency_policy.h"
#include "tavrin/playback/latency_target.h"
#include "tavrin/playback/playback_feed.h"

class Playout {
 public:
  using Clock = std::chrono::steady_clock;

  Playout(std::shared_ptr<PlaybackFeed> feed, LatencyTarget target);
  Playout(const Playout&) = delete;
  Playout& operator=(const Playout&) = delete;
  ~Playout();

  const std::shared_ptr<PlaybackFeed>& feed() const { return feed_; }
  // Sound plays: it has started, and has not run dry since.
  bool playing() const { return playing_; }
  double targetSeconds() const { return target_.seconds(); }
  // The player's output holds `seconds` of the stream as it plays.
  void OutputHolds(double seconds) { target_.OutputHolds(seconds); }
  // The target's news goes unsaid (a player that shows it itself).
  void Quiet() { quiet_ = true; }

  // What a player's output tells of itself as it asks for frames.
  struct Output {
    bool timed = false;  // false while it cannot tell yet:
    double seconds = 0;  // what it still has to play of this stream
    // Its clock against this machine's, as a fraction (+0.001 plays 1,000
    // ppm fast), as far as it has measured it; 0 if not.
    double clockOffset = 0;
  };

  // Fills `frames` interleaved frames at `out` for `output` at `now`: the
  // feed through the resampler, or silence while too little is held. Says on
  // standard error when a target that follows the link rises, at most once
  // every 10 s, and when it is back down at its floor.
  void Render(float* out, size_t frames, const Output& output, Clock::time_point now);

 private:
  size_t TakeTail(float* out, size_t frames);
  std::string FollowTheLink(Clock::time_point now);
  std::string TargetNews(bool atFloor, double now);
  void StartWhenDue(double outputSeconds, size_t frames, Clock::time_point now);
  void SkipUnheard(double seconds);
  void StartReadingAgain();
  void Play(float* out, size_t from, size_t frames, double outputOffset, Clock::time_point now);
  size_t Resample(float* into, size_t frames);
  void RunDry(float* out, size_t made, size_t frames);

  const std::shared_ptr<PlaybackFeed> feed_;
  LatencyTarget target_;
  ArrivalClock clock_;
  PlaybackFeed::Arrivals arrivals_;
  double newestLateness_ = 0;  // of the newest frame to arrive, s
  double worstWhileDry_ = 0;   // the latest arrival since it last ran dry, s
  bool backlogArrived_ = false;  // an outage's, since the last request
  bool unheard_ = true;  // the next start is a connection's first sound, none playing before
  bool quiet_ = false;
  bool raiseUnsaid_ = false;
  double heldBack_ = 0;  // the most since the last raise said, s
  double raiseSaidAt_ = -1e9;
  RateControl control_;
  DriftResampler resampler_;
  bool playing_ = false;
  double ratio_ = 1;  // input frames per output frame
  size_t lead_ = 0;   // frames of silence before playing starts
  Clock::time_point lastReading_;
  std::vector<float> tail_;  // of the sound that ran dry, for the next request
};
