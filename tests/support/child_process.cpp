#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {
using Clock = std::chrono::steady_clock;

// What a test or benchmark started and had not ended when it died (killed
// at its time-out, or ended by an uncaught exception) is ended by a
// watchdog process of its own: told of each child (or process group, as
// minus its id) as it starts and as it is reaped, it kills those still
// running once the process's end of their socket closes, which the system
// does when the process ends, however it ends.
class StrayWatchdog {
 public:
  // This process's: a process forked from one that had a watchdog lets go
  // of that one's and starts its own.
  static StrayWatchdog& Get() {
    static std::mutex starting;
    static StrayWatchdog watchdog;
    std::lock_guard<std::mutex> lock(starting);
    if (watchdog.owner_ != getpid()) watchdog.Start();
    return watchdog;
  }
  void Started(pid_t process) { Tell('+', process); }
  void Reaped(pid_t process) { Tell('-', process); }
  // A forked child lets go of its parent's watchdog, or the parent's end
  // would not be seen to close while the child runs on.
  void LetGo() {
    if (toWatchdog_ >= 0) close(toWatchdog_);
    toWatchdog_ = -1;
  }

 private:
  void Start() {
    LetGo();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    const pid_t watchdog = fork();
    if (watchdog < 0) abort();
    if (watchdog == 0) Watch(fds[0]);
    close(fds[0]);
    toWatchdog_ = fds[1];
    owner_ = getpid();
  }

  [[noreturn]] static void Watch(int fromProcess) {
    // Nothing else of the process's is held open here: not its output,
    // its sockets, nor the write ends of its children's pipes.
    const int nowhere = open("/dev/null", O_WRONLY);
    if (dup2(fromProcess, STDIN_FILENO) < 0 || dup2(nowhere, STDOUT_FILENO) < 0 ||
        dup2(nowhere, STDERR_FILENO) < 0) {
      _exit(1);
    }
    close_range(STDERR_FILENO + 1, ~0U, 0);
    std::set<pid_t> running;
    std::string pending;
    char buffer[512];
    for (ssize_t n; (n = read(STDIN_FILENO, buffer, sizeof buffer)) != 0;) {
      if (n < 0) continue;  // interrupted
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const auto process = static_cast<pid_t>(atol(pending.c_str() + 1));
        if (pending[0] == '+') running.insert(process);
        if (pending[0] == '-') running.erase(process);
      }
    }
    for (const pid_t process : running) kill(process, SIGKILL);
    _exit(0);
  }

  // One send of a short line: whole, whichever thread sends; a watchdog
  // that is gone (killed with the process group, say) raises no SIGPIPE.
  void Tell(char sign, pid_t process) {
    char line[32];
    const int length = snprintf(line, sizeof line, "%c%d\n", sign, static_cast<int>(process));
    if (send(toWatchdog_, line, static_cast<size_t>(length), MSG_NOSIGNAL) < 0) return;
  }

  pid_t owner_ = -1;
  int toWatchdog_ = -1;
};
}  // namespace

void EndWithThisProcess(pid_t process) { StrayWatchdog::Get().Started(process); }

void ForgetProcess(pid_t process) { StrayWatchdog::Get().Reaped(process); }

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
  StrayWatchdog& watchdog = StrayWatchdog::Get();
  fflush(stdout);
  fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    watchdog.LetGo();
    close(outPipe[0]);
    close(errPipe[0]);
    close(reportPipe[0]);
    body(outPipe[1], errPipe[1], reportPipe[1]);
    _exit(127);
  }
  watchdog.Started(pid_);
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
  StrayWatchdog::Get().Reaped(pid_);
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
  StrayWatchdog::Get().Reaped(pid_);
  pid_ = -1;
}

int CountLines(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  int count = 0;
  // Whole lines are compared: "a" counts twice in "a\nab\na", the unterminated last line included.
  for (std::string each; std::getline(lines, each);) count += each == line ? 1 : 0;
  return count;
}
