#include "observer.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace standin {
namespace {

std::atomic<PlatformObserver*> installed{nullptr};

// The observer when it records, or null.
PlatformObserver* Recorder() {
  PlatformObserver* observer = installed.load(std::memory_order_acquire);
  return observer != nullptr && observer->Recording() ? observer : nullptr;
}

}  // namespace

void InstallObserver(PlatformObserver* observer) {
  installed.store(observer, std::memory_order_release);
}

void RecordCall(const char* name) {
  if (PlatformObserver* recorder = Recorder()) recorder->Record(name);
}

void RecordCall(const char* name, const char* detailsFormat, ...) {
  PlatformObserver* recorder = Recorder();
  if (recorder == nullptr) return;
  char details[256];
  va_list arguments;
  va_start(arguments, detailsFormat);
  vsnprintf(details, sizeof details, detailsFormat, arguments);
  va_end(arguments);
  recorder->Record((std::string(name) + "(" + details + ")").c_str());
}

void RecordCallJoined(const char* prefix, const char* suffix) {
  if (PlatformObserver* recorder = Recorder()) {
    recorder->Record((std::string(prefix) + suffix).c_str());
  }
}

bool TakeInjectedFailure(const char* name, int32_t* result) {
  PlatformObserver* observer = installed.load(std::memory_order_acquire);
  return observer != nullptr && observer->TakeFailure(name, result);
}

size_t AllowedSendLength(size_t length) {
  PlatformObserver* observer = installed.load(std::memory_order_acquire);
  return observer != nullptr ? observer->SendLength(length) : length;
}

void BeforeSend() {
  if (PlatformObserver* observer = installed.load(std::memory_order_acquire)) {
    observer->BeforeSend();
  }
}

double SleepMilliseconds(uint32_t milliseconds) {
  PlatformObserver* observer = installed.load(std::memory_order_acquire);
  return observer != nullptr ? observer->SleepMilliseconds(milliseconds) : milliseconds;
}

}  // namespace standin
