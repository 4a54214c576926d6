// The multimedia class scheduler's "Audio" registration: as on Windows, the
// registered thread runs at real-time priority until it reverts, and threads
// it starts begin at normal priority.
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/win32.h"

namespace {

DWORD WINAPI NotePolicy(LPVOID policy) {
  *static_cast<int*>(policy) = sched_getscheduler(0);
  return 0;
}

TEST(AudioRegistration, RaisesTheThreadUntilItReverts) {
  const sched_param probe = {1};
  if (sched_setscheduler(0, SCHED_RR, &probe) != 0) {
    GTEST_SKIP() << "real-time scheduling is not permitted here";
  }
  const sched_param normal = {0};
  ASSERT_EQ(sched_setscheduler(0, SCHED_OTHER, &normal), 0);

  DWORD taskIndex = 0;
  HANDLE registration = AvSetMmThreadCharacteristicsW(L"Audio", &taskIndex);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(sched_getscheduler(0), SCHED_RR);

  int startedPolicy = -1;
  HANDLE thread = CreateThread(nullptr, 0, NotePolicy, &startedPolicy, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, 5000);
  CloseHandle(thread);
  EXPECT_EQ(startedPolicy, SCHED_OTHER) << "a new thread registers for itself";

  EXPECT_TRUE(AvRevertMmThreadCharacteristics(registration));
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
