// The counting pattern the tests stream: 32-bit little-endian words counting
// up from some start, two to a frame. What a test sends it makes here, and
// what a receiver got it reads here. Header-only, for the Windows tests too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// `bytes` bytes of the pattern starting at word `firstWord`.
inline std::vector<uint8_t> CountingBytes(uint32_t firstWord, size_t bytes) {
  std::vector<uint8_t> result(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    const uint32_t word = firstWord + static_cast<uint32_t>(i / 4);
    result[i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
  }
  return result;
}

// Word `index` (not byte) of a stream.
inline uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t index) {
  const uint8_t* word = &bytes[index * 4];
  return word[0] | word[1] << 8 | word[2] << 16 | static_cast<uint32_t>(word[3]) << 24;
}

// Where a counting stream breaks: positions i with word[i] != word[i - 1] + 1.
inline std::vector<size_t> Breaks(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> breaks;
  for (size_t i = 1; i < bytes.size() / 4; ++i) {
    if (WordAt(bytes, i) != WordAt(bytes, i - 1) + 1) breaks.push_back(i);
  }
  return breaks;
}

// Byte n of the stream is byte n mod 8 of a frame: word i of the stream has
// the parity of i (the low byte tells even a word put together from two frames).
inline bool FrameAligned(const std::vector<uint8_t>& bytes) {
  if (bytes.size() % 8 != 0) return false;
  for (size_t i = 0; i < bytes.size() / 4; ++i) {
    if (WordAt(bytes, i) % 2 != i % 2) return false;
  }
  return true;
}

// "" when `bytes` is one unbroken run of the pattern from a frame's start;
// otherwise what is wrong with it.
inline std::string CheckCountingStream(const std::vector<uint8_t>& bytes) {
  if (bytes.size() % 4 != 0) return "the stream is not whole words";
  if (bytes.empty()) return "";
  if (WordAt(bytes, 0) % 2 != 0) return "the stream does not begin at a frame";
  const std::vector<size_t> breaks = Breaks(bytes);
  if (breaks.empty()) return "";
  const size_t i = breaks.front();
  return "word " + std::to_string(i) + " is " + std::to_string(WordAt(bytes, i)) + " after " +
         std::to_string(WordAt(bytes, i - 1));
}
