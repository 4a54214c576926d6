// One connection attempt to the receiving server: its host text, its port and,
// once connected, its socket. Destroying the record closes the socket.
#pragma once

#include <cstdint>

#include "orlune/platform/win32.h"

// Wide characters, terminator included, for the port's decimal text.
constexpr int kPortTextChars = 10;
// TCP's port numbers; a value outside them names no port.
constexpr int32_t kHighestPort = 65535;

struct ServerConnection {
  wchar_t* host = nullptr;
  int32_t port = 0;
  SOCKET socket = INVALID_SOCKET;

  // Winsock is started by the first Connect that manages to and never stopped.
  static bool winsockStarted;

  // Copies the host text; host stays null when there was no memory for it.
  ServerConnection(const wchar_t* hostText, int32_t portNumber);
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  ~ServerConnection();

  // Connects by name over a dual-stack socket; E_FAIL for every failure, and
  // at once for a port outside 0 to kHighestPort, which a resolver might
  // wrap into a port the user never gave. Blocks while the platform tries.
  HRESULT Connect();
};
