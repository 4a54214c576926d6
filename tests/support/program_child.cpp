#include "program_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "call_log.h"

int wmain(int argc, wchar_t* argv[]);

namespace {

using Clock = std::chrono::steady_clock;

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void RunChild(const std::vector<std::wstring>& args,
                           const std::function<void()>& setup, int outFd, int errFd,
                           int callsFd) {
  dup2(outFd, STDOUT_FILENO);
  dup2(errFd, STDERR_FILENO);
  // A console shows each line as it is printed; a pipe would hold them back.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setup();
  std::vector<std::vector<wchar_t>> texts;
  for (const auto& arg : args) texts.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
  std::vector<wchar_t*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const int status = wmain(static_cast<int>(args.size()), argv.data());
  fflush(stdout);
  fflush(stderr);
  std::string log;
  for (const auto& call : standin::RecordedCalls()) log += call + "\n";
  WriteAll(callsFd, log);
  _exit(status & 0xFF);
}

}  // namespace

ProgramChild::ProgramChild(const std::vector<std::wstring>& args,
                           const std::function<void()>& setup) {
  Fork([&](int outFd, int errFd, int callsFd) { RunChild(args, setup, outFd, errFd, callsFd); });
}

ProgramChild::ProgramChild(const std::vector<std::string>& command) {
  Fork([&](int outFd, int errFd, int callsFd) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    close(callsFd);
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  });
}

void ProgramChild::Fork(const std::function<void(int outFd, int errFd, int callsFd)>& body) {
  int outPipe[2];
  int errPipe[2];
  int callsPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(callsPipe) != 0) abort();
  fflush(stdout);
  fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    close(callsPipe[0]);
    body(outPipe[1], errPipe[1], callsPipe[1]);
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  close(callsPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  callsFd_ = callsPipe[0];
}

ProgramChild::~ProgramChild() {
  Kill();
  CloseAll();
}

void ProgramChild::CloseAll() {
  for (int* fd : {&outFd_, &errFd_, &callsFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void ProgramChild::ReadAvailable(int timeoutMs) {
  int* owners[3] = {&outFd_, &errFd_, &callsFd_};
  std::string* sinks[3] = {&output_.out, &output_.err, &callsText_};
  pollfd fds[3];
  for (int i = 0; i < 3; ++i) fds[i] = {*owners[i], POLLIN, 0};
  if (poll(fds, 3, timeoutMs) <= 0) return;
  for (int i = 0; i < 3; ++i) {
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

bool ProgramChild::WaitFor(const std::function<bool(const ProgramOutput&)>& done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done(output_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || (outFd_ < 0 && errFd_ < 0 && callsFd_ < 0)) return done(output_);
    ReadAvailable(static_cast<int>(left));
  }
  return true;
}

bool ProgramChild::WaitForOut(const std::string& text, int timeoutMs) {
  return WaitFor([&](const ProgramOutput& o) { return o.out.find(text) != std::string::npos; },
                 timeoutMs);
}

bool ProgramChild::WaitForErr(const std::string& text, int timeoutMs) {
  return WaitFor([&](const ProgramOutput& o) { return o.err.find(text) != std::string::npos; },
                 timeoutMs);
}

int ProgramChild::Finish(int timeoutMs) {
  WaitFor([this](const ProgramOutput&) { return outFd_ < 0 && errFd_ < 0 && callsFd_ < 0; },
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
  std::istringstream lines(callsText_);
  for (std::string line; std::getline(lines, line);) calls_.push_back(line);
  pid_ = -1;
  CloseAll();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ProgramChild::Signal(int signalNumber) {
  if (pid_ > 0) kill(pid_, signalNumber);
}

void ProgramChild::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ProgramRun RunProgram(const std::vector<std::wstring>& args, const std::function<void()>& setup,
                      int timeoutMs) {
  ProgramChild child(args, setup);
  const int status = child.Finish(timeoutMs);
  return {status, child.output(), child.calls()};
}

int CountLines(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string each; std::getline(lines, each);) count += each == line ? 1 : 0;
  return count;
}
