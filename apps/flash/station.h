#pragma once
// quennick-flash --watch FILE: a flashing station. The file was read and judged once before, and every
// receiver is flashed with those bytes whatever becomes of the file; from then on every
// USB serial port that appears is flashed at once, on a thread of its own, through the same upload
// as a normal run, with the receiver's MD5 asked first so that one already holding the image is only
// restarted and heard. A receiver unplugged mid-flash ends failed, "unplugged", and is flashed again
// from the start when it comes back. One receiver is one unit whatever names its device is given or
// loses meanwhile; the unit keeps the name it started under. Each finished unit gives a log line, a JSON object with --json,
// and a row in the record. Ctrl-C, SIGTERM or SIGHUP stop the busy ports as in a normal run, then one
// summary of the session closes it.
#include "args.h"
#include "firmware/firmware.h"
#include "records.h"

namespace quennick::flash {

// The station's session; its exit status: 0 when no unit failed, 1 otherwise, 130 when it was ended
// with ports busy; 2 when the ports cannot be watched.
int RunStation(const Args& args, firmware::FirmwarePtr firmware, RunRecords* records);

}  // namespace quennick::flash
