#pragma once
// What the user can do about a failed upload: one line, beginning "→ ", chosen by the error's kind
// (with the ROM's code, and for silence the step it came in), never by its words. The upload screen's
// log and quennick-flash's summary both take it from here, so the advice reads the same everywhere.
#include <optional>
#include <string>

#include "core/error.h"

namespace quennick::esp32 {

// The causes the advice tells apart.
enum class FailureCause {
  Unknown,           // nothing useful to add
  PermissionDenied,  // this user may not open the port
  Busy,              // another program holds the port
  NoSuchPort,        // nothing behind the port's name: misspelt, or the receiver not plugged in
  NotASerialPort,    // the name leads to something that is no serial port (a file, /dev/null)
  PortGone,          // unplugged, the line hung up, or the loader stopped answering once it had answered
  NoAnswer,          // the loader never answered
  BadTransfer,       // spoilt on the line: the flash does not hold what was sent, or a block's checksum failed
  RomError,          // the ROM refused a command with another error code (the flash's own errors among them)
  WrongChip,         // another chip of the family answered: not the receiver
  // After the restart, what the receiver printed.
  OtherApplication,  // another project or version started (the OTA data names another slot)
  OtherBuild,        // another build of the same project and version started (another slot holds it)
  Crashes,           // the firmware panics or aborts as it starts
  NoApplication,     // the bootloader finds no application it can start
  NoBootloader,      // the ROM finds no bootloader
  ChipRevision,      // the image needs a newer chip revision
  Brownout,          // the supply sags at every start
  RestartLoop,       // restarts over and over without saying why
  StayedInLoader,    // the boot pin was still held at the restart
  StartNotSeen,      // nothing telling, where a start was expected
};

struct FailureAdvice {
  FailureCause cause = FailureCause::Unknown;
  int romError = -1;  // the ROM's error code, when the ROM sent one
};

// Names the cause of `e` (the upload driver's error) from its kind and steps.
FailureAdvice Diagnose(const core::Error& e);

// The line to show after the error, or nullopt when there is no advice to give. `again` says how to
// try once more: pressing the upload screen's button, or running the command again.
inline constexpr const char* RetryButton = "press Retry";
// A station's way: the receiver plugged in again is flashed again by itself.
inline constexpr const char* PlugInAgain = "plug the receiver in again";
std::optional<std::string> WhatToDo(const core::Error& e, const std::string& again = RetryButton);

// The meaning of an error code the ESP32 ROM loader sends with status 1, or "" for a code it does not
// send.
std::string RomErrorMeaning(int code);

}  // namespace quennick::esp32
