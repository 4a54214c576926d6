// Must not build: the capture module may not see the app module above it.
#include "orlune/app/streaming_loop.h"
