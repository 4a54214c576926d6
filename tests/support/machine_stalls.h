// The machine's own stalls, noted while a test plays. A thread on each
// processor this process may run on wakes every 2 ms and notes each wake-up
// that came late by `leastSeconds` or more. A virtual machine's processor
// stands still now and then for 10 to 15 ms with nothing else running (the
// host's doing): whatever was to run on it then, a player or the sound
// server, stood still as long, and a buffer shorter than that ran dry.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class MachineStalls {
 public:
  explicit MachineStalls(double leastSeconds = 0.008);
  ~MachineStalls();
  MachineStalls(const MachineStalls&) = delete;
  MachineStalls& operator=(const MachineStalls&) = delete;

  struct Stall {
    double from;  // CLOCK_MONOTONIC, s: when the wake-up was due
    double to;    // when it came
    int processor;
  };
  void Stop();
  // The stalls that overlap `from` to `to` (CLOCK_MONOTONIC, s).
  std::vector<Stall> Between(double from, double to) const;

 private:
  void Watch(int processor);

  const double leastSeconds_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> watchers_;
  mutable std::mutex mutex_;
  std::vector<Stall> stalls_;
};
