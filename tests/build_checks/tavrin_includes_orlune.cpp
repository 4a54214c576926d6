// Must not build: tavrin knows nothing of orlune's code.
#include "orlune/common/console_lines.h"
