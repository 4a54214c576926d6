// The rules that keep a live stream at its latency target (playout.h): the
// playback rate, steered from the latency, and what is dropped after a burst.
//
// The latency is the time from a frame's arrival to its playing: what tavrin
// holds plus what the sound server still has to play. The sender's clock and
// the sink's differ (by 50 to 100 ppm between two machines), so a stream
// played as it comes drifts late or runs dry; the rate corrects it, bounded
// and changing smoothly, so that no frame is dropped or repeated for it.
#pragma once

#include <cstddef>
#include <vector>

// The rate correction: what is known of the clocks without the latency (the
// sender's clock against this machine's, measured from the arrivals, and
// the target coming down), fed forward, and what the filtered latency's
// distance from the target asks for, a proportional and an integral part
// (the integral ends up as what the feed-forward misses: the sink's clock
// against this machine's, say).
class RateControl {
 public:
  // At most 0.2% faster or slower, about 3.5 cents: below what anyone hears
  // as a change of pitch, and room for two machines' clocks (50 to 100 ppm
  // apart) as for a sender 1,000 ppm off played into a sink 450 ppm off.
  static constexpr double kMostCorrection = 0.002;
  // The correction changes by at most this much a second: smooth, and loose
  // enough not to fight the proportional part, which would make the loop
  // swing (at 500 ppm a second a 5 ms step did, for minutes).
  static constexpr double kMostChangePerSecond = 0.002;

  // A latency reading against the target, `elapsedSeconds` after the one
  // before, with `feedForward` as the correction known. Returns the rate to
  // play at: input frames per output frame, 1 + the correction.
  double Update(double latencySeconds, double targetSeconds, double elapsedSeconds,
                double feedForward = 0);
  // After a jump of the latency that is no drift (a gap, a drop): the filter
  // starts again from the next reading; the correction is kept, since the
  // clocks differ as they did.
  void Restart() { filterStarted_ = false; }

  double correction() const { return correction_; }
  double filteredLatency() const { return filtered_; }

 private:
  bool filterStarted_ = false;
  double filtered_ = 0;
  double integral_ = 0;
  double correction_ = 0;
};

// What a player's output (the sound server's stream) holds of a stream
// played at `targetSeconds`: half of it, at least 10 ms. The player's side
// holds the rest, which takes up the packets' arrival in steps.
double OutputShare(double targetSeconds);

// The least margin past a fixed target before a burst is dropped.
constexpr double kLeastDropMargin = 0.020;
// The least margin past a target that follows the link. When the link's
// delay falls (Wi-Fi's rate or queue changes), what is held lies that much
// past the target; the rate plays it away unheard instead of a drop, up to
// this much (25 s at the most correction).
constexpr double kFollowingDropMargin = 0.050;

// The latency past which a burst is dropped at once: the target and a margin
// of half of it, at least `leastMarginSeconds`.
double DropThreshold(double targetSeconds, double leastMarginSeconds = kLeastDropMargin);

// How many frames to drop now, of `heldFrames` held, at the latency
// `latencySeconds` with the target `targetSeconds`: all past the target,
// once the latency is past the threshold, but never so many that less than a
// packet's worth (10 ms) stays held: what lies past the target in the
// output itself is not tavrin's to drop, and a drop never empties a stream
// while audio keeps arriving.
size_t FramesToDrop(double latencySeconds, double targetSeconds, size_t heldFrames,
                    double leastMarginSeconds = kLeastDropMargin);

// What a feed holds at most while it plays at `targetSeconds`: the drop
// threshold's worth and half a second more, so that the drop rule, not the
// bound, decides what goes.
size_t MostHeldWhilePlaying(double targetSeconds);

// Drops up to `count` frames of the interleaved stereo samples from
// `first` on: silence first (runs of at least a millisecond of zero frames,
// the oldest first), then the oldest frames. Returns how many it dropped.
size_t DropFrames(std::vector<float>& samples, size_t first, size_t count);
