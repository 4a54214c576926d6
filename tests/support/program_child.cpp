#include "program_child.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "call_log.h"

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

[[noreturn]] void RunEntryPoint(const std::vector<std::wstring>& args,
                                const std::function<void()>& setup, int outFd, int errFd,
                                int reportFd) {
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
  WriteAll(reportFd, log);
  _exit(status & 0xFF);
}

}  // namespace

ProgramChild::ProgramChild(const std::vector<std::wstring>& args,
                           const std::function<void()>& setup) {
  Fork([&](int outFd, int errFd, int reportFd) {
    RunEntryPoint(args, setup, outFd, errFd, reportFd);
  });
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
