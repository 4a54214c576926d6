// Debian's Chromium, headless, opening a page and playing its sound into a
// private sound server, as a listener's browser would. It runs in a process
// group of its own, its output in its profile folder, and is ended by its
// group's id.
#pragma once

#include <sys/types.h>

#include <string>

class HeadlessBrowser {
 public:
  // Whether Chromium is installed.
  static bool Available();

  // Opens `url`, its sound played into the server in `soundFolder`.
  HeadlessBrowser(const std::string& url, const std::string& soundFolder);
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;
  ~HeadlessBrowser();

  // Stops every process of the browser where it is (SIGSTOP), or lets them go on.
  void Pause();
  void Resume();
  // What it printed on its console (the page's errors among it).
  std::string Log() const;

  // A screenshot of `url` in a window of `width` x `height` to `path`.
  static bool Screenshot(const std::string& url, int width, int height, const std::string& path);

 private:
  std::string folder_;
  pid_t group_ = -1;
};
