// Builds: tavrin's receiving sees itself and the rooms below it.
#include "tavrin/common/stream_format.h"
#include "tavrin/playback/playback_feed.h"
#include "tavrin/receiving/receiver.h"
#include "tavrin/recording/recording.h"
