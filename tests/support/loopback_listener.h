// The test's end of a connection: a listener on a loopback address that
// accepts one connection at a time and reads what arrives. Neutral types only,
// so that tests of the program's Windows-facing code can include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class LoopbackListener {
 public:
  // Listens on `address` ("127.0.0.1" or "::1") at a free port, or at `port`,
  // waiting up to a minute while something else holds it.
  explicit LoopbackListener(const std::string& address, int port = 0);
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  int port() const { return port_; }
  bool Accept(int timeoutMs);
  // Reads until `bytes` have arrived, the peer closes, or `timeoutMs` pass.
  std::vector<uint8_t> Read(size_t bytes, int timeoutMs);
  // Reads until the peer closes or `timeoutMs` pass.
  std::vector<uint8_t> ReadToEnd(int timeoutMs);
  // One read of what has arrived, waiting up to `timeoutMs` for something;
  // returns 0 when the peer has closed or nothing came.
  size_t ReadSome(uint8_t* buffer, size_t capacity, int timeoutMs);
  // Ends the accepted connection with a reset, as a crashed server would.
  void ResetConnection();
  // Fills the listen queue with a connection nobody accepts: the system then
  // leaves further connection requests unanswered, as a server that has hung
  // or an address that drops packets does.
  void StopAnswering();

 private:
  int listenFd_ = -1;
  int connectionFd_ = -1;
  int queueFillerFd_ = -1;
  int port_ = 0;
};

// A port that nothing here holds on any address, nor will take for an
// outgoing connection.
int UnusedLoopbackPort();

