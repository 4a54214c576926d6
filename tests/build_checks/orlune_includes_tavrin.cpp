// Must not build: orlune knows nothing of tavrin's code.
#include "tavrin/common/stream_format.h"
