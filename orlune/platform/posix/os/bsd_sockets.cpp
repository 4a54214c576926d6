#include "bsd_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "winsock_errors.h"

namespace standin::bsd {
namespace {

// errno, as the Winsock code that names the same failure.
int WinsockErrorOf(int error) {
  switch (error) {
    case EINTR: return WSAEINTR;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: case EBADF: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // A peer that has gone away: Windows reports the connection reset.
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

// getaddrinfo's failures, as Winsock's name-resolution codes.
int WinsockErrorOfLookup(int lookupError) {
  switch (lookupError) {
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_MEMORY: return WSAENOBUFS;
    case EAI_SYSTEM: return WinsockErrorOf(errno);
    default: return WSANO_RECOVERY;
  }
}

sockaddr_in6 AsV6(const addrinfo& address) {
  sockaddr_in6 v6 = {};
  if (address.ai_family == AF_INET6) {
    memcpy(&v6, address.ai_addr, sizeof v6);
    return v6;
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.ai_addr);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4->sin_port;
  v6.sin6_addr.s6_addr[10] = 0xff;
  v6.sin6_addr.s6_addr[11] = 0xff;
  memcpy(&v6.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  return v6;
}

// Windows gives up on a connection that gets no answer once its SYN has been
// sent three times (after 3, 6 and 12 s): about 21 s, where Linux waits two
// minutes and more.
constexpr int kUnansweredConnectMs = 21000;

// Connects the blocking socket to `target`, giving up after `timeoutMs` with
// no answer; afterwards the socket is blocking again and, on a failure, free
// to try another address.
bool ConnectWithin(int fd, const sockaddr_in6& target, int timeoutMs, int* winsockError) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    error = errno;
  }
  if (error == EINPROGRESS) {
    pollfd waiting = {fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    socklen_t length = sizeof error;
    if (ready == 0) {
      error = ETIMEDOUT;
      const sockaddr unspecified = {AF_UNSPEC, {}};
      ::connect(fd, &unspecified, sizeof unspecified);  // ends the attempt
    } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  if (error != 0) *winsockError = WinsockErrorOf(error);
  return error == 0;
}

// The name as the resolver takes it. Windows' connect-by-name reads an empty
// name as the local machine (the resolver's loopback addresses, asked with no
// name) and an IPv6 address in brackets as that address.
std::string ResolverName(const char* node) {
  std::string name = node;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return name;
}

}  // namespace

int OpenStreamSocketV6(int* winsockError) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) *winsockError = WinsockErrorOf(errno);
  return fd;
}

bool SetV6Only(int fd, bool v6Only, int* winsockError) {
  const int value = v6Only ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) == 0) return true;
  *winsockError = WinsockErrorOf(errno);
  return false;
}

bool ConnectByName(int fd, const char* node, const char* service, int* winsockError) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string name = ResolverName(node);
  const int lookup =
      ::getaddrinfo(name.empty() ? nullptr : name.c_str(), service, &hints, &addresses);
  if (lookup != 0) {
    *winsockError = WinsockErrorOfLookup(lookup);
    return false;
  }
  bool connected = false;
  *winsockError = WSAHOST_NOT_FOUND;
  for (const addrinfo* address = addresses; address != nullptr && !connected;
       address = address->ai_next) {
    if (address->ai_family != AF_INET && address->ai_family != AF_INET6) continue;
    connected = ConnectWithin(fd, AsV6(*address), kUnansweredConnectMs, winsockError);
  }
  ::freeaddrinfo(addresses);
  return connected;
}

long Send(int fd, const void* bytes, size_t length, int* winsockError) {
  ssize_t sent;
  do {
    sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) *winsockError = WinsockErrorOf(errno);
  return static_cast<long>(sent);
}

bool Close(int fd, int* winsockError) {
  if (::close(fd) == 0) return true;
  *winsockError = WinsockErrorOf(errno);
  return false;
}

}  // namespace standin::bsd
