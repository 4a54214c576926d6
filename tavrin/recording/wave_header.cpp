#include "tavrin/recording/wave_header.h"

#include <cstring>

namespace {

constexpr uint16_t kFloatFormatTag = 3;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kSampleRate = 44100;
constexpr uint16_t kBitsPerSample = 32;
constexpr uint16_t kFrameBytes = kChannels * kBitsPerSample / 8;
constexpr uint32_t kDs64Bytes = 28;
constexpr uint32_t kUnsized = 0xFFFFFFFFu;  // a 32-bit size whose value is in ds64
// What the RIFF size counts besides the data: everything after its own field.
constexpr uint64_t kRiffOverhead = kWaveHeaderBytes - 8;

class HeaderWriter {
 public:
  explicit HeaderWriter(std::array<uint8_t, kWaveHeaderBytes>& header) : at_(header.data()) {}

  void Tag(const char* tag) {
    memcpy(at_, tag, 4);
    at_ += 4;
  }
  void Put16(uint16_t value) { Put(value, 2); }
  void Put32(uint32_t value) { Put(value, 4); }
  void Put64(uint64_t value) { Put(value, 8); }
  void Zeros(size_t count) {
    memset(at_, 0, count);
    at_ += count;
  }

 private:
  void Put(uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) *at_++ = static_cast<uint8_t>(value >> (8 * i));
  }

  uint8_t* at_;
};

}  // namespace

std::array<uint8_t, kWaveHeaderBytes> WaveHeader(uint64_t dataBytes) {
  // A chunk of odd length is followed by a pad byte, which the RIFF size counts.
  const uint64_t riffBytes = kRiffOverhead + dataBytes + (dataBytes & 1);
  const bool rf64 = riffBytes > kUnsized - 1;
  const uint64_t frames = dataBytes / kFrameBytes;

  std::array<uint8_t, kWaveHeaderBytes> header{};
  HeaderWriter out(header);
  out.Tag(rf64 ? "RF64" : "RIFF");
  out.Put32(rf64 ? kUnsized : static_cast<uint32_t>(riffBytes));
  out.Tag("WAVE");
  out.Tag(rf64 ? "ds64" : "JUNK");
  out.Put32(kDs64Bytes);
  if (rf64) {
    out.Put64(riffBytes);
    out.Put64(dataBytes);
    out.Put64(frames);
    out.Put32(0);  // no table of other chunks' sizes
  } else {
    out.Zeros(kDs64Bytes);
  }
  out.Tag("fmt ");
  out.Put32(18);
  out.Put16(kFloatFormatTag);
  out.Put16(kChannels);
  out.Put32(kSampleRate);
  out.Put32(kSampleRate * kFrameBytes);
  out.Put16(kFrameBytes);
  out.Put16(kBitsPerSample);
  out.Put16(0);
  out.Tag("fact");
  out.Put32(4);
  out.Put32(rf64 ? kUnsized : static_cast<uint32_t>(frames));
  out.Tag("data");
  out.Put32(rf64 ? kUnsized : static_cast<uint32_t>(dataBytes));
  return header;
}
