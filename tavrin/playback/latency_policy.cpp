#include "tavrin/playback/latency_policy.h"

#include <algorithm>
#include <cmath>

#include "tavrin/common/stream_format.h"

namespace {

// The latency is read every few milliseconds and jumps by a packet (10 ms)
// as each arrives: what steers the rate is its average over about a second.
constexpr double kFilterSeconds = 1.0;
// A millisecond off the target asks for 500 ppm, and the integral learns
// the clocks' difference within about 20 s (damped at 0.7).
constexpr double kProportional = 0.5;
constexpr double kIntegral = kProportional * kProportional / (4 * 0.7 * 0.7);

constexpr size_t kLeastSilentRun = kStreamRate / 1000;

bool SilentFrame(const std::vector<float>& samples, size_t frame) {
  return samples[2 * frame] == 0.0f && samples[2 * frame + 1] == 0.0f;
}

}  // namespace

double RateControl::Update(double latencySeconds, double elapsedSeconds) {
  if (!filterStarted_) {
    filtered_ = latencySeconds;
    filterStarted_ = true;
  } else {
    filtered_ += (latencySeconds - filtered_) * std::min(1.0, elapsedSeconds / kFilterSeconds);
  }
  const double error = filtered_ - target_;
  // The integral learns the clocks' difference also while the correction is
  // at its bound, but never past the bound, so that it does not wind up.
  integral_ = std::clamp(integral_ + kIntegral * error * elapsedSeconds, -kMostCorrection,
                         kMostCorrection);
  const double wanted =
      std::clamp(kProportional * error + integral_, -kMostCorrection, kMostCorrection);
  const double most = kMostChangePerSecond * elapsedSeconds;
  correction_ += std::clamp(wanted - correction_, -most, most);
  return 1 + correction_;
}

double DropThreshold(double targetSeconds) {
  return targetSeconds + std::max(targetSeconds / 2, 0.020);
}

size_t FramesToDrop(double latencySeconds, double targetSeconds, size_t heldFrames) {
  if (latencySeconds <= DropThreshold(targetSeconds) || heldFrames <= kPacketFrames) return 0;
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
