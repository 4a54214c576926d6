// The multimedia class scheduler's thread registration.
#pragma once

#include "windows_types.h"

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
BOOL AvRevertMmThreadCharacteristics(HANDLE registration);
