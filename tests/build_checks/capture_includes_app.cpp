// Must not build: the capture module may not see the app module above it.
#include "app/streaming_loop.h"
