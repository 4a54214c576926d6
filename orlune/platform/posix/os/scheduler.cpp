// The multimedia class scheduler's registration. POSIX has no such service an
// unprivileged program can use, so a registration only stands for itself.
#include "observer.h"
#include "scheduler.h"

#include <cwchar>

namespace {
int registrationToken;
}

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex) {
  standin::RecordCall("AvSetMmThreadCharacteristicsW", "%ls, %u", taskName,
                      taskIndex != nullptr ? *taskIndex : 0u);
  int32_t error = 0;
  if (taskName == nullptr || taskIndex == nullptr ||
      standin::TakeInjectedFailure("AvSetMmThreadCharacteristicsW", &error)) {
    return nullptr;
  }
  return &registrationToken;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE registration) {
  standin::RecordCall("AvRevertMmThreadCharacteristics", "%s",
                      registration == &registrationToken ? "registration" : "null");
  return registration == &registrationToken ? TRUE : FALSE;
}
