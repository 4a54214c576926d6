// Winsock 2 on BSD sockets: a SOCKET is the descriptor, and every failure
// leaves the Winsock code that a Windows user would see for WSAGetLastError.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>

#include "bsd_sockets.h"
#include "observer.h"
#include "winsock.h"

namespace {

std::atomic<bool> started{false};
thread_local int lastSocketError = 0;

template <typename Result>
Result Fail(int winsockError, Result result) {
  lastSocketError = winsockError;
  return result;
}

bool InjectedError(const char* name, int* winsockError) {
  int32_t injected = 0;
  if (!standin::TakeInjectedFailure(name, &injected)) return false;
  *winsockError = static_cast<int>(injected);
  return true;
}

bool ToDescriptor(SOCKET socket, int* fd) {
  if (socket == INVALID_SOCKET || socket > static_cast<SOCKET>(INT_MAX)) return false;
  *fd = static_cast<int>(socket);
  return true;
}

// A wide text in the locale's multibyte form, as the resolver takes it.
bool Narrow(const wchar_t* text, std::string* narrow) {
  const size_t length = wcstombs(nullptr, text, 0);
  if (length == static_cast<size_t>(-1)) return false;
  narrow->assign(length, '\0');
  wcstombs(narrow->data(), text, length + 1);
  return true;
}

}  // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  standin::RecordCall("WSAStartup", "0x%04x", versionRequested);
  int error = 0;
  if (InjectedError("WSAStartup", &error)) return error;
  if (data == nullptr) return WSAEFAULT;
  if ((versionRequested & 0xFF) < 2) return WSAVERNOTSUPPORTED;
  *data = WSADATA{};
  data->wVersion = 0x0202;
  data->wHighVersion = 0x0202;
  started.store(true);
  return 0;
}

SOCKET socket(int family, int type, int protocol) {
  standin::RecordCall("socket", "%s, %s, %d", family == AF_INET6 ? "AF_INET6" : "other",
                      type == SOCK_STREAM ? "SOCK_STREAM" : "other", protocol);
  int error = 0;
  if (InjectedError("socket", &error)) return Fail(error, INVALID_SOCKET);
  if (!started.load()) return Fail(WSANOTINITIALISED, INVALID_SOCKET);
  if (family != AF_INET6) return Fail(WSAEAFNOSUPPORT, INVALID_SOCKET);
  if (type != SOCK_STREAM || (protocol != 0 && protocol != 6)) {
    return Fail(WSAEPROTONOSUPPORT, INVALID_SOCKET);
  }
  const int fd = standin::bsd::OpenStreamSocketV6(&error);
  if (fd < 0) return Fail(error, INVALID_SOCKET);
  return static_cast<SOCKET>(fd);
}

int setsockopt(SOCKET socket, int level, int option, const char* value, int length) {
  standin::RecordCall("setsockopt", "%s, %s", level == IPPROTO_IPV6 ? "IPPROTO_IPV6" : "other",
                      option == IPV6_V6ONLY ? "IPV6_V6ONLY" : "other");
  int error = 0;
  if (InjectedError("setsockopt", &error)) return Fail(error, SOCKET_ERROR);
  int fd = -1;
  if (!ToDescriptor(socket, &fd)) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  if (level != IPPROTO_IPV6 || option != IPV6_V6ONLY) return Fail(WSAENOPROTOOPT, SOCKET_ERROR);
  if (value == nullptr || length != 4) return Fail(WSAEFAULT, SOCKET_ERROR);
  int v6Only = 0;
  for (int i = 0; i < 4; ++i) v6Only |= value[i];
  if (!standin::bsd::SetV6Only(fd, v6Only != 0, &error)) return Fail(error, SOCKET_ERROR);
  return 0;
}

BOOL WSAConnectByNameW(SOCKET socket, LPWSTR nodeName, LPWSTR serviceName,
                       LPDWORD localAddressLength, LPSOCKADDR, LPDWORD remoteAddressLength,
                       LPSOCKADDR, const timeval*, LPWSAOVERLAPPED reserved) {
  standin::RecordCall("WSAConnectByNameW", "%ls, %ls", nodeName != nullptr ? nodeName : L"(null)",
                      serviceName != nullptr ? serviceName : L"(null)");
  int error = 0;
  if (InjectedError("WSAConnectByNameW", &error)) return Fail(error, FALSE);
  int fd = -1;
  if (!ToDescriptor(socket, &fd)) return Fail(WSAENOTSOCK, FALSE);
  if (nodeName == nullptr || serviceName == nullptr || reserved != nullptr) {
    return Fail(WSAEINVAL, FALSE);
  }
  if ((localAddressLength != nullptr && *localAddressLength < 128) ||
      (remoteAddressLength != nullptr && *remoteAddressLength < 128)) {
    return Fail(WSAEFAULT, FALSE);
  }
  std::string node;
  std::string service;
  if (!Narrow(nodeName, &node) || !Narrow(serviceName, &service)) {
    return Fail(WSAHOST_NOT_FOUND, FALSE);
  }
  if (!standin::bsd::ConnectByName(fd, node.c_str(), service.c_str(), &error)) {
    return Fail(error, FALSE);
  }
  return TRUE;
}

int send(SOCKET socket, const char* buffer, int length, int flags) {
  standin::RecordCall("send", "%d", length);
  standin::BeforeSend();
  int error = 0;
  if (InjectedError("send", &error)) return Fail(error, SOCKET_ERROR);
  int fd = -1;
  if (!ToDescriptor(socket, &fd)) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  if (flags != 0) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT, SOCKET_ERROR);
  const size_t allowed = standin::AllowedSendLength(static_cast<size_t>(length));
  const long sent = standin::bsd::Send(fd, buffer, allowed, &error);
  if (sent < 0) return Fail(error, SOCKET_ERROR);
  return static_cast<int>(sent);
}

int closesocket(SOCKET socket) {
  standin::RecordCall("closesocket");
  int fd = -1;
  if (!ToDescriptor(socket, &fd)) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  int error = 0;
  if (!standin::bsd::Close(fd, &error)) return Fail(error, SOCKET_ERROR);
  return 0;
}

int WSAGetLastError() { return lastSocketError; }
