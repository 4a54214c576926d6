// ServerConnection on the real Winsock.
#include <gtest/gtest.h>

#include "orlune/net/server_connection.h"
#include "winsock_listener.h"

namespace {

// The IPv6 loopback by address, in brackets, and as the empty name, which
// connect-by-name takes for the local machine.
TEST(WindowsConnection, ConnectsToAListenerOnTheIPv6Loopback) {
  for (const wchar_t* host : {L"::1", L"[::1]", L""}) {
    WinsockListener listener;
    ServerConnection connection(host, listener.port());
    ASSERT_EQ(connection.Connect(), S_OK) << "host \"" << testing::PrintToString(std::wstring(host));
    EXPECT_NE(connection.socket, INVALID_SOCKET);
    EXPECT_TRUE(listener.Accept());
  }
}

TEST(WindowsConnection, ARefusedConnectionLeavesNoSocket) {
  ServerConnection connection(L"::1", UnusedPort());
  EXPECT_EQ(connection.Connect(), E_FAIL);
  EXPECT_EQ(connection.socket, INVALID_SOCKET);
}

// Winsock counts its start-ups: as many WSACleanup calls succeed as start-ups
// did, so one that fails after the listener's and the program's shows that
// the program started Winsock exactly once.
TEST(WindowsConnection, StartsWinsockOnceForAllConnections) {
  {
    WinsockListener listener;
    for (int i = 0; i < 3; ++i) {
      ServerConnection connection(L"::1", listener.port());
      ASSERT_EQ(connection.Connect(), S_OK);
      ASSERT_TRUE(listener.Accept());
    }
  }  // the listener's own start-up is cleaned up here
  EXPECT_TRUE(ServerConnection::winsockStarted);
  EXPECT_EQ(WSACleanup(), 0) << "the program's one start-up";
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  WSADATA data;
  WSAStartup(0x0202, &data);  // as the program left it, for the tests after this one
}

}  // namespace
