// What a running process costs the machine, read from /proc: the run time of
// its threads and the sockets it holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

// The run time of every thread the process has now, in nanoseconds, as the
// scheduler counts it (/proc/PID/task/*/schedstat).
int64_t ThreadRunTimeNs(pid_t pid);
// The same of the thread that asks (/proc/thread-self/schedstat).
int64_t CallingThreadRunTimeNs();

// The run time of a process's threads over a while, those that end meanwhile
// among them: each Sample() reads every thread's, and a thread that has
// ended keeps what it had run at the last sample that saw it (a browser's
// peer, say, whose threads go with it).
class ThreadRunTimes {
 public:
  void Sample(pid_t pid);
  int64_t TotalNs() const;

 private:
  std::map<std::string, int64_t> byThread_;  // "PID/TID" -> ns
};

// The child of `parent` whose command is `name`, or -1.
pid_t ChildNamed(pid_t parent, const std::string& name);

// The memory the process holds now (VmRSS), in KiB; 0 once it has gone.
int64_t ResidentKb(pid_t pid);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
// A program built with a sanitizer, as the tests are, keeps memory it freed
// aside (AddressSanitizer's quarantine, ThreadSanitizer's shadow): its memory
// compares with an earlier reading only in a plain build.
constexpr bool kFreedMemoryIsReturned = !kSanitizedBuild;

// The sockets the process holds open, each by its inode ("socket:[N]"): a
// socket that is not in an earlier set is a new connection.
std::set<std::string> OpenSockets(pid_t pid);
