// Builds: the capture module sees itself and the modules below it.
#include "orlune/capture/audio_capture.h"
#include "orlune/common/owning_ref.h"
#include "orlune/platform/win32.h"
