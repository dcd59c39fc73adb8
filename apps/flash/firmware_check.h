#pragma once
// The firmware file, judged before any port is opened, and --info's description of it.
#include <string>

#include "firmware/firmware.h"

namespace quennick::flash {

// The configuration page's verdict first; then what the page does not see but reading will: a
// folder or device named .bin, a file we may not read; then the bytes, as the receiver's bootloader
// will judge them. The file is read once, here: every port is flashed with these bytes and every
// record names them. A refusal ends the program (exit 2) before any port is opened; --force lets
// through a file that only that last judgement refuses.
firmware::FirmwarePtr LoadFile(const std::string& path, bool force);

// --info: the description, one "name: value" line per field, or the reason it would not start.
int DescribeFile(const std::string& path);

}  // namespace quennick::flash
