/*
 * Runs Chromium or Firefox without a window, as a process group with a temporary folder for its
 * profile and log, and ends the group and removes the folder on destruction. Chromium is also
 * driven over a pair of DevTools pipes: Evaluate attaches to the page once, keeps the session, and
 * sends its expression through Command, which matches answers to requests by id. WaitForPage polls
 * Evaluate until a value appears. Screenshot uses none of this state and runs a separate,
 * short-lived Chromium.
 */
#include "headless_browser.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kFirefox = "/usr/bin/firefox-esr";

const char* ProgramOf(HeadlessBrowser::Engine engine) {
  return engine == HeadlessBrowser::Engine::kFirefox ? kFirefox : kChromium;
}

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

// Firefox's, in a profile of its own that lets a page play without a click,
// prints the page's console with its own output, and asks nothing at its
// first start.
std::vector<std::string> FirefoxFlags(const std::string& profile) {
  // The folder has to exist before user.js can be written into it; Firefox applies that file's
  // preferences at startup.
  mkdir(profile.c_str(), 0700);
  std::ofstream(profile + "/user.js")
      << "user_pref(\"media.autoplay.default\", 0);\n"
         "user_pref(\"media.autoplay.blocking_policy\", 0);\n"
         "user_pref(\"devtools.console.stdout.content\", true);\n"
         "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
         "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n";
  return {kFirefox, "--headless", "--no-remote", "--profile", profile};
}

// Chromium's end of the DevTools pipes (--remote-debugging-pipe): it reads
// commands from fd 3 and writes answers to fd 4.
struct DevToolsEnds {
  // -1 means no DevTools: Spawn then leaves descriptors 3 and 4 alone.
  int commands = -1;
  int answers = -1;
};

// Runs `command` in a new process group with its output to `log`, in the
// network namespace `netns` unless it is "".
pid_t Spawn(const std::vector<std::string>& command, const std::vector<std::string>& env,
            const std::string& log, const std::string& netns, DevToolsEnds devTools = {}) {
  const pid_t pid = fork();
  if (pid > 0) {
    setpgid(pid, pid);  // as the child does, so that the group is there to kill at once
    EndWithThisProcess(-pid);
  }
  // The parent leaves here, with -1 if the fork failed. What follows runs in the child, which ends
  // in execv or _exit: 126 when the namespace can't be entered, 127 when the program can't be run.
  if (pid != 0) return pid;
  setpgid(0, 0);
  if (!netns.empty()) {
    const int space = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (space < 0 || setns(space, CLONE_NEWNET) != 0) _exit(126);
    close(space);
  }
  if (devTools.commands >= 0) {
    // Above 4 first, so that neither dup2 overwrites the other's source;
    // only 3 and 4 outlive the exec.
    const int commands = fcntl(devTools.commands, F_DUPFD_CLOEXEC, 10);
    const int answers = fcntl(devTools.answers, F_DUPFD_CLOEXEC, 10);
    // dup2 does not carry over the close-on-exec flag, so 3 and 4 stay open in the browser while
    // the pipe ends and their copies close.
    dup2(commands, 3);
    dup2(answers, 4);
  }
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Both streams share one open file and its offset, so neither overwrites the other's text.
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  // putenv keeps the pointer instead of copying, so the strings in `env` have to live until the
  // exec; they are added to the inherited environment.
  for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Ends the group: politely, then at once, and reaps its leader.
void EndGroup(pid_t group) {
  // A group stopped by Pause would leave SIGTERM pending, so it is continued first and can use the
  // 3 seconds to shut down.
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
  // The id has to be negative, as Spawn registered it, and is forgotten only after the leader is
  // reaped, so that the watchdog neither misses a live group nor later kills a reused id.
  ForgetProcess(-group);
}

// A JSON string's text as UTF-8 (the escapes of the Basic Multilingual Plane).
std::string Unescaped(const std::string& json) {
  std::string text;
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 == json.size()) {
      text.push_back(json[i]);
      continue;
    }
    const char escaped = json[++i];
    if (escaped == 'n') {
      text.push_back('\n');
    } else if (escaped == 'u' && i + 4 < json.size()) {
      const auto code = static_cast<unsigned>(std::stoul(json.substr(i + 1, 4), nullptr, 16));
      i += 4;
      if (code < 0x80) {
        text.push_back(static_cast<char>(code));
      } else if (code < 0x800) {
        text.push_back(static_cast<char>(0xC0 | code >> 6));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else {
        text.push_back(static_cast<char>(0xE0 | code >> 12));
        text.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      }
    } else {
      text.push_back(escaped);  // \" \\ \/
    }
  }
  return text;
}

std::string NewFolder() {
  char name[] = "/tmp/orlune-browser-XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array; "" means that no folder was made.
  return mkdtemp(name) != nullptr ? name : "";
}

}  // namespace

bool HeadlessBrowser::Available(Engine engine) { return access(ProgramOf(engine), X_OK) == 0; }

