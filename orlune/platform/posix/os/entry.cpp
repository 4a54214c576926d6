// The process entry: hands the arguments to wmain as wide-character strings,
// decoded by the user's locale, which also serves "%S" when it prints them.
// It also gives the process a Windows console's endings: on Windows, Ctrl+C,
// Ctrl+Break and closing the console end it through ExitProcess, which
// flushes the C runtime's streams, and a write to an output whose reader has
// gone fails without ending anything.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

int wmain(int argc, wchar_t* argv[]);

namespace {

std::vector<wchar_t> Widen(const char* text) {
  const size_t length = mbstowcs(nullptr, text, 0);
  if (length == static_cast<size_t>(-1)) {
    // Not valid in the locale: take the bytes one for one.
    std::vector<wchar_t> wide;
    for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<unsigned char>(*p));
    wide.push_back(L'\0');
    return wide;
  }
  std::vector<wchar_t> wide(length + 1);
  mbstowcs(wide.data(), text, length + 1);
  return wide;
}

// How long the streams may take to flush before the process ends all the
// same: as Windows ends a console program whose control handler runs long.
// An output nobody reads can block a flush for ever, and a thread blocked
// writing to it holds its stream's lock.
constexpr auto kFlushDeadline = std::chrono::seconds(1);

// Flushes standard output and error, giving up after kFlushDeadline.
void FlushWithinTheDeadline() {
  auto flushed = std::make_shared<std::promise<void>>();
  std::future<void> done = flushed->get_future();
  std::thread([flushed] {
    fflush(stdout);
    fflush(stderr);
    flushed->set_value();
  }).detach();
  done.wait_for(kFlushDeadline);
}

// SIGINT, SIGTERM and SIGHUP stand for the console's control events. They are
// blocked in every thread (the mask is inherited) and taken by one thread of
// their own, which flushes the streams and then ends the process as the
// signal would have, whether the flush finished or not. No handler runs in
// the middle of the program's code.
void EndLikeAConsoleOnControlSignals() {
  sigset_t controls;
  sigemptyset(&controls);
  for (const int control : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&controls, control);
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  std::thread([controls] {
    int received = 0;
    if (sigwait(&controls, &received) != 0) return;
    FlushWithinTheDeadline();
    signal(received, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &controls, nullptr);
    raise(received);
  }).detach();
}

}  // namespace

int main(int argc, char* argv[]) {
  signal(SIGPIPE, SIG_IGN);
  EndLikeAConsoleOnControlSignals();
  setlocale(LC_ALL, "");
  std::vector<std::vector<wchar_t>> texts;
  for (int i = 0; i < argc; ++i) texts.push_back(Widen(argv[i]));
  std::vector<wchar_t*> wideArgv;
  for (auto& text : texts) wideArgv.push_back(text.data());
  wideArgv.push_back(nullptr);
  return wmain(argc, wideArgv.data());
}
