// Winsock 2 as the program calls it: start-up, a stream socket, the dual-stack
// option, connect-by-name, send and close.
#pragma once

#include "windows_types.h"
#include "winsock_errors.h"

using SOCKET = UINT_PTR;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

constexpr int AF_INET = 2;
constexpr int AF_INET6 = 23;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_IPV6 = 41;
constexpr int IPV6_V6ONLY = 27;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

struct SOCKADDR;
using LPSOCKADDR = SOCKADDR*;
struct timeval;
struct WSAOVERLAPPED;
using LPWSAOVERLAPPED = WSAOVERLAPPED*;

int WSAStartup(WORD versionRequested, LPWSADATA data);
SOCKET socket(int family, int type, int protocol);
int setsockopt(SOCKET socket, int level, int option, const char* value, int length);
BOOL WSAConnectByNameW(SOCKET socket, LPWSTR nodeName, LPWSTR serviceName,
                       LPDWORD localAddressLength, LPSOCKADDR localAddress,
                       LPDWORD remoteAddressLength, LPSOCKADDR remoteAddress,
                       const timeval* timeout, LPWSAOVERLAPPED reserved);
int send(SOCKET socket, const char* buffer, int length, int flags);
int closesocket(SOCKET socket);
int WSAGetLastError();
