// The connection to the server: a dual-stack stream socket connected by name,
// so that an IPv4 address, an IPv6 address and a host name take one path.
#include "orlune/net/server_connection.h"

#include "orlune/common/wide_text.h"

namespace {

constexpr WORD kWinsockVersion = 0x0202;
constexpr DWORD kAddressBufferBytes = 128;

struct AddressBuffer {
  DWORD length = kAddressBufferBytes;
  BYTE bytes[kAddressBufferBytes] = {};

  LPSOCKADDR Address() { return reinterpret_cast<LPSOCKADDR>(bytes); }
};

// The port's decimal text; a port in range always fits.
void FormatPortText(int32_t port, wchar_t (&text)[kPortTextChars]) {
  swprintf(text, kPortTextChars, L"%d", static_cast<int>(port));
}

}  // namespace

bool ServerConnection::winsockStarted = false;

ServerConnection::ServerConnection(const wchar_t* hostText, int32_t portNumber)
    : host(CopyWideText(hostText)), port(portNumber) {}

ServerConnection::~ServerConnection() {
  if (socket != INVALID_SOCKET) {
    closesocket(socket);
    socket = INVALID_SOCKET;
  }
  FreeWideText(host);
}

HRESULT ServerConnection::Connect() {
  const int dualStack = 0;
  AddressBuffer local;
  AddressBuffer remote;

  if (port < 0 || port > kHighestPort) return E_FAIL;

  if (!winsockStarted) {
    WSADATA data;
    if (WSAStartup(kWinsockVersion, &data) != 0) return E_FAIL;
    winsockStarted = true;
  }

  socket = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) return E_FAIL;

  bool connected = false;
  if (setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&dualStack),
                 sizeof dualStack) != SOCKET_ERROR) {
    wchar_t portText[kPortTextChars];
    FormatPortText(port, portText);
    connected = WSAConnectByNameW(socket, host, portText, &local.length, local.Address(),
                                  &remote.length, remote.Address(), nullptr, nullptr) != FALSE;
  }
  if (connected) return S_OK;

  closesocket(socket);
  socket = INVALID_SOCKET;
  return E_FAIL;
}
