#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever". With the deadline 5 ms
// past this gives 0, so poll just checks what is already there.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A colon in `address` selects IPv6. Returns -1 when the address or port can't be had, with the
// socket closed again.
int BindLoopback(const std::string& address, int port, int* boundPort) {
  sockaddr_storage storage = {};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) abort();
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  // With `port` 0 the system picks the port during bind, so the number has to be read back from
  // the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  *boundPort = family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// The range the system takes the ports of outgoing connections from.
std::pair<int, int> OutgoingPortRange() {
  std::pair<int, int> range = {32768, 60999};
  if (FILE* file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(file, "%d %d", &range.first, &range.second) != 2) range = {32768, 60999};
    fclose(file);
  }
  return range;
}

// True when no socket of this network namespace holds `port` on any address.
bool NobodyHolds(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) abort();
  const int no = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 any = {};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  close(fd);
  return free;
}

// Claims `port` for this process among all that use these helpers, in any
// checkout, until it ends: the claim is an abstract socket's name, which the
// system frees with the process, so that no file is left behind.
bool Claim(int port) {
  static std::mutex guard;
  static std::set<int> claimed;
  std::lock_guard<std::mutex> lock(guard);
  if (claimed.count(port) != 0) return true;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) abort();
  sockaddr_un name = {};
  name.sun_family = AF_UNIX;
  const int length = snprintf(name.sun_path + 1, sizeof name.sun_path - 1,
                              "orlune-tests-port-%d", port);
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (bind(fd, reinterpret_cast<sockaddr*>(&name), size) != 0) {
    close(fd);
    return false;
  }
  claimed.insert(port);
  return true;  // the descriptor stays open for the process's life
}

}  // namespace

// A given port may be held for a while: by the same test in another
// checkout, or by an outgoing connection when it lies in their range. It is
// waited for, a bounded time.
LoopbackListener::LoopbackListener(const std::string& address, int port) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (port == 0 || Claim(port)) listenFd_ = BindLoopback(address, port, &port_);
    if (listenFd_ >= 0) return;
    if (port == 0 || Clock::now() > deadline) {
      fprintf(stderr, "cannot listen on [%s]:%d\n", address.c_str(), port);
      abort();
    }
    usleep(50 * 1000);
  }
}

LoopbackListener::~LoopbackListener() {
  if (connectionFd_ >= 0) close(connectionFd_);
  if (queueFillerFd_ >= 0) close(queueFillerFd_);
  close(listenFd_);
}

bool LoopbackListener::Accept(int timeoutMs) {
  pollfd wait = {listenFd_, POLLIN, 0};
  if (poll(&wait, 1, timeoutMs) <= 0) return false;
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  // The former connection is dropped only once a new one is in hand; an Accept that times out
  // leaves it usable.
  if (connectionFd_ >= 0) close(connectionFd_);
  connectionFd_ = fd;
  return true;
}

std::vector<uint8_t> LoopbackListener::Read(size_t bytes, int timeoutMs) {
  std::vector<uint8_t> received;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (received.size() < bytes && connectionFd_ >= 0) {
    pollfd wait = {connectionFd_, POLLIN, 0};
    // The time left shrinks with each pass, so a peer that trickles bytes can't stretch the call
    // by a full `timeoutMs` per read. Whatever arrived before the deadline is still returned.
    if (poll(&wait, 1, MillisecondsLeft(deadline)) <= 0) break;
    uint8_t buffer[65536];
    const size_t want = bytes - received.size() < sizeof buffer ? bytes - received.size()
                                                                : sizeof buffer;
    const ssize_t n = recv(connectionFd_, buffer, want, 0);
    if (n <= 0) break;
    received.insert(received.end(), buffer, buffer + n);
  }
  return received;
}

std::vector<uint8_t> LoopbackListener::ReadToEnd(int timeoutMs) {
  // The largest size_t is a count that is never reached, which leaves the peer's close, an error
  // or the deadline to end the loop.
  return Read(static_cast<size_t>(-1), timeoutMs);
}

size_t LoopbackListener::ReadSome(uint8_t* buffer, size_t capacity, int timeoutMs) {
  if (connectionFd_ < 0) return 0;
  pollfd wait = {connectionFd_, POLLIN, 0};
  if (poll(&wait, 1, timeoutMs) <= 0) return 0;
  const ssize_t n = recv(connectionFd_, buffer, capacity, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void LoopbackListener::ResetConnection() {
  if (connectionFd_ < 0) return;
  // Lingering switched on with zero seconds makes close discard unsent data and send a reset
  // instead of the usual orderly end.
  const linger reset = {1, 0};
  setsockopt(connectionFd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(connectionFd_);
  connectionFd_ = -1;
}

void LoopbackListener::StopAnswering() {
  // Calling listen again on a listening socket changes its backlog. On Linux a backlog of 0 still
  // has room for one connection, which the connect below takes up.
  listen(listenFd_, 0);
  sockaddr_storage self = {};
  socklen_t length = sizeof self;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&self), &length);
  queueFillerFd_ = socket(self.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (queueFillerFd_ < 0 ||
      connect(queueFillerFd_, reinterpret_cast<sockaddr*>(&self), length) != 0) {
    abort();
  }
}

// Picked at random outside the range of outgoing connections' ports: a port
// the system handed out from there may be taken by the next connection anyone
// here makes, and the listener meant for it then fails to start. Tests that
// pick at the same moment, each before its listener is up, are kept apart by
// their claims.
int UnusedLoopbackPort() {
  const auto [outgoingLow, outgoingHigh] = OutgoingPortRange();
  const bool roomBelow = outgoingLow > 11024;
  std::uniform_int_distribution<int> pick(roomBelow ? 10000 : outgoingHigh + 1,
                                          roomBelow ? outgoingLow - 1 : 65535);
  std::random_device random;
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = pick(random);
    if (NobodyHolds(port) && Claim(port)) return port;
  }
  abort();
}
