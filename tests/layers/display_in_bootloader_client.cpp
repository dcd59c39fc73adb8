// Compiled as a source of the bootloader client would be, with its include roots alone: the
// display's headers are not among them, so this must not build.
#include "esp32/uploader.h"
#include "ui/theme.h"
