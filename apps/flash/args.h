#pragma once
// quennick-flash's command line: what each option sets, and the checks of what was given together.
// Every option is one row of the table in args.cpp and one small function named after it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "esp32/uploader.h"
#include "ports/ports.h"

namespace quennick::flash {

struct Args {
  std::vector<std::string> ports;
  std::string file;
  bool all = false;
  // --watch: a flashing station; FILE goes into every receiver plugged in until the station is ended
  // (station.cpp). With --all, the ports present at its start too.
  bool watch = false;
  bool json = false;
  bool force = false;
  bool info = false;
  bool skipSame = false;
  bool compress = true;  // --no-compress: plain blocks, as the wizard writes
  int baud = esp32::FLASH_BAUD;
  // After the restart: how long the receiver is listened to (0: not at all), and whether a start not
  // seen fails the port.
  std::chrono::milliseconds startWait = esp32::START_WINDOW;
  bool expectStart = false;
  // Before the write: how long at most the receiver, reset into its firmware, is listened to for what
  // it runs now (0: not at all).
  std::chrono::milliseconds beforeWait = esp32::ConfiguredBeforeWait();

  // The production record (records.cpp): every attempt in the station's journal unless --no-records,
  // then sent to the shared database when one is named (--records URL, or QUENNICK_RECORDS_URL).
  bool records = true;
  std::string recordsDb;                  // --records-db PATH; empty: the journal's default place
  std::optional<std::string> recordsUrl;  // --records URL or QUENNICK_RECORDS_URL
  bool pushRecords = false;               // --push-records: send what waits, flash nothing
  bool history = false;                   // --history: print the newest rows, flash nothing
  std::optional<std::string> mac;         // --mac MAC (with --history), written as the records write it
  std::optional<std::size_t> limit;       // --limit N (with --history); 20 without it
};

// The arguments, or the program's end: --help and --version print and exit 0, bad input exits 2 with
// a line saying what is wrong.
Args ParseArgs(int argc, char** argv);

// "quennick-flash: <problem>" and the pointer to --help on standard error; exit 2.
[[noreturn]] void BadInput(const std::string& problem);

// Where ports are looked for: the machine's /dev and /sys, or the trees QUENNICK_DEV_ROOT and
// QUENNICK_SYS_ROOT name.
ports::Roots PortRoots();

// The ports to flash: those given, or with --all every USB serial port the uploader would list. The
// same device given twice (also through a link) ends the program (exit 2).
void ResolvePorts(Args& args);

}  // namespace quennick::flash
