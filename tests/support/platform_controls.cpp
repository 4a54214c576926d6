/*
 * Holds the process-wide settings by which a test steers platform calls, and hands them to the
 * platform through a single observer. Tests write them with the free functions at the end, and the
 * observer's methods read them on whichever thread makes the call. The log and the injections
 * share one mutex; the plain settings are atomics, read without it.
 */
#include "platform_controls.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "orlune/platform/posix/os/observer.h"

namespace standin {
namespace {

// A call that fails with `result`, or, with `delayMs` set, that waits that
// long and then does its work.
struct Injection {
  std::string name;
  int32_t result;
  int skip;
  // Counted down to 0, when the injection is removed; a negative count is never touched and lasts
  // until the reset.
  int times;
  int delayMs;
};

struct Controls {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<Injection> injections;
};

std::atomic<bool> recording{false};
// Follows the size of the injection list, so that calls need not take the mutex while nothing is
// injected. It is changed only with the mutex held.
std::atomic<int> injectionCount{0};
std::atomic<int> sendByteLimit{0};
std::atomic<int> stalledSends{0};
std::atomic<int> sendStallMs{0};
std::atomic<double> sleepStepMs{0};
std::atomic<int> sleepsBeforeStall{-1};  // -1: no stalled Sleep to come
std::atomic<int> sleepStallMs{0};

Controls& TheControls() {
  static Controls* controls = new Controls;  // lives as long as any thread
  return *controls;
}

void Append(std::string entry) {
  Controls& controls = TheControls();
  std::lock_guard<std::mutex> lock(controls.mutex);
  controls.calls.push_back(std::move(entry));
}

// The injection that the call `name` meets now, used up by it.
std::optional<Injection> TakeInjection(const char* name) {
  Controls& controls = TheControls();
  std::lock_guard<std::mutex> lock(controls.mutex);
  for (auto it = controls.injections.begin(); it != controls.injections.end(); ++it) {
    if (it->name != name) continue;
    // The first entry of this name decides alone: while it still skips, a later one of the same
    // name is neither used nor counted down. With skip 2 and times 1, the first two calls go
    // through, the third meets the injection and the fourth goes through again.
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    // Copied first, because the erase below ends the entry's life.
    const Injection taken = *it;
    if (it->times > 0 && --it->times == 0) {
      controls.injections.erase(it);
      injectionCount.store(static_cast<int>(controls.injections.size()));
    }
    return taken;
  }
  return std::nullopt;
}

// What the stand-in sees of the controls. Installed before main, so that a
// test's first platform call is already watched.
class TestControlsObserver final : public PlatformObserver {
 public:
  TestControlsObserver() { InstallObserver(this); }

  bool Recording() override { return recording.load(std::memory_order_relaxed); }
  void Record(const char* entry) override { Append(entry); }

  bool TakeFailure(const char* name, int32_t* result) override {
    if (injectionCount.load(std::memory_order_relaxed) == 0) return false;
    const std::optional<Injection> taken = TakeInjection(name);
    if (!taken) return false;
    // The wait comes after TakeInjection has let go of the mutex, so other threads' calls are not
    // held up by it. Returning false then lets the call do its work.
    if (taken->delayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(taken->delayMs));
      return false;
    }
    *result = taken->result;
    return true;
  }

  size_t SendLength(size_t length) override {
    const int limit = sendByteLimit.load(std::memory_order_relaxed);
    return limit > 0 && length > static_cast<size_t>(limit) ? static_cast<size_t>(limit) : length;
  }

  void BeforeSend() override {
    int left = stalledSends.load(std::memory_order_relaxed);
    while (left > 0) {
      // A failed exchange reloads `left`, so threads sending at once each take a different stall,
      // and the count stops at 0.
      if (stalledSends.compare_exchange_weak(left, left - 1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sendStallMs.load()));
        return;
      }
    }
  }

  double SleepMilliseconds(uint32_t milliseconds) override {
    int left = sleepsBeforeStall.load(std::memory_order_relaxed);
    // `left` ends as the value before the decrement. After StallASleep(2, ...) three Sleeps see 2,
    // 1 and 0, and the third is the stalled one; the counter then rests at -1.
    while (left >= 0 && !sleepsBeforeStall.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return sleepStallMs.load();
    const double step = sleepStepMs.load(std::memory_order_relaxed);
    // Rounded up to whole steps: at 15.625 ms, a Sleep of 20 lasts 2 steps, 31.25 ms.
    return step > 0 ? std::ceil(milliseconds / step) * step : milliseconds;
  }
};

TestControlsObserver observer;

void AddInjection(Injection injection) {
  Controls& controls = TheControls();
  std::lock_guard<std::mutex> lock(controls.mutex);
  controls.injections.push_back(std::move(injection));
  injectionCount.store(static_cast<int>(controls.injections.size()));
}

}  // namespace

void StartRecordingCalls() { recording.store(true); }

std::vector<std::string> RecordedCalls() {
  Controls& controls = TheControls();
  std::lock_guard<std::mutex> lock(controls.mutex);
  return controls.calls;
}

void ClearRecordedCalls() {
  Controls& controls = TheControls();
  std::lock_guard<std::mutex> lock(controls.mutex);
  controls.calls.clear();
}

void InjectFailure(const std::string& name, int32_t result, int skip, int times) {
  AddInjection({name, result, skip, times, 0});
}

void DelayCalls(const std::string& name, int milliseconds, int skip, int times) {
  AddInjection({name, 0, skip, times, milliseconds});
}

void LimitSendBytes(int maxBytes) { sendByteLimit.store(maxBytes); }

void StallSends(int count, int milliseconds) {
  // The length is stored before the count, so a send that takes one of the new stalls finds its
  // length already set. StallASleep keeps the same order.
  sendStallMs.store(milliseconds);
  stalledSends.store(count);
}

void SleepInTimerSteps(double stepMs) { sleepStepMs.store(stepMs); }

void StallASleep(int skip, int milliseconds) {
  sleepStallMs.store(milliseconds);
  sleepsBeforeStall.store(skip);
}

void ResetTestControls() {
  Controls& controls = TheControls();
  std::lock_guard<std::mutex> lock(controls.mutex);
  controls.calls.clear();
  controls.injections.clear();
  injectionCount.store(0);
  sendByteLimit.store(0);
  // The stall lengths may keep their old values: with the counts at 0 and -1, later calls don't
  // read them.
  stalledSends.store(0);
  sleepStepMs.store(0);
  sleepsBeforeStall.store(-1);
  recording.store(false);
}

}  // namespace standin
