// Runs the program's entry point in a forked child with its standard output
// and standard error captured, the way a user's console would show them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ProgramOutput {
  std::string out;
  std::string err;
};

class ProgramChild {
 public:
  // Forks; the child runs `setup` (to script the platform), then wmain with
  // `args` (the program's name first), then writes the platform call log for
  // the parent and exits with wmain's result.
  ProgramChild(const std::vector<std::wstring>& args, const std::function<void()>& setup);
  // Forks and runs the executable `command[0]` with the rest as its arguments.
  explicit ProgramChild(const std::vector<std::string>& command);
  ProgramChild(const ProgramChild&) = delete;
  ProgramChild& operator=(const ProgramChild&) = delete;
  ~ProgramChild();

  // Reads output until `done` holds for what has arrived, or `timeoutMs` pass.
  bool WaitFor(const std::function<bool(const ProgramOutput&)>& done, int timeoutMs);
  bool WaitForOut(const std::string& text, int timeoutMs);
  bool WaitForErr(const std::string& text, int timeoutMs);

  // Waits up to `timeoutMs` for the child to exit by itself and reads all it
  // wrote. Returns its exit status (0 to 255), or -1 when it had to be killed.
  int Finish(int timeoutMs);
  void Kill();
  void Signal(int signalNumber);

  const ProgramOutput& output() const { return output_; }
  // The platform calls the child recorded, available after Finish.
  const std::vector<std::string>& calls() const { return calls_; }
  pid_t pid() const { return pid_; }

 private:
  // Forks; the child runs `body` with its output going to the pipes.
  void Fork(const std::function<void(int outFd, int errFd, int callsFd)>& body);
  void ReadAvailable(int timeoutMs);
  void CloseAll();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int callsFd_ = -1;
  ProgramOutput output_;
  std::string callsText_;
  std::vector<std::string> calls_;
};

// Runs the entry point to its end (killing it after `timeoutMs`).
struct ProgramRun {
  int exitStatus;
  ProgramOutput output;
  std::vector<std::string> calls;
};
ProgramRun RunProgram(const std::vector<std::wstring>& args, const std::function<void()>& setup,
                      int timeoutMs = 10000);

// Counts the lines of `text` that are exactly `line` (without its newline).
int CountLines(const std::string& text, const std::string& line);
