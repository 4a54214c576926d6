#include "stream_sink.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr uint16_t kFloatFormatTag = 3;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kSampleRate = 44100;
constexpr uint16_t kBitsPerSample = 32;
constexpr uint16_t kFrameBytes = kChannels * kBitsPerSample / 8;
// RIFF header, an 18-byte fmt chunk, a fact chunk and the data chunk's header.
constexpr uint32_t kHeaderBytes = 12 + 26 + 12 + 8;

void Put16(uint8_t*& at, uint16_t value) {
  *at++ = static_cast<uint8_t>(value);
  *at++ = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t*& at, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<uint8_t>(value >> shift);
}

void PutTag(uint8_t*& at, const char* tag) {
  memcpy(at, tag, 4);
  at += 4;
}

}  // namespace

bool StreamSink::Open(const std::string& path, bool raw, std::string* error) {
  raw_ = raw;
  dataBytes_ = 0;
  file_ = fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return raw_ || WriteHeader(0);
}

bool StreamSink::Write(const uint8_t* bytes, size_t length) {
  dataBytes_ += length;
  return fwrite(bytes, 1, length, file_) == length;
}

bool StreamSink::WriteHeader(uint32_t dataBytes) {
  uint8_t header[kHeaderBytes];
  uint8_t* at = header;
  PutTag(at, "RIFF");
  Put32(at, kHeaderBytes - 8 + dataBytes + (dataBytes & 1));
  PutTag(at, "WAVE");
  PutTag(at, "fmt ");
  Put32(at, 18);
  Put16(at, kFloatFormatTag);
  Put16(at, kChannels);
  Put32(at, kSampleRate);
  Put32(at, kSampleRate * kFrameBytes);
  Put16(at, kFrameBytes);
  Put16(at, kBitsPerSample);
  Put16(at, 0);
  PutTag(at, "fact");
  Put32(at, 4);
  Put32(at, dataBytes / kFrameBytes);
  PutTag(at, "data");
  Put32(at, dataBytes);
  return fwrite(header, 1, sizeof header, file_) == sizeof header;
}

bool StreamSink::Close() {
  if (file_ == nullptr) return true;
  bool ok = true;
  if (!raw_) {
    // A chunk of odd length is padded to an even one.
    const uint32_t dataBytes = dataBytes_ > 0xFFFFFFF0u ? 0xFFFFFFF0u
                                                        : static_cast<uint32_t>(dataBytes_);
    if ((dataBytes & 1) != 0) ok = fputc(0, file_) != EOF;
    ok = fseek(file_, 0, SEEK_SET) == 0 && WriteHeader(dataBytes) && ok;
  }
  ok = fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

StreamSink::~StreamSink() { Close(); }

std::string NumberedPath(const std::string& path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const size_t at = hasExtension ? dot : path.size();
  return path.substr(0, at) + "-" + std::to_string(n) + path.substr(at);
}
