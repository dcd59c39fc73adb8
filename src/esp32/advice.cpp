#include "esp32/advice.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "esp32/command.h"
#include "esp32/connection.h"
#include "esp32/start_judgement.h"
#include "esp32/text.h"
#include "serial/port.h"

namespace quennick::esp32 {
namespace {

// The steps of the chain, outermost first, each with its own words only.
std::vector<const core::Error*> stepsOf(const core::Error& e) {
  std::vector<const core::Error*> steps;
  for (const core::Error* s = &e; s; s = s->Cause()) steps.push_back(s);
  return steps;
}

// The ROM's error code in a command's failure ("command failed: status=0x01, error=0x08").
std::optional<int> romErrorOf(const std::string& own) {
  unsigned status = 0, error = 0;
  int used = 0;
  if (std::sscanf(own.c_str(), "command failed: status=0x%2x, error=0x%2x%n", &status, &error, &used) != 2 ||
      std::size_t(used) != own.size())
    return std::nullopt;
  return int(error);
}

}  // namespace

std::string RomErrorMeaning(int code) {
  switch (code) {
    case 0x05: return "the message was invalid (bad parameters or length)";
    case 0x06: return "it failed to act on the message";
    case 0x07: return "the message's checksum was invalid";
    case 0x08: return "a flash write error (the block read back differed from what was sent)";
    case 0x09: return "a flash read error";
    case 0x0A: return "a read length error";
    case 0x0B: return "a deflate error";
    default: return "";
  }
}

namespace {

// What the receiver printed after the restart, from the start verdict's error.
std::optional<FailureCause> startCause(const core::Error& e) {
  const std::string& own = e.Own();
  if (own == DID_NOT_START_TEXT && e.Cause()) {
    switch (ClassifyStartLine(e.Cause()->Own())) {
      case StartFailure::Panic: return FailureCause::Crashes;
      case StartFailure::NoApplication: return FailureCause::NoApplication;
      case StartFailure::NoBootloader: return FailureCause::NoBootloader;
      case StartFailure::ChipRevision: return FailureCause::ChipRevision;
      case StartFailure::Brownout: return FailureCause::Brownout;
      case StartFailure::RestartLoop:
      case StartFailure::None: return FailureCause::RestartLoop;
    }
  }
  if (own == STAYED_IN_LOADER_TEXT) return FailureCause::StayedInLoader;
  if (own.starts_with(OTHER_BUILD_TEXT) && !e.Cause()) return FailureCause::OtherBuild;
  if (own.starts_with(OTHER_APPLICATION_TEXT) && !e.Cause()) return FailureCause::OtherApplication;
  if (own.starts_with(START_NOT_SEEN_TEXT)) return FailureCause::StartNotSeen;
  return std::nullopt;
}

}  // namespace

FailureAdvice Diagnose(const core::Error& e) {
  if (const auto cause = startCause(e)) return {*cause};
  const auto steps = stepsOf(e);
  const std::string& inner = steps.back()->Own();
  const bool atOpen = steps.size() >= 2 && steps.front()->Own() == "failed to open serial port";
  if (inner == serial::PermissionDeniedText) return {FailureCause::PermissionDenied};
  if (inner == serial::PortBusyText) return {FailureCause::Busy};
  if (inner == serial::PortClosedText || inner == serial::WriteStalledText) return {FailureCause::PortGone};
  if (atOpen && (inner == serial::SystemErrorText(ENOENT) || inner == serial::SystemErrorText(ENODEV) ||
                 inner == serial::SystemErrorText(ENXIO)))
    return {FailureCause::PortGone};
  if (inner == NoDataText) {
    // Silence after the loader had answered (SYNC before the chip was read, every block or compressed
    // packet before this one) is a receiver that was reset, lost its power or its line: holding BOOT
    // changes nothing.
    for (const core::Error* s : steps)
      if (s->Own().starts_with("failed to write block ") || s->Own().starts_with("failed to write compressed block ") ||
          s->Own().starts_with("failed to identify chip"))
        return {FailureCause::PortGone};
    return {FailureCause::NoAnswer};
  }
  if (steps.size() == 1 && inner.starts_with(NOT_AN_ESP32_TEXT)) return {FailureCause::WrongChip};
  if (const auto code = romErrorOf(inner)) {
    // A block spoilt on the line fails its checksum; the flash's own errors are the flash or its power.
    if (*code == 0x07) return {FailureCause::BadTransfer, *code};
    return {FailureCause::RomError, *code};
  }
  for (const core::Error* s : steps) {
    if (s->Own().starts_with("failed to verify flash")) return {FailureCause::BadTransfer};
    if (s->Own().starts_with("failed to connect after ")) return {FailureCause::NoAnswer};
  }
  return {};
}

std::optional<std::string> WhatToDo(const core::Error& e, const std::string& again) {
  const FailureAdvice a = Diagnose(e);
  switch (a.cause) {
    case FailureCause::PermissionDenied:
      return "→ This user may not use the port: log in at the computer's desktop, or join the dialout group "
             "(and log in again), then " + again;
    case FailureCause::Busy:
      return "→ Another program is using the port: close it, then " + again;
    case FailureCause::PortGone:
      return "→ Plug the receiver in again and " + again +
             ": its loader lives in ROM, so a half-written receiver can always be flashed again";
    case FailureCause::NoAnswer:
      return "→ Hold BOOT, press and release EN, release BOOT, then " + again;
    case FailureCause::WrongChip:
      return "→ This board is not a Quennick Receiver: connect the receiver itself, then " + again;
    case FailureCause::BadTransfer:
      return "→ Use another USB cable or another USB port, then " + again;
    case FailureCause::RomError: {
      const std::string meaning = RomErrorMeaning(a.romError);
      if (a.romError == 0x08 || a.romError == 0x09)
        return textf("→ The receiver's loader reported error 0x%02x: %s. The receiver's flash or its power is at "
                     "fault, not the cable: plug it into a port of the computer itself (no hub), then %s",
                     a.romError, meaning.c_str(), again.c_str());
      if (meaning.empty())
        return textf("→ The receiver's loader refused with error 0x%02x, which it does not document; %s",
                     a.romError, again.c_str());
      return textf("→ The receiver's loader reported error 0x%02x: %s; %s", a.romError, meaning.c_str(),
                   again.c_str());
    }
    case FailureCause::OtherApplication:
      return "→ The receiver's OTA data chooses another slot: erase the OTA data or flash the full image set "
             "(bootloader, partition table and application)";
    case FailureCause::OtherBuild:
      return "→ The receiver started another build of this version, from another slot (its OTA data chooses "
             "it): erase the OTA data or flash the full image set (bootloader, partition table and application); "
             "a new version number for each build tells them apart";
    case FailureCause::Crashes:
      return "→ The firmware crashes as it starts: flash the previous version";
    case FailureCause::NoApplication:
      return "→ The receiver's partition table does not start the application at 0x10000: flash the full image "
             "set (bootloader, partition table and application)";
    case FailureCause::NoBootloader:
      return "→ The receiver has no bootloader it can start: flash the full image set (bootloader, partition "
             "table and application)";
    case FailureCause::ChipRevision:
      return "→ This firmware needs a newer chip revision than the receiver's: flash a build made for it";
    case FailureCause::Brownout:
      return "→ The USB port cannot power the receiver: use another USB port or a powered hub, then " + again;
    case FailureCause::RestartLoop:
      return "→ The receiver restarts over and over as it starts: flash the previous version";
    case FailureCause::StayedInLoader:
      return "→ Release BOOT, then press and release EN: the receiver starts the firmware just written";
    case FailureCause::StartNotSeen:
      // A build that logs at WARN prints its warnings all the same: what it lacks is the block that names it.
      return "→ The firmware did not name itself at start (project and version): check that its start-up "
             "messages are on (log level Info), or listen longer";
    case FailureCause::Unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace quennick::esp32
