// A connection's summary line is the same however its bytes were split
// across reads: a sample cut by a read counts whole once it is complete.
#include "tavrin/receiving/stream_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Samples(const std::vector<float>& samples) {
  std::vector<uint8_t> bytes(samples.size() * sizeof(float));
  memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::string SummaryInReadsOf(const std::vector<uint8_t>& bytes, size_t readSize) {
  StreamStats stats;
  const auto start = std::chrono::steady_clock::time_point{};
  for (size_t at = 0; at < bytes.size(); at += readSize) {
    const size_t length = std::min(readSize, bytes.size() - at);
    stats.Add(bytes.data() + at, length, start + std::chrono::milliseconds(at));
  }
  return stats.Summary();
}

TEST(StreamStats, ThePeakIsFoundWhereverTheReadsSplitTheSamples) {
  // The loudest sample, half scale, is the sixth; a NaN and an infinity
  // count as no level at all.
  std::vector<float> samples = {0.1f, -0.2f, 0.25f, 0.0f, NAN, -0.5f, INFINITY, 0.3f};
  samples.resize(2 * 100, 0.05f);
  const std::vector<uint8_t> bytes = Samples(samples);
  for (const size_t readSize : {1u, 3u, 4u, 5u, 7u, 8u, 13u, 800u}) {
    const std::string summary = SummaryInReadsOf(bytes, readSize);
    EXPECT_NE(summary.find("800 bytes, 100 frames, 0.002 s of audio, "), std::string::npos)
        << readSize << ": " << summary;
    EXPECT_NE(summary.find(", peak -6.0 dBFS"), std::string::npos) << readSize << ": " << summary;
  }
}

TEST(StreamStats, BytesPastTheLastWholeFrameAreSaid) {
  const std::vector<uint8_t> bytes = Samples({0.5f, 0.5f, 0.9f});
  const std::string summary = SummaryInReadsOf({bytes.begin(), bytes.end() - 1}, 3);
  EXPECT_NE(summary.find("11 bytes, 1 frames, "), std::string::npos) << summary;
  EXPECT_NE(summary.find(", peak -6.0 dBFS, 3 bytes past the last whole frame"), std::string::npos)
      << summary;
}

}  // namespace
