// What orlune sends: interleaved stereo frames of two 32-bit samples (32-bit
// floats from every engine tavrin knows), 44,100 frames a second, no header.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kStreamRate = 44100;
constexpr int kStreamChannels = 2;
constexpr size_t kFrameBytes = 8;
// A second of the stream.
constexpr uint64_t kStreamBytesPerSecond = kStreamRate * kFrameBytes;
// orlune sends what a capture pass took, about every 10 ms.
constexpr size_t kPacketFrames = kStreamRate / 100;
