// What one connection delivered: bytes, whole frames, the frame rate at which
// they arrived, and the peak level of the samples read as 32-bit floats.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class StreamStats {
 public:
  void Add(const uint8_t* bytes, size_t length, std::chrono::steady_clock::time_point arrival);
  // "B bytes, F frames, S s of audio, R frames/s, peak P dBFS", with a note
  // when the stream did not end on a frame boundary.
  std::string Summary() const;
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
  uint32_t peakBits_ = 0;  // of the loudest finite sample's magnitude
  uint8_t partialSample_[4] = {};
  size_t partialLength_ = 0;
  std::chrono::steady_clock::time_point first_{};
  std::chrono::steady_clock::time_point last_{};
};
