#pragma once
// quennick-flash's command line: what each option sets, and the checks of what was given together.
// Every option is one row of the table in args.cpp and one small function named after it.
#include <string>
#include <vector>

#include "esp32/uploader.h"

namespace quennick::flash {

struct Args {
  std::vector<std::string> ports;
  std::string file;
  bool all = false;
  bool json = false;
  bool force = false;
  bool info = false;
  bool skipSame = false;
  int baud = esp32::FLASH_BAUD;
};

// The arguments, or the program's end: --help and --version print and exit 0, bad input exits 2 with
// a line saying what is wrong.
Args ParseArgs(int argc, char** argv);

// "quennick-flash: <problem>" and the pointer to --help on standard error; exit 2.
[[noreturn]] void BadInput(const std::string& problem);

// The ports to flash: those given, or with --all every USB serial port the uploader would list. The
// same device given twice (also through a link) ends the program (exit 2).
void ResolvePorts(Args& args);

}  // namespace quennick::flash
