/*
 * Each call reads /proc afresh, and one directory walker feeds both the thread run times and the
 * socket set. Run times are summed on the spot or kept in a map, which lets a total outlast its
 * threads. Entries that vanish between listing and reading are passed over, so a process that has
 * gone yields 0, -1 or an empty set.
 */
#include "process_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>

namespace {

// Calls `each` with every entry's name in `folder`, but . and ..
template <typename Each>
void ForEachEntry(const std::string& folder, Each each) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") each(name);
  }
  closedir(listing);
}

// Calls `each` with every thread of `pid` and its run time in nanoseconds.
template <typename Each>
void ForEachThreadRunTime(pid_t pid, Each each) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  ForEachEntry(tasks, [&](const std::string& task) {
    std::ifstream schedstat(tasks + "/" + task + "/schedstat");
    int64_t runNs = 0;
    // The first field is time on the CPU; a thread that has ended fails the read and is left out.
    if (schedstat >> runNs) each(task, runNs);
  });
}

}  // namespace

int64_t ThreadRunTimeNs(pid_t pid) {
  int64_t total = 0;
  ForEachThreadRunTime(pid, [&](const std::string&, int64_t runNs) { total += runNs; });
  return total;
}

void ThreadRunTimes::Sample(pid_t pid) {
  ForEachThreadRunTime(pid, [&](const std::string& task, int64_t runNs) {
    // Replaces, not adds, since the kernel's count is cumulative: samples of 5 and then 8 leave 8.
    byThread_[std::to_string(pid) + "/" + task] = runNs;
  });
}

int64_t ThreadRunTimes::TotalNs() const {
  int64_t total = 0;
  for (const auto& [thread, runNs] : byThread_) total += runNs;
  return total;
}

int64_t CallingThreadRunTimeNs() {
  std::ifstream schedstat("/proc/thread-self/schedstat");
  int64_t runNs = 0;
  schedstat >> runNs;
  return runNs;
}

pid_t ChildNamed(pid_t parent, const std::string& name) {
  const std::string self = std::to_string(parent);
  // The task numbered like its process is the main thread; the file lists the children of that
  // thread.
  std::ifstream children("/proc/" + self + "/task/" + self + "/children");
  for (pid_t child; children >> child;) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string command;
    // The kernel cuts comm to 15 characters and >> stops at a space, so `name` must fit that.
    if (comm >> command && command == name) return child;
  }
  return -1;
}

int64_t ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string field; status >> field;) {
    int64_t kb = 0;
    if (field == "VmRSS:" && status >> kb) return kb;
  }
  return 0;
}

std::set<std::string> OpenSockets(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::set<std::string> sockets;
  ForEachEntry(fds, [&](const std::string& fd) {
    char target[256];
    // readlink writes no terminating zero, so the string is built from the length.
    const ssize_t length = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (length <= 0) return;
    const std::string link(target, static_cast<size_t>(length));
    if (link.rfind("socket:", 0) == 0) sockets.insert(link);
  });
  return sockets;
}
