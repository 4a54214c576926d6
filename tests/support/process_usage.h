// What a running process costs the machine, read from /proc: the run time of
// its threads and the sockets it holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

// The run time of every thread the process has now, in nanoseconds, as the
// scheduler counts it (/proc/PID/task/*/schedstat).
int64_t ThreadRunTimeNs(pid_t pid);

// The sockets the process holds open, each by its inode ("socket:[N]"): a
// socket that is not in an earlier set is a new connection.
std::set<std::string> OpenSockets(pid_t pid);
