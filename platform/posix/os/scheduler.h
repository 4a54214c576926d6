// The multimedia class scheduler's thread registration.
#pragma once

#include "windows_types.h"

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
BOOL AvRevertMmThreadCharacteristics(HANDLE registration);

// A thread that CreateThread starts begins at normal priority, as on
// Windows, whatever its creator's registration: it registers for itself.
void StartThreadAtNormalPriority();
