// Runs the program's entry point in a forked child with its output captured.
#pragma once

#include "child_process.h"

class ProgramChild : public ChildProcess {
 public:
  // The child runs `setup` (to script the platform), then wmain with `args`
  // (the program's name first), then hands the platform call log to the
  // parent and exits with wmain's result.
  ProgramChild(const std::vector<std::wstring>& args, const std::function<void()>& setup);
  ~ProgramChild() override;

  // Asks a child that runs on (the streaming loop never returns) to hand
  // over its call log and exit, and waits for that.
  void StopAndReport(int timeoutMs);

  // The platform calls the child recorded, once it has finished.
  std::vector<std::string> calls() const;

 private:
  int stopFd_ = -1;
};

// Runs the entry point to its end (killing it after `timeoutMs`).
struct ProgramRun {
  int exitStatus;
  ProgramOutput output;
  std::vector<std::string> calls;
};
ProgramRun RunProgram(const std::vector<std::wstring>& args, const std::function<void()>& setup,
                      int timeoutMs = 10000);
