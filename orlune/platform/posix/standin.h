// The stand-in for the Windows API on POSIX systems: every declaration the
// program uses, as the program sees it on Windows. Only the stand-in's own
// implementation files include POSIX headers.
#pragma once

#include "os/windows_types.h"
#include "os/kernel.h"
#include "audio/com.h"
#include "audio/core_audio.h"
#include "os/scheduler.h"
#include "os/winsock.h"
#include "os/crt.h"
