/*
 * Holds the call log and the injected failures in one object behind a mutex, with atomics beside
 * it for the switches, so that a call with nothing switched on passes without the lock.
 * injectionCount is written only under the lock and so follows the size of the list. Taking a
 * failure or a stall counts it as used, so a caller must ask once per platform call.
 */
#include "call_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace standin {
namespace {

struct Injection {
  std::string name;
  int32_t result;
  int skip;
  int times;
};

struct Controls {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<Injection> injections;
};

std::atomic<bool> recording{false};
std::atomic<int> injectionCount{0};
std::atomic<int> sendByteLimit{0};
std::atomic<int> stalledSends{0};
std::atomic<int> sendStallMs{0};

Controls& TheControls() {
  static Controls* controls = new Controls;  // lives as long as any thread
  return *controls;
}

void Append(std::string entry) {
  Controls& controls = TheControls();
  std::lock_guard<std::mutex> lock(controls.mutex);
  controls.calls.push_back(std::move(entry));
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

void RecordCall(const char* name) {
  if (recording.load(std::memory_order_relaxed)) Append(name);
}

void RecordCall(const char* name, const char* detailsFormat, ...) {
  if (!recording.load(std::memory_order_relaxed)) return;
  char details[256];
  va_list arguments;
  va_start(arguments, detailsFormat);
  // Details longer than 255 characters are cut off there.
  vsnprintf(details, sizeof details, detailsFormat, arguments);
  va_end(arguments);
  Append(std::string(name) + "(" + details + ")");
}

void InjectFailure(const std::string& name, int32_t result, int skip, int times) {
  Controls& controls = TheControls();
  std::lock_guard<std::mutex> lock(controls.mutex);
  controls.injections.push_back({name, result, skip, times});
  injectionCount.store(static_cast<int>(controls.injections.size()));
}

bool TakeInjectedFailure(const char* name, int32_t* result) {
  if (injectionCount.load(std::memory_order_relaxed) == 0) return false;
  Controls& controls = TheControls();
  std::lock_guard<std::mutex> lock(controls.mutex);
  // The first entry for the name decides, and a later one waits until it is erased. With skip 1
  // and times 2, the first call goes through, the next two fail and the entry goes. A times of
  // zero or less is never used up.
  for (auto it = controls.injections.begin(); it != controls.injections.end(); ++it) {
    if (it->name != name) continue;
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    *result = it->result;
    if (it->times > 0 && --it->times == 0) {
      controls.injections.erase(it);
      injectionCount.store(static_cast<int>(controls.injections.size()));
    }
    return true;
  }
  return false;
}

void LimitSendBytes(int maxBytes) { sendByteLimit.store(maxBytes); }
int SendByteLimit() { return sendByteLimit.load(std::memory_order_relaxed); }

void StallAfterSends(int count, int milliseconds) {
  // The duration goes in before the count, so a sender that claims a stall finds its length.
  sendStallMs.store(milliseconds);
  stalledSends.store(count);
}

int TakeSendStall() {
  int left = stalledSends.load(std::memory_order_relaxed);
  while (left > 0) {
    // The exchange fails if another thread claimed a stall first; left is then reloaded, so no
    // more than count sends stall.
    if (stalledSends.compare_exchange_weak(left, left - 1)) return sendStallMs.load();
  }
  return 0;
}

void ResetTestControls() {
  Controls& controls = TheControls();
  std::lock_guard<std::mutex> lock(controls.mutex);
  controls.calls.clear();
  controls.injections.clear();
  injectionCount.store(0);
  sendByteLimit.store(0);
  // sendStallMs can keep its value: nothing reads it while stalledSends is 0.
  stalledSends.store(0);
  recording.store(false);
}

}  // namespace standin
