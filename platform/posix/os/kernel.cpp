// Threads, auto-reset and manual-reset events and waits, on the C++ thread
// library. A handle is a waitable object that counts its owners: the handle
// itself and, for a thread, the running thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
  std::mutex mutex;
  std::condition_variable signalledChanged;
  bool signalled;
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

// Where a wait for any of several objects sleeps: every signal reaches it
// while a thread waits there. Never destroyed, since a thread may still
// signal while the process exits.
struct AnySignal {
  std::mutex mutex;
  std::condition_variable given;
  // Threads in a wait for several objects. A signaller that sees none has
  // set its object before any of them looks at it.
  std::atomic<int> waiters{0};
};

AnySignal& TheAnySignal() {
  static auto* anySignal = new AnySignal;
  return *anySignal;
}

void Signal(WaitableObject* object) {
  {
    std::lock_guard<std::mutex> lock(object->mutex);
    object->signalled = true;
  }
  object->signalledChanged.notify_all();
  AnySignal& any = TheAnySignal();
  if (any.waiters.load() == 0) return;
  // Taken and let go, so that a waiter is either asleep or yet to look;
  // woken after, so that it does not wake into a lock held.
  { std::lock_guard<std::mutex> lock(any.mutex); }
  any.given.notify_all();
}

// Takes the object's signal if it is signalled: an auto-reset one is reset.
bool TakeSignal(WaitableObject* object) {
  std::lock_guard<std::mutex> lock(object->mutex);
  if (!object->signalled) return false;
  if (!object->manualReset) object->signalled = false;
  return true;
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
  WaitableObject* object = ObjectOf(handle);
  standin::RecordCall("WaitForSingleObject", "%s", KindName(object));
  std::unique_lock<std::mutex> lock(object->mutex);
  const auto isSignalled = [object] { return object->signalled; };
  if (milliseconds == INFINITE) {
    object->signalledChanged.wait(lock, isSignalled);
  } else if (!object->signalledChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                                isSignalled)) {
    return WAIT_TIMEOUT;
  }
  if (!object->manualReset) object->signalled = false;
  return WAIT_OBJECT_0;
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  AnySignal& any = TheAnySignal();
  std::unique_lock<std::mutex> lock(any.mutex);
  ++any.waiters;
  for (bool timedOut = false;; ) {
    for (DWORD i = 0; i < count; ++i) {
      if (TakeSignal(ObjectOf(handles[i]))) {
        --any.waiters;
        return WAIT_OBJECT_0 + i;
      }
    }
    if (timedOut) {
      --any.waiters;
      return WAIT_TIMEOUT;
    }
    if (milliseconds == INFINITE) {
      any.given.wait(lock);
    } else {
      timedOut = any.given.wait_until(lock, deadline) == std::cv_status::timeout;
    }
  }
}

DWORD GetLastError() { return lastError; }
