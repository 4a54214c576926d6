/*
 * Runs wmain in a forked child and keeps two pipes beside its captured output: a stop pipe from
 * parent to child, and a report pipe that carries the recorded platform calls back, one a line.
 * The child hands over its log through Report, either when wmain returns or when a stop byte
 * arrives while it still runs. The parent splits that log in calls(), which is of use only after
 * Finish.
 */
#include "program_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <sstream>
#include <thread>

#include "platform_controls.h"

int wmain(int argc, wchar_t* argv[]);

namespace {

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// _exit leaves stdio buffers unwritten, so both streams are flushed first. An exit status has one
// byte: -1 arrives as 255, and 256 as 0.
[[noreturn]] void Report(int reportFd, int status) {
  fflush(stdout);
  fflush(stderr);
  std::string log;
  for (const auto& call : standin::RecordedCalls()) log += call + "\n";
  WriteAll(reportFd, log);
  _exit(status & 0xFF);
}

[[noreturn]] void RunEntryPoint(const std::vector<std::wstring>& args,
                                const std::function<void()>& setup, int outFd, int errFd,
                                int reportFd, int stopFd) {
  // A byte on the stop pipe, or its closing, ends the child with its report.
  std::thread([=] {
    char byte;
    // The read blocks until the parent writes or closes its end. A closed pipe reads as 0 bytes,
    // and the child then ends with 137 and no report.
    if (read(stopFd, &byte, 1) == 1) Report(reportFd, 0);
    _exit(137);
  }).detach();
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
  Report(reportFd, wmain(static_cast<int>(args.size()), argv.data()));
}

}  // namespace

ProgramChild::ProgramChild(const std::vector<std::wstring>& args,
                           const std::function<void()>& setup) {
  int stopPipe[2];
  if (pipe2(stopPipe, O_CLOEXEC) != 0) abort();
  Fork([&](int outFd, int errFd, int reportFd) {
    // While the child held its own copy of the write end, the parent's closing it would never end
    // the read on the stop pipe.
    close(stopPipe[1]);
    RunEntryPoint(args, setup, outFd, errFd, reportFd, stopPipe[0]);
  });
  close(stopPipe[0]);
  stopFd_ = stopPipe[1];
}

ProgramChild::~ProgramChild() {
  if (stopFd_ >= 0) close(stopFd_);
}

void ProgramChild::StopAndReport(int timeoutMs) {
  const char byte = 's';
  if (write(stopFd_, &byte, 1) != 1) return;
  Finish(timeoutMs);
}

std::vector<std::string> ProgramChild::calls() const {
  std::vector<std::string> calls;
  std::istringstream lines(report());
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  return calls;
}

ProgramRun RunProgram(const std::vector<std::wstring>& args, const std::function<void()>& setup,
                      int timeoutMs) {
  ProgramChild child(args, setup);
  const int status = child.Finish(timeoutMs);
  return {status, child.output(), child.calls()};
}
