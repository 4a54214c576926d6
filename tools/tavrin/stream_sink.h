// Where one connection's stream goes: a WAVE file of 32-bit float stereo at
// 44,100 Hz whose header is completed when the stream ends, or raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class StreamSink {
 public:
  // Opens `path` for writing; `raw` writes the bytes without a header.
  bool Open(const std::string& path, bool raw, std::string* error);
  bool Write(const uint8_t* bytes, size_t length);
  // Completes the header with the sizes written and closes the file.
  bool Close();
  ~StreamSink();

 private:
  bool WriteHeader(uint32_t dataBytes);

  FILE* file_ = nullptr;
  bool raw_ = false;
  uint64_t dataBytes_ = 0;
};

// Connection number `n`'s file: the name as given for the first, then with
// "-n" before the extension ("cap.wav", "cap-2.wav", "cap-3.wav").
std::string NumberedPath(const std::string& path, int n);
