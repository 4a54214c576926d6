// The header of a recording: 32-bit float stereo at 44,100 Hz. A RIFF WAVE
// header while the sizes fit in its 32-bit fields; past that (about 3 h 23 min
// of audio) the same bytes become an RF64 header, the 64-bit form broadcast
// recorders write, whose ds64 chunk takes the place of a JUNK chunk kept for
// it. The header never changes size, so it can be rewritten in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t kWaveHeaderBytes = 94;

std::array<uint8_t, kWaveHeaderBytes> WaveHeader(uint64_t dataBytes);
