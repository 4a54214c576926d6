// A time of the steady clock as seconds, for the arithmetic of the clock
// estimates, which work in doubles.
#pragma once

#include <chrono>

inline double SecondsOf(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}
