#include "tavrin/receiving/stream_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tavrin/common/stream_format.h"

namespace {

double SampleLevel(const uint8_t* bytes) {
  uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[i];
  float sample;
  memcpy(&sample, &bits, sizeof sample);
  return std::isfinite(sample) ? std::fabs(static_cast<double>(sample)) : 0.0;
}

}  // namespace

void StreamStats::Add(const uint8_t* bytes, size_t length,
                      std::chrono::steady_clock::time_point arrival) {
  if (length == 0) return;
  if (bytes_ == 0) first_ = arrival;
  last_ = arrival;
  bytes_ += length;
  // A sample split between two reads is put together first; the rest are
  // read where they lie.
  if (partialLength_ > 0) {
    const size_t taken = std::min(length, sizeof partialSample_ - partialLength_);
    memcpy(partialSample_ + partialLength_, bytes, taken);
    partialLength_ += taken;
    bytes += taken;
    length -= taken;
    if (partialLength_ < sizeof partialSample_) return;
    NotePeak(SampleLevel(partialSample_));
    partialLength_ = 0;
  }
  const size_t whole = length / sizeof partialSample_;
  for (size_t i = 0; i < whole; ++i) NotePeak(SampleLevel(bytes + i * sizeof partialSample_));
  partialLength_ = length - whole * sizeof partialSample_;
  memcpy(partialSample_, bytes + whole * sizeof partialSample_, partialLength_);
}

std::string StreamStats::Summary() const {
  const uint64_t frames = bytes_ / kFrameBytes;
  const double arrivalSeconds = std::chrono::duration<double>(last_ - first_).count();
  char rate[32] = "n/a";
  if (arrivalSeconds > 0.0) snprintf(rate, sizeof rate, "%.0f", static_cast<double>(frames) / arrivalSeconds);
  char level[32] = "-inf";
  if (peak_ > 0.0) snprintf(level, sizeof level, "%.1f", 20.0 * std::log10(peak_));
  char line[256];
  snprintf(line, sizeof line, "%llu bytes, %llu frames, %.3f s of audio, %s frames/s, peak %s dBFS",
           static_cast<unsigned long long>(bytes_), static_cast<unsigned long long>(frames),
           static_cast<double>(frames) / kStreamRate, rate, level);
  std::string summary = line;
  if (bytes_ % kFrameBytes != 0) {
    summary += ", " + std::to_string(bytes_ % kFrameBytes) + " bytes past the last whole frame";
  }
  return summary;
}
