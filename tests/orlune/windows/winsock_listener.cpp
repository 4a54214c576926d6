/*
 * Listens on a loopback port the system picks, then blocks the calling thread in accept and recv.
 */
#include "winsock_listener.h"

namespace {

SOCKET ListenOnLoopback(int* port) {
  SOCKET listener = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  // Zeroed, so port 0 makes bind choose a free one, which getsockname reads back.
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  int length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(listener);
    return INVALID_SOCKET;
  }
  *port = ntohs(address.sin6_port);
  return listener;
}

}  // namespace

WinsockListener::WinsockListener() {
  WSADATA data;
  WSAStartup(0x0202, &data);
  listener_ = ListenOnLoopback(&port_);
}

WinsockListener::~WinsockListener() {
  if (connection_ != INVALID_SOCKET) closesocket(connection_);
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
  WSACleanup();
}

// The listen backlog lets a client's connect finish before this runs, so one thread can do both.
bool WinsockListener::Accept() {
  connection_ = accept(listener_, nullptr, nullptr);
  return connection_ != INVALID_SOCKET;
}

std::vector<uint8_t> WinsockListener::ReadToEnd() {
  std::vector<uint8_t> received;
  char buffer[65536];
  int n;
  // The peer's close (0) and a failure (-1) both end the loop, keeping the bytes so far.
  while ((n = recv(connection_, buffer, sizeof buffer, 0)) > 0) {
    received.insert(received.end(), buffer, buffer + n);
  }
  return received;
}

int UnusedPort() {
  WinsockListener probe;
  // The port is read before the probe's destructor closes its listener.
  return probe.port();
}
