// The lock the polling thread and a player share over a feed.
#pragma once

#include <mutex>

using FeedMutex = std::mutex;
using FeedLock = std::unique_lock<std::mutex>;
