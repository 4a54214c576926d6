// The program's one door to the platform: the Windows API exactly as orlune
// calls it. On Windows this is the SDK; everywhere else it is our own stand-in
// under platform/posix/.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>
// The Core Audio ids are reached through __uuidof: the program defines no
// GUID of its own, so the SDK's headers and MinGW's serve alike.
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <avrt.h>
#else
#include "posix/standin.h"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
