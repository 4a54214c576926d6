#include "tavrin/receiving/sender_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "tavrin/common/stream_format.h"

namespace {

constexpr double kSlackSeconds = 5;
// The sender's clocks (its sound card's, or its counter's while quiet) drift
// against this machine's: slack that grows with the time connected keeps an
// honest sender from being closed after hours.
constexpr double kSlackPerSecondConnected = 0.01;

// The 16 bytes of an IPv6 address, or of an IPv4 one mapped into IPv6.
void MapIPv4(const in_addr& v4, uint8_t* address) {
  memset(address, 0, 10);
  address[10] = address[11] = 0xFF;
  memcpy(address + 12, &v4, 4);
}

bool PrefixMatches(const uint8_t* a, const uint8_t* b, int bits) {
  const int whole = bits / 8;
  if (memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool ParseDecimal(const std::string& text, int most, int* value) {
  if (text.empty() || text.size() > 9) return false;
  int parsed = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return false;
    parsed = parsed * 10 + (digit - '0');
  }
  if (parsed > most) return false;
  *value = parsed;
  return true;
}

bool AllowList::Add(const std::string& entry) {
  const size_t slash = entry.find('/');
  const std::string address = entry.substr(0, slash);
  Network network = {};
  int maxBits = 128;
  in_addr v4;
  if (inet_pton(AF_INET6, address.c_str(), network.address) == 1) {
    maxBits = 128;
  } else if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    MapIPv4(v4, network.address);
    maxBits = 32;
  } else {
    return false;
  }
  int bits = maxBits;
  if (slash != std::string::npos) {
    if (!ParseDecimal(entry.substr(slash + 1), maxBits, &bits)) return false;
  }
  network.prefixBits = bits + (128 - maxBits);  // an IPv4 prefix counts after the mapping
  networks_.push_back(network);
  return true;
}

bool AllowList::Allows(const sockaddr_storage& peer) const {
  if (networks_.empty()) return true;
  uint8_t address[16];
  if (peer.ss_family == AF_INET6) {
    memcpy(address, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, 16);
  } else if (peer.ss_family == AF_INET) {
    MapIPv4(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, address);
  } else {
    return false;
  }
  for (const Network& network : networks_) {
    if (PrefixMatches(address, network.address, network.prefixBits)) return true;
  }
  return false;
}

bool RateGuard::TooFast(uint64_t bytesSoFar, std::chrono::steady_clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - connected_).count();
  const double slack = kSlackSeconds + kSlackPerSecondConnected * seconds;
  return static_cast<double>(bytesSoFar) > static_cast<double>(kStreamBytesPerSecond) * (seconds + slack);
}
