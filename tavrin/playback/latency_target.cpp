#include "tavrin/playback/latency_target.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "tavrin/playback/play_settings.h"

namespace {

// Above the lateness covered: the output asks for a few milliseconds at a
// time, ahead of playing them, and the latency is held on average while the
// lateness counts from the earliest arrivals.
constexpr double kMarginSeconds = 0.010;
// The target comes down only after this long without a raise ...
constexpr double kCalmSeconds = 15;
// ... and this fast at the most.
constexpr double kLoweringPerSecond = 0.001;
// ... to what this share of the arrivals of the calm seconds needed.
constexpr double kPercentile = 0.995;
constexpr size_t kSecondsKept = 15;
// The latest arrivals of each second kept: enough for the percentile of
// 15 s of arrivals up to 300 a second (three segments for each packet).
constexpr size_t kKeptPerSecond = 32;

}  // namespace

LatencyTarget::LatencyTarget(double seconds, double floorSeconds, double outputSeconds,
                             bool following)
    : seconds_(seconds),
      floor_(floorSeconds),
      output_(outputSeconds),
      following_(following),
      recent_(following ? kSecondsKept : 0) {}

LatencyTarget LatencyTarget::Fixed(double seconds) { return {seconds, seconds, 0, false}; }

LatencyTarget LatencyTarget::Following(double floorSeconds, double outputSeconds) {
  // An output that holds more than the floor leaves covers starts above it.
  const double least = std::clamp(outputSeconds + kMarginSeconds, floorSeconds, kCeilingSeconds);
  return {least, floorSeconds, outputSeconds, true};
}

void LatencyTarget::OutputHolds(double seconds) {
  if (!following_) return;
  output_ = seconds;
  seconds_ = std::max(seconds_, Covering(covered_));
}

// The target that covers arrivals `lateness` late: what the output holds,
// the lateness and the margin, within the floor and the ceiling.
double LatencyTarget::Covering(double lateness) const {
  return std::clamp(output_ + lateness + kMarginSeconds, floor_, kCeilingSeconds);
}

bool LatencyTarget::Arrived(double lateness, double now) {
  if (!following_) return false;
  if (Covering(lateness) >= kCeilingSeconds) catchingUp_ = true;
  if (catchingUp_) catchingUp_ = lateness > covered_;
  if (catchingUp_) return false;
  Count(lateness, now);
  if (lateness <= covered_) return false;
  covered_ = lateness;
  lastRaise_ = now;
  const double before = seconds_;
  seconds_ = Covering(covered_);
  return seconds_ > before;
}

bool LatencyTarget::Advance(double now) {
  const double elapsed = lastAdvance_ < 0 ? 0 : std::max(0.0, now - lastAdvance_);
  lastAdvance_ = now;
  lowering_ = 0;
  if (!following_ || now - lastRaise_ < kCalmSeconds || elapsed == 0) return false;
  const double needed = RecentPercentile();
  if (covered_ <= needed) return false;
  covered_ = std::max(needed, covered_ - kLoweringPerSecond * elapsed);
  const double before = seconds_;
  seconds_ = Covering(covered_);
  lowering_ = (before - seconds_) / elapsed;
  return before > floor_ && seconds_ <= floor_;
}

void LatencyTarget::Count(double lateness, double now) {
  const auto index = static_cast<long>(std::floor(now));
  Second& second = recent_[static_cast<size_t>(index) % kSecondsKept];
  if (second.index != index) second = Second{index, 0, {}};
  ++second.count;
  const auto later = std::greater<float>();
  if (second.latest.size() < kKeptPerSecond) {
    second.latest.push_back(static_cast<float>(lateness));
    std::push_heap(second.latest.begin(), second.latest.end(), later);
  } else if (lateness > second.latest.front()) {
    std::pop_heap(second.latest.begin(), second.latest.end(), later);
    second.latest.back() = static_cast<float>(lateness);
    std::push_heap(second.latest.begin(), second.latest.end(), later);
  }
}

// The lateness that all but the latest 0.5% of the arrivals of the last
// seconds kept stayed within; worked out once a second.
double LatencyTarget::RecentPercentile() {
  const long newest = lastAdvance_ < 0 ? 0 : static_cast<long>(std::floor(lastAdvance_));
  if (newest == percentileSecond_) return percentile_;
  percentileSecond_ = newest;
  size_t count = 0;
  std::vector<float> latest;
  for (const Second& second : recent_) {
    if (second.index < 0 || newest - second.index >= static_cast<long>(kSecondsKept)) continue;
    count += second.count;
    latest.insert(latest.end(), second.latest.begin(), second.latest.end());
  }
  const auto beyond = static_cast<size_t>(std::floor(count * (1 - kPercentile)));
  percentile_ = 0;
  if (latest.size() <= beyond) return percentile_;
  std::nth_element(latest.begin(), latest.begin() + static_cast<long>(beyond), latest.end(),
                   std::greater<float>());
  percentile_ = latest[beyond];
  return percentile_;
}

LatencyTarget TargetOf(const PlaySettings& settings, double outputSeconds) {
  const double seconds = settings.latencyMs / 1000.0;
  return settings.followLink ? LatencyTarget::Following(seconds, outputSeconds)
                             : LatencyTarget::Fixed(seconds);
}
