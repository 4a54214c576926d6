// The result for a platform call that failed and left its reason in the
// thread's last error.
#pragma once

#include "orlune/platform/win32.h"

// A call that failed without setting the last error must still read as a
// failure: HRESULT_FROM_WIN32(0) is S_OK.
inline HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}
