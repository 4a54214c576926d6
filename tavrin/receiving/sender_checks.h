// Who may send to tavrin, and how fast an orlune can send.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A plain decimal number, digits only (no sign, space or base), of at most
// `most`; false for anything else.
bool ParseDecimal(const std::string& text, int most, int* value);

// Addresses or networks ("192.168.1.0/24", "fd00::/8", "::1") that may send.
// An IPv4 entry also matches the IPv4-mapped IPv6 form a dual-stack listener
// sees. An empty list allows everyone.
class AllowList {
 public:
  // False when `entry` is not an address with an optional prefix length.
  bool Add(const std::string& entry);
  bool Allows(const sockaddr_storage& peer) const;
  bool empty() const { return networks_.empty(); }

 private:
  struct Network {
    uint8_t address[16];  // IPv4 in its mapped IPv6 form
    int prefixBits;
  };
  std::vector<Network> networks_;
};

// orlune sends 352,800 bytes a second, and after a stall at most what its
// ring held (2 s) at once. A sender that has sent more than its time since it
// connected allows, plus a few seconds' slack and a hundredth of that time
// for clocks that drift, streams far faster than an orlune: whatever it is,
// it would fill the disk.
class RateGuard {
 public:
  explicit RateGuard(std::chrono::steady_clock::time_point connected) : connected_(connected) {}
  bool TooFast(uint64_t bytesSoFar, std::chrono::steady_clock::time_point now) const;

 private:
  std::chrono::steady_clock::time_point connected_;
};
