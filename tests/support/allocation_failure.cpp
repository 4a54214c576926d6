// Replaces the nothrow array form of operator new for the test executable.
#include "allocation_failure.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace {
std::atomic<int> allocationsUntilFailure{-1};
}

void FailNothrowArrayAllocation(int skip) { allocationsUntilFailure.store(skip); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (allocationsUntilFailure.load() >= 0 && allocationsUntilFailure.fetch_sub(1) == 0) {
    return nullptr;
  }
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
