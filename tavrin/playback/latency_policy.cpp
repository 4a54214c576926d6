#include "tavrin/playback/latency_policy.h"

#include <algorithm>
#include <cmath>

#include "tavrin/common/stream_format.h"

namespace {

// The latency is read every few milliseconds and jumps by a packet (10 ms)
// as each arrives: what steers the rate is its average over about a second.
constexpr double kFilterSeconds = 1.0;
// A millisecond off the target asks for 500 ppm, and the integral learns
// what the feed-forward misses within about 15 s (critically damped).
constexpr double kProportional = 0.5;
constexpr double kIntegral = kProportional * kProportional / 4;
// The largest error the integral learns from.
constexpr double kIntegratedError = 0.002;

constexpr size_t kLeastSilentRun = kStreamRate / 1000;

bool SilentFrame(const std::vector<float>& samples, size_t frame) {
  return samples[2 * frame] == 0.0f && samples[2 * frame + 1] == 0.0f;
}

}  // namespace

double RateControl::Update(double latencySeconds, double targetSeconds, double elapsedSeconds,
                           double feedForward) {
  if (!filterStarted_) {
    filtered_ = latencySeconds;
    filterStarted_ = true;
  } else {
    filtered_ += (latencySeconds - filtered_) * std::min(1.0, elapsedSeconds / kFilterSeconds);
  }
  const double error = filtered_ - targetSeconds;
  // The integral learns what the feed-forward misses of the clocks, which
  // keeps the latency within a few milliseconds of the target. A larger
  // error is a jump the proportional part plays away (what piled up as a
  // stall caught up); learnt, it would carry the latency as far past the
  // target the other way. Never past the bound, so that it does not wind up.
  if (std::fabs(error) <= kIntegratedError) {
    integral_ = std::clamp(integral_ + kIntegral * error * elapsedSeconds, -kMostCorrection,
                           kMostCorrection);
  }
  const double wanted = std::clamp(feedForward + kProportional * error + integral_,
                                  -kMostCorrection, kMostCorrection);
  const double most = kMostChangePerSecond * elapsedSeconds;
  correction_ += std::clamp(wanted - correction_, -most, most);
  return 1 + correction_;
}

double OutputShare(double targetSeconds) { return std::max(0.010, targetSeconds / 2); }

double DropThreshold(double targetSeconds, double leastMarginSeconds) {
  return targetSeconds + std::max(targetSeconds / 2, leastMarginSeconds);
}

size_t FramesToDrop(double latencySeconds, double targetSeconds, size_t heldFrames,
                    double leastMarginSeconds) {
  if (latencySeconds <= DropThreshold(targetSeconds, leastMarginSeconds) ||
      heldFrames <= kPacketFrames) {
    return 0;
  }
  const auto pastTarget = static_cast<size_t>((latencySeconds - targetSeconds) * kStreamRate);
  return std::min(pastTarget, heldFrames - kPacketFrames);
}

size_t MostHeldWhilePlaying(double targetSeconds) {
  return static_cast<size_t>((DropThreshold(targetSeconds) + 0.5) * kStreamRate);
}

size_t DropFrames(std::vector<float>& samples, size_t first, size_t count) {
  const size_t frames = (samples.size() - first) / 2;
  const size_t base = first / 2;
  std::vector<bool> dropped(frames, false);
  size_t dropping = 0;
  // Silence first: whole runs of it, from the oldest, as far as needed.
  for (size_t at = 0; at < frames && dropping < count;) {
    size_t end = at;
    while (end < frames && SilentFrame(samples, base + end)) ++end;
    if (end - at >= kLeastSilentRun) {
      for (size_t frame = at; frame < end && dropping < count; ++frame, ++dropping) {
        dropped[frame] = true;
      }
    }
    at = end == at ? at + 1 : end;
  }
  // Then the oldest sound.
  for (size_t frame = 0; frame < frames && dropping < count; ++frame) {
    if (!dropped[frame]) {
      dropped[frame] = true;
      ++dropping;
    }
  }
  size_t kept = first;
  for (size_t frame = 0; frame < frames; ++frame) {
    if (dropped[frame]) continue;
    samples[kept++] = samples[2 * (base + frame)];
    samples[kept++] = samples[2 * (base + frame) + 1];
  }
  samples.resize(kept);
  return dropping;
}
