// A child process with its standard output and standard error captured, the
// way a user's console would show them, and bounded waits on what it prints.
// Children still running when the process that started them ends, however
// it ends, are killed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ProgramOutput {
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Forks and runs the executable `command[0]` with the rest as its arguments.
  explicit ChildProcess(const std::vector<std::string>& command);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  virtual ~ChildProcess();

  // Reads output until `done` holds for what has arrived, or `timeoutMs` pass.
  bool WaitFor(const std::function<bool(const ProgramOutput&)>& done, int timeoutMs);
  bool WaitForOut(const std::string& text, int timeoutMs);
  bool WaitForErr(const std::string& text, int timeoutMs);

  // Waits up to `timeoutMs` for the child to exit by itself and reads all it
  // wrote. Returns its exit status (0 to 255), or -1 when it had to be killed.
  int Finish(int timeoutMs);
  // The signal that ended the child, once Finish saw it end; 0 if none did.
  int endingSignal() const { return endingSignal_; }
  void Kill();
  void Signal(int signalNumber);

  const ProgramOutput& output() const { return output_; }
  // While the child runs; -1 once it has been seen to end.
  pid_t pid() const { return pid_; }

 protected:
  ChildProcess() = default;
  // Forks; the child runs `body` with its output going to the pipes, and may
  // write a report to `reportFd` that the parent reads as report().
  void Fork(const std::function<void(int outFd, int errFd, int reportFd)>& body);
  const std::string& report() const { return report_; }

 private:
  void ReadAvailable(int timeoutMs);
  void CloseAll();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int reportFd_ = -1;
  ProgramOutput output_;
  std::string report_;
  int endingSignal_ = 0;
};

// Counts the lines of `text` that are exactly `line` (without its newline).
int CountLines(const std::string& text, const std::string& line);

// A process started otherwise (or a process group, as minus its id) is
// killed as a ChildProcess's is, should this process end before it is
// forgotten, once reaped.
void EndWithThisProcess(pid_t process);
void ForgetProcess(pid_t process);
