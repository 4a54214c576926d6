#include "orlune/capture/stream_clock.h"

#include <algorithm>

namespace {

// A quiet start is filled in at most this part of a second a pass: with
// passes every 10 ms, five times the stream's rate.
constexpr int64_t kCatchUpDivisor = 20;

}  // namespace

StreamClock::StreamClock(int64_t captureStart, uint32_t framesPerSecond, const Margins& margins,
                         uint32_t mostSilentFrames)
    : framesPerSecond_(framesPerSecond),
      margins_(margins),
      mostSilentFrames_(mostSilentFrames),
      lastDelivery_(captureStart) {}

uint32_t StreamClock::Place(int64_t now, uint32_t frames, std::optional<int64_t> stamp,
                            bool afterLoss) {
  uint32_t silentFrames = 0;
  if (!started_) {
    if (!stamp || !PlausibleStart(now, frames, *stamp)) {
      deliveredUntimed_ = true;
      lastDelivery_ = now;
      return 0;
    }
    StartAt(*stamp);
  } else if ((filledSinceDelivery_ || afterLoss) && stamp) {
    // Compared, never subtracted, before the stamp is known to be in range.
    const int64_t reached = Reached();
    if (*stamp >= reached && *stamp <= now + margins_.stampSlack) {
      silentFrames = Limited(FramesIn(*stamp - reached));
      origin_ = *stamp;
      framesSinceOrigin_ = 0;
    }
  }
  framesSinceOrigin_ += frames;
  lastDelivery_ = now;
  filledSinceDelivery_ = false;
  catchingUp_ = false;
  return silentFrames;
}

uint32_t StreamClock::SilenceDue(int64_t now) {
  if (now - lastDelivery_ <= (started_ ? margins_.quiet : margins_.firstDelivery)) return 0;
  if (!started_) {
    if (deliveredUntimed_) return 0;
    StartAt(lastDelivery_);
    catchingUp_ = true;
  }
  const int64_t due = FramesIn(now - margins_.quiet - Reached());
  if (due <= 0) return 0;
  filledSinceDelivery_ = true;
  if (catchingUp_) {
    const int64_t step = std::min(due, framesPerSecond_ / kCatchUpDivisor);
    catchingUp_ = step < due;
    framesSinceOrigin_ += step;
    return static_cast<uint32_t>(step);
  }
  // Time that a stalled thread missed is skipped past what one pass fills in.
  framesSinceOrigin_ += due;
  return Limited(due);
}

void StreamClock::StartAt(int64_t time) {
  started_ = true;
  origin_ = time;
  framesSinceOrigin_ = 0;
}

// A first packet recorded within what the engine's buffer could have kept,
// and not after the pass that took it.
bool StreamClock::PlausibleStart(int64_t now, uint32_t frames, int64_t stamp) const {
  return stamp <= now + margins_.stampSlack &&
         stamp >= now - margins_.quiet - margins_.stampSlack - DurationOf(frames);
}

int64_t StreamClock::Reached() const { return origin_ + DurationOf(framesSinceOrigin_); }

// Whole frames, rounded to the nearest: a stamp a fraction of a frame off is
// where it should be. Whole seconds apart, so that a long duration cannot
// overflow.
int64_t StreamClock::FramesIn(int64_t duration) const {
  const int64_t scaled = duration % kHundredNsPerSecond * framesPerSecond_;
  const int64_t half = kHundredNsPerSecond / 2;
  return duration / kHundredNsPerSecond * framesPerSecond_ +
         (scaled >= 0 ? scaled + half : scaled - half) / kHundredNsPerSecond;
}

int64_t StreamClock::DurationOf(int64_t frames) const {
  return frames / framesPerSecond_ * kHundredNsPerSecond +
         frames % framesPerSecond_ * kHundredNsPerSecond / framesPerSecond_;
}

uint32_t StreamClock::Limited(int64_t silentFrames) const {
  return static_cast<uint32_t>(std::min<int64_t>(silentFrames, mostSilentFrames_));
}
