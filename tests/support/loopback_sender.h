// A sender's end of a connection to tavrin on loopback, for tests: it
// expects (gtest) that it binds and connects.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "socket_address.h"

class LoopbackSender {
 public:
  // Connects to `to` (an IPv6 or IPv4 loopback address) from `from`, if given.
  LoopbackSender(int port, const std::string& to = "::1", const std::string& from = "") {
    sockaddr_storage address;
    const socklen_t length = SocketAddress(to, port, &address);
    fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
      sockaddr_storage source;
      const socklen_t sourceLength = SocketAddress(from, 0, &source);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&source), sourceLength), 0);
    }
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << strerror(errno);
  }
  LoopbackSender(const LoopbackSender&) = delete;
  LoopbackSender& operator=(const LoopbackSender&) = delete;
  ~LoopbackSender() { Close(); }

  // False once tavrin has closed the connection.
  bool Send(const void* bytes, size_t length) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    for (size_t done = 0; done < length;) {
      const ssize_t n = send(fd_, at + done, length - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
  // True when tavrin closes the connection within `timeoutMs`.
  bool ClosedByTavrin(int timeoutMs) {
    pollfd wait = {fd_, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) != 1) return false;
    char byte;
    return recv(fd_, &byte, 1, 0) <= 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};
