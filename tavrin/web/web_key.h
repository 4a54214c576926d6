// The key a browser must show to listen: 128 random bits, written as 32
// hexadecimal digits, new at each start or kept in a file of the user's.
#pragma once

#include <string>

// A new random key, or "" when the system has no randomness to give.
std::string NewWebKey();

// The key in `path`: its first line. When there is no such file, a new key
// is written to it, readable by its owner only, so that the same address
// serves again after a restart. False, with `error` said, when it cannot be
// read or made, or holds no key of at least 16 characters of letters,
// digits, '-' or '_' (a key goes into an address as it is).
bool LoadWebKey(const std::string& path, std::string* key, std::string* error);

// Whether `shown` is `key`, in a time that tells nothing of how much of it
// was right.
bool KeyMatches(const std::string& key, const std::string& shown);
