// A web browser, headless, opening a page and playing its sound into a
// private sound server, as a listener's browser would: Debian's Chromium, or
// its Firefox for a second engine. It runs in a process group of its own,
// its output in its profile folder, and is ended by its group's id.
#pragma once

#include <sys/types.h>

#include <string>

class HeadlessBrowser {
 public:
  enum class Engine { kChromium, kFirefox };

  // Whether that browser is installed.
  static bool Available(Engine engine = Engine::kChromium);

  // Opens `url`, its sound played into the server in `soundFolder`; in the
  // network namespace `netns` unless it is "" (a phone's on the LAN).
  HeadlessBrowser(const std::string& url, const std::string& soundFolder,
                  Engine engine = Engine::kChromium, const std::string& netns = "");
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;
  ~HeadlessBrowser();

  // Stops every process of the browser where it is (SIGSTOP), or lets them go on.
  void Pause();
  void Resume();
  // What it printed on its console (the page's errors among it).
  std::string Log() const;

  // Waits until `expression`, a line of JavaScript without double quotes or
  // backslashes that gives a string, gives `value` in the page, as the page
  // stands then (through Chromium's DevTools: in Chromium only); false if it
  // did not within `timeoutMs`. What it gave last, for a failure's message.
  bool WaitForPage(const std::string& expression, const std::string& value, int timeoutMs);
  const std::string& lastEvaluated() const { return lastEvaluated_; }

  // A screenshot of `url` in a window of `width` x `height` to `path`.
  static bool Screenshot(const std::string& url, int width, int height, const std::string& path);

 private:
  std::string Command(const std::string& method, const std::string& params,
                      const std::string& session = "");
  std::string Evaluate(const std::string& expression);

  std::string folder_;
  pid_t group_ = -1;
  int commands_ = -1;  // DevTools: what it reads
  int answers_ = -1;   // and what it writes
  int commandsSent_ = 0;
  std::string unanswered_;  // what it wrote that is not yet read as an answer
  std::string session_;     // the page's, once attached
  std::string lastEvaluated_;
};
