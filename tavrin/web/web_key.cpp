/*
 * Makes, loads and checks the key. LoadWebKey takes the file's first line and turns to WriteNewKey
 * only when the file does not exist, so one that is unreadable or malformed is reported and left
 * as it was. WriteNewKey gets its key from NewWebKey, whose empty string means failure.
 */
#include "tavrin/web/web_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

constexpr size_t kKeyBytes = 16;
constexpr size_t kLeastKeyLength = 16;

bool KeyCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_';
}

bool WellFormed(const std::string& key) {
  if (key.size() < kLeastKeyLength) return false;
  for (const char c : key) {
    if (!KeyCharacter(c)) return false;
  }
  return true;
}

bool WriteNewKey(const std::string& path, std::string* key, std::string* error) {
  *key = NewWebKey();
  if (key->empty()) {
    *error = "no randomness for a key";
    return false;
  }
  // O_EXCL makes this fail, not write over it, if something has appeared at the path since
  // LoadWebKey looked.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::string line = *key + "\n";
  if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      fsync(fd) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace

std::string NewWebKey() {
  unsigned char bytes[kKeyBytes];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char byte : bytes) {
    // High half first: 0xA7 becomes "a7", so 16 bytes give 32 characters.
    key += kDigits[byte >> 4];
    key += kDigits[byte & 0xf];
  }
  return key;
}

bool LoadWebKey(const std::string& path, std::string* key, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    if (errno == ENOENT) return WriteNewKey(path, key, error);
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  // Trailing carriage returns and spaces are dropped below, so a file with CRLF line ends still
  // passes WellFormed.
  std::getline(file, *key);
  while (!key->empty() && (key->back() == '\r' || key->back() == ' ')) key->pop_back();
  if (!WellFormed(*key)) {
    *error = path + " holds no key: one line of at least 16 letters, digits, '-' or '_'";
    return false;
  }
  return true;
}

bool KeyMatches(const std::string& key, const std::string& shown) {
  // Every character of the key is compared, whatever `shown` is.
  unsigned char difference = key.size() == shown.size() ? 0 : 1;
  for (size_t i = 0; i < key.size(); ++i) {
    const char other = i < shown.size() ? shown[i] : '\0';
    // The OR keeps an earlier mismatch, which no later equal character can clear.
    difference |= static_cast<unsigned char>(key[i] ^ other);
  }
  // Without the second test, an empty key would match an empty `shown`.
  return difference == 0 && !key.empty();
}
