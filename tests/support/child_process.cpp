/*
 * Runs a child process and gathers what it writes through three pipes: output, errors and a
 * report. Fork sets up the pipes and the child, and ReadAvailable moves arriving bytes into the
 * buffers. WaitFor drives that reading, so text accumulates only while a caller waits. Finish or
 * Kill reaps the child, and the destructor kills one still running.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {
using Clock = std::chrono::steady_clock;
}

ChildProcess::ChildProcess(const std::vector<std::string>& command) {
  Fork([&](int outFd, int errFd, int reportFd) {
    // The dup2 copies lose close-on-exec and so survive execv, while the pipe descriptors
    // themselves close there.
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    close(reportFd);
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  });
}

void ChildProcess::Fork(const std::function<void(int outFd, int errFd, int reportFd)>& body) {
  int outPipe[2];
  int errPipe[2];
  int reportPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(reportPipe, O_CLOEXEC) != 0) {
    abort();
  }
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  fflush(stdout);
  fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    close(reportPipe[0]);
    body(outPipe[1], errPipe[1], reportPipe[1]);
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file and Finish would wait
  // out its timeout.
  close(outPipe[1]);
  close(errPipe[1]);
  close(reportPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  reportFd_ = reportPipe[0];
}

ChildProcess::~ChildProcess() {
  Kill();
  CloseAll();
}

void ChildProcess::CloseAll() {
  for (int* fd : {&outFd_, &errFd_, &reportFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void ChildProcess::ReadAvailable(int timeoutMs) {
  int* owners[3] = {&outFd_, &errFd_, &reportFd_};
  std::string* sinks[3] = {&output_.out, &output_.err, &report_};
  pollfd fds[3];
  // A pipe already closed is -1 here, which poll skips, leaving its revents 0.
  for (int i = 0; i < 3; ++i) fds[i] = {*owners[i], POLLIN, 0};
  if (poll(fds, 3, timeoutMs) <= 0) return;
  for (int i = 0; i < 3; ++i) {
    // A hang-up can arrive with data still queued, so the pipe is closed only once read returns no
    // more.
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else {
      close(*owners[i]);
      *owners[i] = -1;
    }
  }
}

bool ChildProcess::WaitFor(const std::function<bool(const ProgramOutput&)>& done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done(output_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || (outFd_ < 0 && errFd_ < 0 && reportFd_ < 0)) return done(output_);
    ReadAvailable(static_cast<int>(left));
  }
  return true;
}

bool ChildProcess::WaitForOut(const std::string& text, int timeoutMs) {
  return WaitFor([&](const ProgramOutput& o) { return o.out.find(text) != std::string::npos; },
                 timeoutMs);
}

bool ChildProcess::WaitForErr(const std::string& text, int timeoutMs) {
  return WaitFor([&](const ProgramOutput& o) { return o.err.find(text) != std::string::npos; },
                 timeoutMs);
}

int ChildProcess::Finish(int timeoutMs) {
  // Draining comes before waitpid because a child blocked on a full pipe could not exit.
  WaitFor([this](const ProgramOutput&) { return outFd_ < 0 && errFd_ < 0 && reportFd_ < 0; },
          timeoutMs);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    usleep(5000);
  }
  if (done == 0) {
    Kill();
    return -1;
  }
  // Once reaped, the pid may be reused, so Signal and Kill must no longer reach it.
  pid_ = -1;
  CloseAll();
  endingSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Signal(int signalNumber) {
  if (pid_ > 0) kill(pid_, signalNumber);
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int CountLines(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  int count = 0;
  // Whole lines are compared: "a" counts twice in "a\nab\na", the unterminated last line included.
  for (std::string each; std::getline(lines, each);) count += each == line ? 1 : 0;
  return count;
}
