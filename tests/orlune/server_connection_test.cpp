// ServerConnection against the stand-in's Winsock and real loopback listeners.
#include <gtest/gtest.h>

#include <chrono>

#include "loopback_listener.h"
#include "orlune/net/server_connection.h"
#include "scripted_capture.h"

namespace {

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlatform();
    standin::StartRecordingCalls();
  }
};

TEST_F(Connection, AFailedWinsockStartUpIsRetriedByTheNextConnectOnly) {
  // Winsock's start-up is process-wide: CTest runs each test in a process of its own.
  ASSERT_FALSE(ServerConnection::winsockStarted);
  LoopbackListener listener("::1");
  standin::InjectFailure("WSAStartup", WSASYSNOTREADY);

  {
    ServerConnection first(L"::1", listener.port());
    EXPECT_EQ(first.Connect(), E_FAIL);
    EXPECT_EQ(first.socket, INVALID_SOCKET);
    EXPECT_FALSE(ServerConnection::winsockStarted);
  }
  EXPECT_EQ(standin::RecordedCalls(), (std::vector<std::string>{"WSAStartup(0x0202)"}));

  for (int attempt = 0; attempt < 3; ++attempt) {
    ServerConnection next(L"::1", listener.port());
    EXPECT_EQ(next.Connect(), S_OK);
    EXPECT_TRUE(listener.Accept(2000));
  }
  EXPECT_TRUE(ServerConnection::winsockStarted);
  EXPECT_EQ(CountCalls(standin::RecordedCalls(), "WSAStartup(0x0202)"), 2);
}

TEST_F(Connection, ConnectsADualStackSocketByName) {
  LoopbackListener listener("::1");
  {
    ServerConnection connection(L"::1", listener.port());
    ASSERT_EQ(connection.Connect(), S_OK);
    EXPECT_NE(connection.socket, INVALID_SOCKET);
    EXPECT_TRUE(listener.Accept(2000));
  }
  const std::string port = std::to_string(listener.port());
  EXPECT_EQ(standin::RecordedCalls(),
            (std::vector<std::string>{"WSAStartup(0x0202)", "socket(AF_INET6, SOCK_STREAM, 0)",
                                      "setsockopt(IPPROTO_IPV6, IPV6_V6ONLY)",
                                      "WSAConnectByNameW(::1, " + port + ")", "closesocket"}));
}

struct Target {
  const char* listenOn;
  const char* host;
};

class ConnectionTarget : public Connection, public ::testing::WithParamInterface<Target> {};

// An IPv4-only server is reached through the IPv6 socket; a host name tries
// its addresses in turn; an empty host is the local machine, and an IPv6
// address may come in brackets.
TEST_P(ConnectionTarget, ReachesTheServer) {
  LoopbackListener listener(GetParam().listenOn);
  ServerConnection connection(Wide(GetParam().host).c_str(), listener.port());
  EXPECT_EQ(connection.Connect(), S_OK);
  EXPECT_TRUE(listener.Accept(2000));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ConnectionTarget,
                         ::testing::Values(Target{"127.0.0.1", "127.0.0.1"},
                                           Target{"::1", "::1"},
                                           Target{"127.0.0.1", "localhost"},
                                           // As on Windows: the local machine.
                                           Target{"::1", ""},
                                           Target{"::1", "[::1]"}),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::to_string(info.index);
                         });

TEST_F(Connection, ARefusedConnectionClosesItsSocketOnce) {
  ServerConnection connection(L"::1", UnusedLoopbackPort());
  EXPECT_EQ(connection.Connect(), E_FAIL);
  EXPECT_EQ(connection.socket, INVALID_SOCKET);
  EXPECT_EQ(CountCalls(standin::RecordedCalls(), "closesocket"), 1);
}

// A server that never answers: the attempt gives up after about the 21 s
// that Windows' connection retries last, not after the two minutes of Linux,
// so that retrying once a second keeps its pace.
TEST_F(Connection, AnUnansweredConnectGivesUpWhenWindowsWould) {
  LoopbackListener hung("::1");
  hung.StopAnswering();
  ServerConnection connection(L"::1", hung.port());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.Connect(), E_FAIL);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  EXPECT_GT(seconds, 18);
  EXPECT_LT(seconds, 30);
  EXPECT_EQ(connection.socket, INVALID_SOCKET);
}

TEST_F(Connection, ARefusedDualStackOptionFailsBeforeConnecting) {
  standin::InjectFailure("setsockopt", WSAENOPROTOOPT);
  {
    ServerConnection connection(L"::1", 8265);
    EXPECT_EQ(connection.Connect(), E_FAIL);
    EXPECT_EQ(connection.socket, INVALID_SOCKET);
  }
  const auto calls = standin::RecordedCalls();
  EXPECT_EQ(IndexOfCall(calls, "WSAConnectByNameW(::1, 8265)"), -1);
  EXPECT_EQ(CountCalls(calls, "closesocket"), 1);
}

TEST_F(Connection, NoSocketMeansNothingToClose) {
  standin::InjectFailure("socket", WSAEMFILE);
  {
    ServerConnection connection(L"::1", 8265);
    EXPECT_EQ(connection.Connect(), E_FAIL);
  }
  { ServerConnection neverConnected(L"::1", 8265); }
  EXPECT_EQ(CountCalls(standin::RecordedCalls(), "closesocket"), 0);
}

TEST_F(Connection, KeepsItsOwnCopyOfTheHostText) {
  wchar_t host[] = L"::1";
  ServerConnection connection(host, 1);
  host[0] = L'x';
  EXPECT_STREQ(connection.host, L"::1");
}

struct PortText {
  int32_t port;
  const char* text;
};

TEST_F(Connection, ThePortGoesAsItsDecimalText) {
  const PortText cases[] = {{0, "0"}, {8265, "8265"}, {65535, "65535"}};
  for (const PortText& each : cases) {
    standin::ClearRecordedCalls();
    // Nothing is really connected to: a local tavrin may listen on 8265.
    standin::InjectFailure("WSAConnectByNameW", WSAECONNREFUSED);
    ServerConnection connection(L"::1", each.port);
    connection.Connect();
    EXPECT_NE(IndexOfCall(standin::RecordedCalls(),
                          std::string("WSAConnectByNameW(::1, ") + each.text + ")"),
              -1)
        << "port " << each.port;
  }
}

// A resolver may wrap a number past 65535 into another port: such an attempt
// fails before anything is resolved or made.
TEST_F(Connection, APortOutsideTheRangeFailsWithoutASocket) {
  for (const int32_t port : {-1, -2147483647 - 1, 65536, 70000, 2147483647}) {
    standin::ClearRecordedCalls();
    ServerConnection connection(L"::1", port);
    EXPECT_EQ(connection.Connect(), E_FAIL) << "port " << port;
    EXPECT_EQ(connection.socket, INVALID_SOCKET);
    EXPECT_EQ(standin::RecordedCalls(), std::vector<std::string>{}) << "port " << port;
  }
}

TEST_F(Connection, ANameThatDoesNotResolveIsAnOrdinaryFailure) {
  for (const wchar_t* host : {L"no-such-host.invalid", L"[no-such-host.invalid]"}) {
    ServerConnection connection(host, 8265);
    EXPECT_EQ(connection.Connect(), E_FAIL);
    EXPECT_EQ(connection.socket, INVALID_SOCKET);
  }
}

}  // namespace
