// The multimedia class scheduler's registration. On Windows it raises the
// thread of an "Audio" task into the real-time range for most of each period,
// so that a busy machine does not keep it from the audio engine. Here a
// registered thread is scheduled round-robin at a low real-time priority
// where the system lets the process (as root, or with a real-time limit
// granted); the kernel still keeps a share of each second for other threads,
// as Windows keeps one for lower tasks. Elsewhere the registration only
// stands for itself. Reverting restores the thread's former scheduling.
#include "observer.h"
#include "scheduler.h"

#include <pthread.h>
#include <sched.h>

#include <cwchar>

namespace {

int registrationToken;
constexpr int kAudioPriority = 10;

// The scheduling a registered thread had before, while it is registered.
struct FormerScheduling {
  bool raised = false;
  int policy = SCHED_OTHER;
  sched_param parameters = {};
};
thread_local FormerScheduling former;

void RaiseThisThread() {
  if (former.raised) return;  // registered already
  FormerScheduling before;
  if (pthread_getschedparam(pthread_self(), &before.policy, &before.parameters) != 0) return;
  const sched_param audio = {kAudioPriority};
  before.raised = pthread_setschedparam(pthread_self(), SCHED_RR, &audio) == 0;
  if (before.raised) former = before;
}

void RestoreThisThread() {
  if (!former.raised) return;
  pthread_setschedparam(pthread_self(), former.policy, &former.parameters);
  former.raised = false;
}

}  // namespace

void StartThreadAtNormalPriority() {
  const sched_param normal = {0};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
}

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex) {
  standin::RecordCall("AvSetMmThreadCharacteristicsW", "%ls, %u", taskName,
                      taskIndex != nullptr ? *taskIndex : 0u);
  int32_t error = 0;
  if (taskName == nullptr || taskIndex == nullptr ||
      standin::TakeInjectedFailure("AvSetMmThreadCharacteristicsW", &error)) {
    return nullptr;
  }
  if (wcscmp(taskName, L"Audio") == 0) RaiseThisThread();
  return &registrationToken;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE registration) {
  standin::RecordCall("AvRevertMmThreadCharacteristics", "%s",
                      registration == &registrationToken ? "registration" : "null");
  if (registration != &registrationToken) return FALSE;
  RestoreThisThread();
  return TRUE;
}
