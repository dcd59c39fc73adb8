#pragma once
// Stopping uploads from outside: the bootloader client's cancel (esp32/cancel.h), shared with the
// wizard, which stops an upload when its window is closed.
#include "esp32/cancel.h"

namespace quennick::flash {
using esp32::Cancel;
using esp32::InterruptedText;
}  // namespace quennick::flash
