/*
 * Pins a thread to each processor the process may use and lets it sleep in short steps, noting the
 * wake-ups that came too late. The threads share one list under a mutex, so Between can be asked
 * while they still run.
 */
#include "machine_stalls.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace {

constexpr double kWakeEverySeconds = 0.002;

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

MachineStalls::MachineStalls(double leastSeconds) : leastSeconds_(leastSeconds) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &allowed)) watchers_.emplace_back([this, processor] { Watch(processor); });
  }
}

MachineStalls::~MachineStalls() { Stop(); }

void MachineStalls::Stop() {
  stopping_ = true;
  for (auto& watcher : watchers_) {
    // Joined threads are skipped, so the destructor may call Stop again after a test has.
    if (watcher.joinable()) watcher.join();
  }
}

void MachineStalls::Watch(int processor) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) return;
  const timespec wait = {0, static_cast<long>(kWakeEverySeconds * 1e9)};
  while (!stopping_) {
    const double due = Now() + kWakeEverySeconds;
    nanosleep(&wait, nullptr);
    const double woken = Now();
    // With the default 0.008, a wake-up due at 10.002 s that comes at 10.009 is dropped, and one
    // at 10.011 is kept.
    if (woken - due < leastSeconds_) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    stalls_.push_back({due, woken, processor});
  }
}

std::vector<MachineStalls::Stall> MachineStalls::Between(double from, double to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Stall> overlapping;
  for (const Stall& stall : stalls_) {
    // Stalls that only partly lie in the span, or just touch its ends, count too.
    if (stall.to >= from && stall.from <= to) overlapping.push_back(stall);
  }
  return overlapping;
}
