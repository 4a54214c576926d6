// Must not build: tavrin's receiving sees only the settings main hands it,
// never main's options.
#include "tavrin/options.h"
