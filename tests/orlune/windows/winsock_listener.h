// The test's end of a connection on the real Winsock: a listener on ::1 that
// accepts one connection and reads what arrives.
#pragma once

#include <cstdint>
#include <vector>

#include "orlune/platform/win32.h"

class WinsockListener {
 public:
  WinsockListener();
  ~WinsockListener();
  WinsockListener(const WinsockListener&) = delete;
  WinsockListener& operator=(const WinsockListener&) = delete;

  int port() const { return port_; }
  bool Accept();
  // Reads until the peer closes.
  std::vector<uint8_t> ReadToEnd();

 private:
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET connection_ = INVALID_SOCKET;
  int port_ = 0;
};

// A port on ::1 on which nothing listens.
int UnusedPort();
