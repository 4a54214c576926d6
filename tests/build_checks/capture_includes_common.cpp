// Builds: the capture module sees itself and the modules below it.
#include "capture/audio_capture.h"
#include "common/owning_ref.h"
#include "platform/win32.h"
