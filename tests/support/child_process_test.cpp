// What a test starts ends with it, however the test ends: one killed at
// its time-out leaves none of its children or process groups running.
#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Whether `pid` is a process that has not ended (a zombie has).
bool Running(pid_t pid) {
  FILE* stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return false;
  char state = 0;
  const bool read = fscanf(stat, "%*d %*s %c", &state) == 1;
  fclose(stat);
  return read && state != 'Z';
}

// A long process in a group of its own, as the headless browser's are,
// registered by hand.
pid_t SleeperGroup() {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  EndWithThisProcess(-pid);
  return pid;
}

// A test process that starts a long child (from a thread of its own, as
// some tests do) and a long process group, says their pids, and waits to
// be killed; returns the test's pid and theirs.
struct KilledTest {
  pid_t test = -1;
  pid_t started[2] = {-1, -1};
};

KilledTest StartKilledTest() {
  KilledTest killed;
  int said[2];
  if (pipe(said) != 0) return killed;
  killed.test = fork();
  if (killed.test == 0) {
    close(said[0]);
    std::thread([&] {
      auto sleeper = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sleep", "60"});
      const pid_t started[2] = {sleeper->pid(), SleeperGroup()};
      if (write(said[1], started, sizeof started) != sizeof started) _exit(1);
      sleeper.release();  // as a killed test would, without its destructor
    }).join();
    pause();
    _exit(0);
  }
  close(said[1]);
  if (read(said[0], killed.started, sizeof killed.started) != sizeof killed.started) {
    killed.started[0] = killed.started[1] = -1;
  }
  close(said[0]);
  return killed;
}

TEST(ChildProcess, ATestKilledAtItsTimeOutLeavesNothingItStartedRunning) {
  const KilledTest killed = StartKilledTest();
  ASSERT_GT(killed.test, 0);
  for (const pid_t pid : killed.started) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Running(pid));
  }
  kill(killed.test, SIGKILL);
  waitpid(killed.test, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((Running(killed.started[0]) || Running(killed.started[1])) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Running(killed.started[0])) << "the killed test's child still runs";
  EXPECT_FALSE(Running(killed.started[1])) << "the killed test's process group still runs";
}

}  // namespace
