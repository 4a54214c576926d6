#include "tavrin/playback/output_clock.h"

#include <cmath>

#include "tavrin/common/stream_format.h"
#include "tavrin/playback/line_fit.h"

namespace {

constexpr double kBucketSeconds = 0.1;
constexpr double kSpanSeconds = 10;
constexpr double kLeastSpanSeconds = 5;
// Far off, it is no clock but a jump (a stream that ran dry, say).
constexpr double kMostOffset = 0.002;

// How late a reading came, but for a constant: the later, the larger.
double Delay(double at, double frames) { return at - frames / kStreamRate; }

}  // namespace

void OutputClock::Note(double atSeconds, double frames) {
  if (!readings_.empty() &&
      (atSeconds < readings_.back().at || frames < readings_.back().frames)) {
    return Restart();
  }
  const auto bucket = static_cast<long>(std::floor(atSeconds / kBucketSeconds));
  if (!readings_.empty() && readings_.back().bucket == bucket) {
    Reading& kept = readings_.back();
    if (Delay(atSeconds, frames) < Delay(kept.at, kept.frames)) kept = {bucket, atSeconds, frames};
    return;
  }
  readings_.push_back({bucket, atSeconds, frames});
  while (atSeconds - readings_.front().at > kSpanSeconds) readings_.pop_front();
  Measure();
}

// The least-squares slope of frames against time.
void OutputClock::Measure() {
  const Reading& first = readings_.front();
  if (readings_.back().at - first.at < kLeastSpanSeconds) return;
  LineFit fit(first.at, first.frames);
  for (const Reading& reading : readings_) fit.Add(reading.at, reading.frames);
  const double rate = fit.slope() / kStreamRate - 1;
  if (std::fabs(rate) > kMostOffset) return Restart();
  offset_ = rate;
}

void OutputClock::Restart() {
  readings_.clear();
  offset_ = 0;
}
