#include "headless_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// What every run of it needs on a machine with no internet and no desktop;
// as root, Chromium does not start without --no-sandbox.
std::vector<std::string> Flags(const std::string& profile) {
  std::vector<std::string> flags = {
      kChromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile};
  if (geteuid() == 0) flags.push_back("--no-sandbox");
  return flags;
}

// Runs `command` in a new process group with its output to `log`.
pid_t Spawn(const std::vector<std::string>& command, const std::vector<std::string>& env,
            const std::string& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Ends the group: politely, then at once, and reaps its leader.
void EndGroup(pid_t group) {
  kill(-group, SIGCONT);
  kill(-group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (waitpid(group, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-group, SIGKILL);
      waitpid(group, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-group, SIGKILL);  // what the leader left behind
}

std::string NewFolder() {
  char name[] = "/tmp/orlune-browser-XXXXXX";
  return mkdtemp(name) != nullptr ? name : "";
}

}  // namespace

bool HeadlessBrowser::Available() { return access(kChromium, X_OK) == 0; }

HeadlessBrowser::HeadlessBrowser(const std::string& url, const std::string& soundFolder)
    : folder_(NewFolder()) {
  std::vector<std::string> command = Flags(folder_ + "/profile");
  command.push_back(url);
  group_ = Spawn(command,
                 {"PULSE_SERVER=unix:" + soundFolder + "/native", "HOME=" + folder_,
                  "XDG_RUNTIME_DIR=" + folder_},
                 folder_ + "/log");
}

HeadlessBrowser::~HeadlessBrowser() {
  if (group_ > 0) EndGroup(group_);
  if (!folder_.empty()) system(("rm -rf '" + folder_ + "'").c_str());
}

void HeadlessBrowser::Pause() { kill(-group_, SIGSTOP); }
void HeadlessBrowser::Resume() { kill(-group_, SIGCONT); }

std::string HeadlessBrowser::Log() const {
  std::ifstream file(folder_ + "/log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool HeadlessBrowser::Screenshot(const std::string& url, int width, int height,
                                 const std::string& path) {
  const std::string folder = NewFolder();
  std::vector<std::string> command = Flags(folder + "/profile");
  command.insert(command.end(), {"--hide-scrollbars", "--screenshot=" + path,
                                 "--window-size=" + std::to_string(width) + "," +
                                     std::to_string(height),
                                 "--virtual-time-budget=3000", url});
  const pid_t group = Spawn(command, {"HOME=" + folder}, folder + "/log");
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t done = 0;
  while ((done = waitpid(group, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) EndGroup(group);
  kill(-group, SIGKILL);
  system(("rm -rf '" + folder + "'").c_str());
  return done == group && access(path.c_str(), R_OK) == 0;
}
