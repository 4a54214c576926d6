// The latency a sender's stream is held at: fixed, or following the link.
//
// Following the link, the target covers how late the link has made sound
// arrive (arrival_clock.h), above what the player's output holds and a
// margin, from a floor up to a ceiling:
// - it rises at once when an arrival is later than the target covers, so
//   that the gap such a stall makes is the last of its size;
// - once the link has been calm for a while it comes down slowly, to what
//   the latest arrivals need (their 99.5th percentile), at most a
//   millisecond a second, which the resampler plays away unheard;
// - an arrival later than the ceiling covers is an outage, not the link's
//   jitter: it leaves the target as it was, and so does the catch-up after
//   it, until sound arrives within what the target covers again.
#pragma once

#include <cstddef>
#include <vector>

class LatencyTarget {
 public:
  // The ceiling of a target that follows the link.
  static constexpr double kCeilingSeconds = 1.0;

  // Always `seconds`.
  static LatencyTarget Fixed(double seconds);
  // From `floorSeconds` up, for a player whose output holds
  // `outputSeconds` of the stream.
  static LatencyTarget Following(double floorSeconds, double outputSeconds);

  double seconds() const { return seconds_; }
  // The most it can be.
  double most() const { return following_ ? kCeilingSeconds : seconds_; }
  bool following() const { return following_; }
  // How fast it is coming down now, in seconds a second.
  double lowering() const { return lowering_; }
  // The link is catching up after an outage: what arrives now is the
  // backlog, later than the target covers.
  bool catchingUp() const { return catchingUp_; }

  // The output now holds `seconds` of the stream (a browser's, once it
  // says): a target that follows the link covers it from now on.
  void OutputHolds(double seconds);

  // Sound arrived `lateness` seconds late at `now` (s). Returns whether the
  // target rose for it.
  bool Arrived(double lateness, double now);
  // Time passed until `now`: the target comes down if the link has been
  // calm long enough. Returns whether it has just reached the floor.
  bool Advance(double now);

 private:
  LatencyTarget(double seconds, double floorSeconds, double outputSeconds, bool following);
  double Covering(double lateness) const;
  void Count(double lateness, double now);
  double RecentPercentile();

  // The latest arrivals of one second: how many, and the latest of them.
  struct Second {
    long index = -1;
    size_t count = 0;
    std::vector<float> latest;  // a min-heap of at most kKeptPerSecond
  };

  double seconds_;
  const double floor_;
  double output_;
  const bool following_;
  double covered_ = 0;  // the lateness the target covers
  bool catchingUp_ = false;  // after an outage
  double lastRaise_ = 0;
  double lastAdvance_ = -1;
  double lowering_ = 0;
  std::vector<Second> recent_;
  long percentileSecond_ = -1;
  double percentile_ = 0;
};
