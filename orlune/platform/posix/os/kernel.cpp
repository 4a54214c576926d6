// Threads, auto-reset and manual-reset events and waits, on the C++ thread
// library and Linux's futex. A handle is a waitable object that counts its
// owners: the handle itself and, for a thread, the running thread.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>

#include "observer.h"
#include "kernel.h"

namespace {

enum class ObjectKind { kThread, kEvent };

struct WaitableObject {
  ObjectKind kind;
  bool manualReset;
  std::atomic<bool> signalled;
  std::atomic<int> owners;

  WaitableObject(ObjectKind objectKind, bool manual, bool initiallySignalled, int ownerCount)
      : kind(objectKind), manualReset(manual), signalled(initiallySignalled), owners(ownerCount) {}
};

thread_local DWORD lastError = 0;

WaitableObject* ObjectOf(HANDLE handle) { return static_cast<WaitableObject*>(handle); }

const char* KindName(const WaitableObject* object) {
  return object->kind == ObjectKind::kThread ? "thread" : "event";
}

void DropOwner(WaitableObject* object) {
  if (object->owners.fetch_sub(1) == 1) delete object;
}

// Every wait sleeps on one word, which every signal changes: a wait for
// several objects then wakes for any of them. Signals are few here (one a
// capture pass, one as a thread ends), a signal with no thread asleep costs
// no system call, and one with a thread asleep costs one.
struct Signals {
  std::atomic<uint32_t> given{0};
  std::atomic<int> sleepers{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic");

Signals& TheSignals() {
  static auto* signals = new Signals;  // a thread may still signal while the process exits
  return *signals;
}

uint32_t* FutexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

void Signal(WaitableObject* object) {
  Signals& signals = TheSignals();
  // In this order, each sequentially consistent: a waiter that has not seen
  // the object set sleeps only while the count is what it read before it
  // looked, and a signaller that sees no sleeper has changed the count
  // before any could go to sleep on it.
  object->signalled.store(true);
  signals.given.fetch_add(1);
  if (signals.sleepers.load() > 0) {
    syscall(SYS_futex, FutexWord(signals.given), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

// Takes the object's signal if it is signalled: an auto-reset one is reset,
// so that one waiter takes each signal.
bool TakeSignal(WaitableObject* object) {
  return object->manualReset ? object->signalled.load() : object->signalled.exchange(false);
}

// Sleeps until a signal after `seen`, or until `remaining` has passed
// (nullptr: no limit). Returns early on any interruption: the caller looks
// again.
void SleepUntilSignalled(uint32_t seen, const timespec* remaining) {
  Signals& signals = TheSignals();
  signals.sleepers.fetch_add(1);
  syscall(SYS_futex, FutexWord(signals.given), FUTEX_WAIT_PRIVATE, seen, remaining, nullptr, 0);
  signals.sleepers.fetch_sub(1);
}

// Waits for the first of `count` objects to be signalled, for at most
// `milliseconds` (or INFINITE).
DWORD WaitForFirst(DWORD count, const HANDLE* handles, DWORD milliseconds) {
  // The clock is read only for a wait with a limit: the pump waits without.
  const auto deadline = milliseconds == INFINITE
                            ? std::chrono::steady_clock::time_point::max()
                            : std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(milliseconds);
  for (;;) {
    const uint32_t seen = TheSignals().given.load();
    for (DWORD i = 0; i < count; ++i) {
      if (TakeSignal(ObjectOf(handles[i]))) return WAIT_OBJECT_0 + i;
    }
    if (milliseconds == INFINITE) {
      SleepUntilSignalled(seen, nullptr);
      continue;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return WAIT_TIMEOUT;
    const auto leftNs = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec remaining = {static_cast<time_t>(leftNs / 1000000000),
                                static_cast<long>(leftNs % 1000000000)};
    SleepUntilSignalled(seen, &remaining);
  }
}

bool FailIfInjected(const char* name) {
  int32_t error = 0;
  if (!standin::TakeInjectedFailure(name, &error)) return false;
  lastError = static_cast<DWORD>(error);
  return true;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t, LPTHREAD_START_ROUTINE startRoutine,
                    LPVOID parameter, DWORD, LPDWORD threadId) {
  standin::RecordCall("CreateThread");
  if (FailIfInjected("CreateThread")) return nullptr;
  auto* thread = new (std::nothrow) WaitableObject(ObjectKind::kThread, true, false, 2);
  if (thread == nullptr) {
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  try {
    std::thread([thread, startRoutine, parameter] {
      startRoutine(parameter);
      Signal(thread);
      DropOwner(thread);
    }).detach();
  } catch (const std::system_error&) {
    delete thread;  // the system has no thread to spare: fail as Windows does
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (threadId != nullptr) *threadId = 0;
  return thread;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
  standin::RecordCall("CreateEventW", "%s", manualReset ? "manual-reset" : "auto-reset");
  if (FailIfInjected("CreateEventW")) return nullptr;
  auto* event = new (std::nothrow)
      WaitableObject(ObjectKind::kEvent, manualReset != FALSE, initialState != FALSE, 1);
  if (event == nullptr) lastError = ERROR_NOT_ENOUGH_MEMORY;
  return event;
}

BOOL SetEvent(HANDLE event) {
  standin::RecordCall("SetEvent");
  if (event == nullptr) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  Signal(ObjectOf(event));
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (handle == nullptr) {
    lastError = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  standin::RecordCall("WaitForSingleObject", "%s", KindName(ObjectOf(handle)));
  return WaitForFirst(1, &handle, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  standin::RecordCall("CloseHandle", "%s", KindName(ObjectOf(handle)));
  DropOwner(ObjectOf(handle));
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  standin::RecordCall("Sleep", "%u", milliseconds);
  std::this_thread::sleep_for(
      std::chrono::duration<double, std::milli>(standin::SleepMilliseconds(milliseconds)));
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>;
  count->QuadPart =
      std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 10000000;
  return TRUE;
}

// Waits for the first of `count` objects to be signalled; all of them at once
// is not asked for here.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) {
  standin::RecordCall("WaitForMultipleObjects", "%u", count);
  if (count == 0 || handles == nullptr || waitAll) {
    lastError = ERROR_INVALID_PARAMETER;
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (handles[i] == nullptr) {
      lastError = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
  }
  return WaitForFirst(count, handles, milliseconds);
}

DWORD GetLastError() { return lastError; }