HeadlessBrowser::HeadlessBrowser(const std::string& url, const std::string& soundFolder,
                                 Engine engine, const std::string& netns)
    : folder_(NewFolder()) {
  const std::vector<std::string> env = {"PULSE_SERVER=unix:" + soundFolder + "/native",
                                        "HOME=" + folder_, "XDG_RUNTIME_DIR=" + folder_};
  // Firefox gets no DevTools pipes, so its page is followed through Log, where the console
  // preference puts the page's messages.
  if (engine == Engine::kFirefox) {
    std::vector<std::string> command = FirefoxFlags(folder_ + "/profile");
    command.push_back(url);
    group_ = Spawn(command, env, folder_ + "/log", netns);
    return;
  }
  std::vector<std::string> command = Flags(folder_ + "/profile");
  command.insert(command.end(), {"--remote-debugging-pipe", url});
  int commands[2] = {-1, -1};
  int answers[2] = {-1, -1};
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) return;
  group_ = Spawn(command, env, folder_ + "/log", netns, {commands[0], answers[1]});
  // The browser holds its own copies of these ends. Were the answers' write end kept open here,
  // reading would never reach end of file after the browser exits.
  close(commands[0]);
  close(answers[1]);
  commands_ = commands[1];
  answers_ = answers[0];
}

HeadlessBrowser::~HeadlessBrowser() {
  if (commands_ >= 0) close(commands_);
  if (answers_ >= 0) close(answers_);
  if (group_ > 0) EndGroup(group_);
  // Comes after EndGroup, since a browser still running could write into the folder while it is
  // being removed.
  if (!folder_.empty()) system(("rm -rf '" + folder_ + "'").c_str());
}

// SIGSTOP can't be caught and goes to the whole group, so the browser's helper processes in it
// freeze too.
void HeadlessBrowser::Pause() { kill(-group_, SIGSTOP); }
void HeadlessBrowser::Resume() { kill(-group_, SIGCONT); }

// One DevTools command, in `session` unless it is "", and its answer: the
// messages before it (events) are passed over. "" if none came in 5 s.
std::string HeadlessBrowser::Command(const std::string& method, const std::string& params,
                                     const std::string& session) {
  const int id = ++commandsSent_;
  std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                        "\",\"params\":" + params +
                        (session.empty() ? "" : ",\"sessionId\":\"" + session + "\"") + "}";
  // On the pipe a zero byte ends each message, in both directions; size() counts it, so it is
  // written as well.
  message.push_back('\0');
  if (write(commands_, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
    return "";
  }
  // The comma keeps id 1 from matching the answer to id 12.
  const std::string mine = "{\"id\":" + std::to_string(id) + ",";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // What was read but not yet used stays in unanswered_ between calls, so a message may arrive
    // in pieces, and a late answer to a command that timed out is dropped here by its id.
    const size_t end = unanswered_.find('\0');
    if (end != std::string::npos) {
      std::string answer = unanswered_.substr(0, end);
      unanswered_.erase(0, end + 1);
      if (answer.rfind(mine, 0) == 0) return answer;
      continue;
    }
    pollfd ready = {answers_, POLLIN, 0};
    char buffer[65536];
    const ssize_t n = poll(&ready, 1, 100) > 0 ? read(answers_, buffer, sizeof buffer) : 0;
    // Zero bytes with an event set is end of file or a closed pipe; zero without one is just a 100
    // ms poll that ran out, and the loop goes on.
    if (n < 0 || (n == 0 && ready.revents != 0)) return "";
    unanswered_.append(buffer, static_cast<size_t>(n));
  }
  return "";
}

std::string HeadlessBrowser::Evaluate(const std::string& expression) {
  std::smatch found;
  if (session_.empty()) {
    const std::string targets = Command("Target.getTargets", "{}");
    const std::regex page("\"targetId\":\"(\\w+)\",\"type\":\"page\"");
    // The page may not be there yet; session_ stays empty, so the next call looks again.
    if (!std::regex_search(targets, found, page)) return "";
    const std::string attached = Command(
        "Target.attachToTarget", "{\"targetId\":\"" + found[1].str() + "\",\"flatten\":true}");
    if (!std::regex_search(attached, found, std::regex("\"sessionId\":\"(\\w+)\""))) return "";
    session_ = found[1];
  }
  // The expression goes into the JSON string as it is, so a caller has to escape its double quotes
  // and backslashes beforehand.
  const std::string answer =
      Command("Runtime.evaluate",
              "{\"expression\":\"" + expression + "\",\"returnByValue\":true}", session_);
  // Matches string values only: a number, a boolean or an error gives "". A backslash is taken
  // together with the character after it, so an escaped quote does not end the match.
  const std::regex value("\"value\":\"((?:[^\"\\\\]|\\\\.)*)\"");
  return std::regex_search(answer, found, value) ? Unescaped(found[1]) : "";
}

bool HeadlessBrowser::WaitForPage(const std::string& expression, const std::string& value,
                                  int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Evaluates at least once and keeps the last value in lastEvaluated_. One evaluation can wait 5
  // s per command, so the call may outlast timeoutMs.
  while ((lastEvaluated_ = Evaluate(expression)) != value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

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
  // The virtual time budget gives the page's timers 3000 ms of simulated time before the picture
  // is taken.
  command.insert(command.end(), {"--hide-scrollbars", "--screenshot=" + path,
                                 "--window-size=" + std::to_string(width) + "," +
                                     std::to_string(height),
                                 "--virtual-time-budget=3000", url});
  const pid_t group = Spawn(command, {"HOME=" + folder}, folder + "/log", "");
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t done = 0;
  while ((done = waitpid(group, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Chromium exits by itself after the picture; only one still running after 30 s is ended here,
  // and the result is then false.
  if (done == 0) EndGroup(group);
  // Also reached when the leader exited normally, to end helpers it left before the folder is
  // removed.
  kill(-group, SIGKILL);
  ForgetProcess(-group);
  system(("rm -rf '" + folder + "'").c_str());
  return done == group && access(path.c_str(), R_OK) == 0;
}
