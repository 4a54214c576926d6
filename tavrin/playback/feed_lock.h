// The lock the polling thread and a player share over a feed. Built into a
// browser's audio worklet (WebAssembly, browser_player.h) there is one thread
// and no lock: the C++ library there has none.
#pragma once

#if defined(__wasm__)
class FeedMutex {};
class FeedLock {
 public:
  explicit FeedLock(FeedMutex&) {}
  ~FeedLock() {}  // held for its scope, as the real one is
};
#else
#include <mutex>
using FeedMutex = std::mutex;
using FeedLock = std::unique_lock<std::mutex>;
#endif
