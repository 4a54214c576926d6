#include "capture/stream_clock.h"

#include <algorithm>

StreamClock::StreamClock(uint32_t framesPerSecond, int64_t quietMargin, uint32_t mostSilentFrames)
    : framesPerSecond_(framesPerSecond),
      quietMargin_(quietMargin),
      marginFrames_(quietMargin * framesPerSecond / kHundredNsPerSecond),
      mostSilentFrames_(mostSilentFrames),
      coverableFrames_(marginFrames_) {}

StreamClock::Placement StreamClock::Place(int64_t stamp, uint32_t frames) {
  Placement placement;
  if (started_) {
    const bool afterSilence = silentFramesSince_ > 0;
    const int64_t offset = FramesIn(stamp - Reached());
    if (offset > (afterSilence ? 0 : marginFrames_)) {
      placement.silentFramesBefore = Limited(offset);
    } else if (afterSilence && offset < 0) {
      placement.framesSkipped = static_cast<uint32_t>(
          std::min({-offset, coverableFrames_, static_cast<int64_t>(frames)}));
      coverableFrames_ -= placement.framesSkipped;
      // Wholly under the silence: the stream stays where the silence got it.
      if (placement.framesSkipped == frames) return placement;
    }
  }
  started_ = true;
  anchor_ = stamp + DurationOf(frames);
  silentFramesSince_ = 0;
  coverableFrames_ = marginFrames_;
  return placement;
}

void StreamClock::FollowOn(uint32_t frames) {
  if (!started_) return;
  anchor_ += DurationOf(silentFramesSince_ + frames);
  silentFramesSince_ = 0;
}

uint32_t StreamClock::SilenceDue(int64_t now) {
  if (!started_) return 0;
  const int64_t due = FramesIn(now - quietMargin_ - anchor_) - silentFramesSince_;
  if (due <= 0) return 0;
  silentFramesSince_ += due;
  return Limited(due);
}

// Whole frames, rounded to the nearest: a stamp a fraction of a frame off is
// where it should be. Whole seconds apart, so that a stamp far off (a
// counter that has run for months, a driver's wrong stamp) cannot overflow.
int64_t StreamClock::FramesIn(int64_t duration) const {
  const int64_t scaled = duration % kHundredNsPerSecond * framesPerSecond_;
  const int64_t half = kHundredNsPerSecond / 2;
  return duration / kHundredNsPerSecond * framesPerSecond_ +
         (scaled >= 0 ? scaled + half : scaled - half) / kHundredNsPerSecond;
}

int64_t StreamClock::Reached() const { return anchor_ + DurationOf(silentFramesSince_); }

int64_t StreamClock::DurationOf(int64_t frames) const {
  return frames / framesPerSecond_ * kHundredNsPerSecond +
         frames % framesPerSecond_ * kHundredNsPerSecond / framesPerSecond_;
}

uint32_t StreamClock::Limited(int64_t silentFrames) const {
  return static_cast<uint32_t>(std::min<int64_t>(silentFrames, mostSilentFrames_));
}
