/*
 * Opens, connects, writes to and closes IPv6 stream sockets with the system's BSD calls, and gives
 * failures the numbers Winsock uses. IPv4 hosts go over the same sockets, as mapped IPv6
 * addresses. A failing function translates errno straight after the call that set it and writes
 * the number to its out-parameter. Callers should look there only after a failure, since
 * ConnectByName writes to it on the way to a success too.
 */
#include "bsd_sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace standin::bsd {
namespace {

// errno, as the Winsock code that names the same failure.
int WinsockErrorOf(int error) {
  // An errno that is not listed shares 10022 with EINVAL.
  switch (error) {
    case EINTR: return 10004;
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: case EBADF: return 10038;
    case EMSGSIZE: return 10040;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // A peer that has gone away: Windows reports the connection reset.
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: case EHOSTUNREACH: return 10065;
    default: return 10022;
  }
}

// getaddrinfo's failures, as Winsock's name-resolution codes.
int WinsockErrorOfLookup(int lookupError) {
  switch (lookupError) {
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_NONAME: return 11001;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
    case EAI_SERVICE: return 10109;  // WSATYPE_NOT_FOUND
    case EAI_MEMORY: return 10055;
    // EAI_SYSTEM leaves the reason in errno, so nothing that could change errno may run between
    // getaddrinfo and here.
    case EAI_SYSTEM: return WinsockErrorOf(errno);
    default: return 11003;
  }
}

// An IPv4 address a.b.c.d becomes ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the four
// address bytes. The port is already in network order and is copied as it is.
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

}  // namespace

int OpenStreamSocketV6(int* winsockError) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) *winsockError = WinsockErrorOf(errno);
  return fd;
}

// ConnectByName reaches IPv4 hosts through mapped addresses, which an IPv6-only socket refuses, so
// the option has to be off for them.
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
  const int lookup = ::getaddrinfo(node, service, &hints, &addresses);
  if (lookup != 0) {
    *winsockError = WinsockErrorOfLookup(lookup);
    return false;
  }
  bool connected = false;
  *winsockError = 11001;
  // Stops at the first address that connects. Otherwise the last attempt's error stays, or 11001
  // if no address was IPv4 or IPv6.
  for (const addrinfo* address = addresses; address != nullptr && !connected;
       address = address->ai_next) {
    if (address->ai_family != AF_INET && address->ai_family != AF_INET6) continue;
    const sockaddr_in6 target = AsV6(*address);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    if (!connected) *winsockError = WinsockErrorOf(errno);
  }
  ::freeaddrinfo(addresses);
  return connected;
}

long Send(int fd, const void* bytes, size_t length, int* winsockError) {
  ssize_t sent;
  // An interrupted send has taken no bytes, so it can be repeated whole. MSG_NOSIGNAL turns a
  // vanished peer into EPIPE, and so into 10054, instead of a SIGPIPE. The result may be less than
  // length.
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
