// Must not build: tavrin's playback knows nothing of recording.
#include "tavrin/recording/recording.h"
