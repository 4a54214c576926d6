// The stand-in for the Windows API on POSIX systems: every declaration the
// program uses, as the program sees it on Windows. Only the stand-in's own
// implementation files include POSIX headers.
#pragma once

#include "windows_types.h"
#include "kernel.h"
#include "com.h"
#include "core_audio.h"
#include "scheduler.h"
#include "winsock.h"
#include "crt.h"
