// Must not build: tavrin's recording knows nothing of playback.
#include "tavrin/playback/playback_feed.h"
