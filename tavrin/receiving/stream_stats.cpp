#include "tavrin/receiving/stream_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tavrin/common/stream_format.h"

namespace {

// A sample's magnitude as its bits, 0 for a NaN or an infinity: the bits of
// finite magnitudes order as the magnitudes do, so that the peak is found
// without a branch or a conversion per sample.
uint32_t MagnitudeBits(const uint8_t* bytes) {
  const uint32_t bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                        uint32_t{bytes[3]} << 24;
  const uint32_t magnitude = bits & 0x7fffffffu;
  return magnitude < 0x7f800000u ? magnitude : 0;  // all ones in the exponent: not finite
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
    peakBits_ = std::max(peakBits_, MagnitudeBits(partialSample_));
    partialLength_ = 0;
  }
  const size_t whole = length / sizeof partialSample_;
  uint32_t peak = peakBits_;
  for (size_t i = 0; i < whole; ++i) {
    peak = std::max(peak, MagnitudeBits(bytes + i * sizeof partialSample_));
  }
  peakBits_ = peak;
  partialLength_ = length - whole * sizeof partialSample_;
  memcpy(partialSample_, bytes + whole * sizeof partialSample_, partialLength_);
}

std::string StreamStats::Summary() const {
  const uint64_t frames = bytes_ / kFrameBytes;
  const double arrivalSeconds = std::chrono::duration<double>(last_ - first_).count();
  char rate[32] = "n/a";
  if (arrivalSeconds > 0.0) snprintf(rate, sizeof rate, "%.0f", static_cast<double>(frames) / arrivalSeconds);
  float peak;
  memcpy(&peak, &peakBits_, sizeof peak);
  char level[32] = "-inf";
  if (peak > 0.0f) snprintf(level, sizeof level, "%.1f", 20.0 * std::log10(peak));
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
