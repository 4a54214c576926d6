// Winsock 2 as the program calls it: start-up, a stream socket, the dual-stack
// option, connect-by-name, send and close.
#pragma once

#include "windows_types.h"

using SOCKET = UINT_PTR;
// SOCKET is unsigned, so a test for a negative value would never be true; a failed socket() has to
// be compared with this constant.
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
// The failure result of setsockopt, send and closesocket. WSAStartup returns the error code
// itself, and WSAConnectByNameW returns FALSE.
constexpr int SOCKET_ERROR = -1;

constexpr int AF_INET = 2;
constexpr int AF_INET6 = 23;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_IPV6 = 41;
// Windows' number for the option; Linux uses 26, so the value has to be translated on its way to
// the host.
constexpr int IPV6_V6ONLY = 27;

// Winsock error codes, as WSAGetLastError gives them.
constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// On return from a successful WSAStartup both version fields hold 0x0202, whichever accepted
// version was asked for.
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

// An incomplete type, as are timeval and WSAOVERLAPPED below: callers can pass pointers to them
// but cannot look inside or take their size.
struct SOCKADDR;
using LPSOCKADDR = SOCKADDR*;
struct timeval;
struct WSAOVERLAPPED;
using LPWSAOVERLAPPED = WSAOVERLAPPED*;

int WSAStartup(WORD versionRequested, LPWSADATA data);
SOCKET socket(int family, int type, int protocol);
// Accepts one combination only, IPPROTO_IPV6 with IPV6_V6ONLY and a four-byte value; other options
// give WSAENOPROTOOPT.
int setsockopt(SOCKET socket, int level, int option, const char* value, int length);
// reserved must be null, and both names must be given, or the call fails with WSAEINVAL.
BOOL WSAConnectByNameW(SOCKET socket, LPWSTR nodeName, LPWSTR serviceName,
                       LPDWORD localAddressLength, LPSOCKADDR localAddress,
                       LPDWORD remoteAddressLength, LPSOCKADDR remoteAddress,
                       const timeval* timeout, LPWSAOVERLAPPED reserved);
// flags must be 0. The result may be smaller than length, so a caller loops until all its bytes
// are taken.
int send(SOCKET socket, const char* buffer, int length, int flags);
int closesocket(SOCKET socket);
// Call it on the thread whose call failed, before that thread makes another socket call.
int WSAGetLastError();
