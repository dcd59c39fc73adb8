/*
 * Turns an upload's error into one line of advice in two stages: the error chain is reduced to a
 * cause, then the cause picks the sentence. The kind decides first; the step is asked only where
 * one kind calls for different remedies or where the kind settles nothing. The ROM's error byte
 * travels with the cause, because the sentence quotes it.
 */
#include "esp32/advice.h"

#include "esp32/text.h"

namespace quennick::esp32 {

// An empty result means the code is not in this table; WhatToDo tests for that and words its
// advice differently, so a new case here also changes which sentence the user gets.
std::string RomErrorMeaning(int code) {
  switch (code) {
    case 0x05:
      return "the message was invalid (bad parameters or length)";
    case 0x06:
      return "it failed to act on the message";
    case 0x07:
      return "the message's checksum was invalid";
    case 0x08:
      return "a flash write error (the block read back differed from what was sent)";
    case 0x09:
      return "a flash read error";
    case 0x0A:
      return "a read length error";
    case 0x0B:
      return "a deflate error";
    default:
      return "";
  }
}

// Reduces an error to the cause its advice hangs on. Kind() looks through wrapping steps that set
// no kind of their own, so a PortBusy wrapped by the OpenPort step still gives Busy. Within()
// searches the whole chain, so a step is found however deep it was wrapped.
FailureAdvice Diagnose(const core::Error& e) {
  using core::ErrorKind;
  using core::ErrorStep;
  // Kinds without a cause of their own are listed at the end instead of falling under a default,
  // so a compiler that checks enum switches can point out a newly added kind.
  switch (e.Kind()) {
    case ErrorKind::PermissionDenied:
      return {FailureCause::PermissionDenied};
    case ErrorKind::PortBusy:
      return {FailureCause::Busy};
    case ErrorKind::NoDevice:
      return {FailureCause::NoSuchPort};
    case ErrorKind::NotASerialPort:
      return {FailureCause::NotASerialPort};
    // A lost port means the same whatever the step, so no step is asked here.
    case ErrorKind::PortClosed:
    case ErrorKind::WriteStalled:
      return {FailureCause::PortGone};
    case ErrorKind::NoData:
      // Silence after the loader had answered (SYNC before the chip was read, every block or
      // compressed packet before this one) is a receiver that was reset, lost its power or its line:
      // holding BOOT changes nothing.
      if (e.Within(ErrorStep::WriteBlock) || e.Within(ErrorStep::IdentifyChip)) return {FailureCause::PortGone};
      // Silence under any other step ends here, such as under Connect, where the loader has not
      // answered yet and holding BOOT can help.
      return {FailureCause::NoAnswer};
    case ErrorKind::NotAnEsp32:
      return {FailureCause::WrongChip};
    case ErrorKind::RomRefused: {
      // Without a code, -1 stands in; it matches no ROM error tested here or in RomErrorMeaning.
      const int code = e.Code().value_or(-1);
      // A block spoilt on the line fails its checksum; the flash's own errors are the flash or its power.
      if (code == 0x07) return {FailureCause::BadTransfer, code};
      return {FailureCause::RomError, code};
    }
    // Decided by the kind alone, so a mismatch gives this cause even when no VerifyFlash step
    // wraps it.
    case ErrorKind::DigestMismatch:
      return {FailureCause::BadTransfer};
    // After the restart, what the receiver printed.
    case ErrorKind::StartedOtherApplication:
      return {FailureCause::OtherApplication};
    case ErrorKind::StartedOtherBuild:
      return {FailureCause::OtherBuild};
    case ErrorKind::StartCrashed:
      return {FailureCause::Crashes};
    case ErrorKind::StartNoApplication:
      return {FailureCause::NoApplication};
    case ErrorKind::StartNoBootloader:
      return {FailureCause::NoBootloader};
    case ErrorKind::StartChipRevision:
      return {FailureCause::ChipRevision};
    case ErrorKind::StartBrownout:
      return {FailureCause::Brownout};
    case ErrorKind::StartRestartLoop:
      return {FailureCause::RestartLoop};
    case ErrorKind::StayedInLoader:
      return {FailureCause::StayedInLoader};
    case ErrorKind::StartNotSeen:
      return {FailureCause::StartNotSeen};
    // These leave the switch so that the step can decide: a BadResponse under VerifyFlash becomes
    // BadTransfer, under Connect NoAnswer, and under WriteBlock it gets no specific cause.
    case ErrorKind::Unknown:
    case ErrorKind::SpeedNotSupported:
    case ErrorKind::SystemError:
    case ErrorKind::DiskFull:
    case ErrorKind::BadResponse:
    case ErrorKind::Interrupted:
      break;
  }
  // Any other failure of these steps: the verification's a transfer spoilt, the connection's a loader
  // that never gave a valid answer.
  if (e.Within(ErrorStep::VerifyFlash)) return {FailureCause::BadTransfer};
  if (e.Within(ErrorStep::Connect)) return {FailureCause::NoAnswer};
  return {};
}

// `again` is the closing phrase for trying once more, set in the middle or at the end of a
// sentence, so it has to read on after "then". Causes that another attempt with the same image
// would not cure leave it out. For example, NoData under WriteBlock gives PortGone and the advice
// to plug the receiver in again. The result is empty when there is nothing useful to say.
std::optional<std::string> WhatToDo(const core::Error& e, const std::string& again) {
  const FailureAdvice a = Diagnose(e);
  switch (a.cause) {
    case FailureCause::PermissionDenied:
      return "→ This user may not use the port: log in at the computer's desktop, or join the dialout group "
             "(and log in again), then " +
             again;
    case FailureCause::Busy:
      return "→ Another program is using the port: close it, then " + again;
    case FailureCause::NoSuchPort:
      return "→ Check the port's name and that the receiver is plugged in, then " + again;
    case FailureCause::NotASerialPort:
      return "→ This is not a serial port: choose the receiver's port (a USB serial adapter, such as /dev/ttyUSB0), "
             "then " +
             again;
    case FailureCause::PortGone:
      // At a station, plugging it in again is all there is to do: said once.
      return "→ Plug the receiver in again" + (again == PlugInAgain ? std::string() : " and " + again) +
             ": its loader lives in ROM, so a half-written receiver can always be flashed again";
    case FailureCause::NoAnswer:
      return "→ Hold BOOT, press and release EN, release BOOT, then " + again;
    case FailureCause::WrongChip:
      return "→ This board is not a Quennick Receiver: connect the receiver itself, then " + again;
    case FailureCause::BadTransfer:
      return "→ Use another USB cable or another USB port, then " + again;
    case FailureCause::RomError: {
      // Kept in a named string because textf is handed its c_str(), which must stay valid during
      // the call.
      const std::string meaning = RomErrorMeaning(a.romError);
      // Both codes have a meaning in the table, so they must be picked out before the general
      // sentence for known codes, which would otherwise take them and lose the hint about flash
      // and power.
      if (a.romError == 0x08 || a.romError == 0x09)
        return textf(
            "→ The receiver's loader reported error 0x%02x: %s. The receiver's flash or its power is at "
            "fault, not the cable: plug it into a port of the computer itself (no hub), then %s",
            a.romError, meaning.c_str(), again.c_str());
      // A code outside the table, 0x10 for example, is quoted as a bare number, since there are no
      // words to put after it.
      if (meaning.empty())
        return textf("→ The receiver's loader refused with error 0x%02x, which it does not document; %s", a.romError,
                     again.c_str());
      return textf("→ The receiver's loader reported error 0x%02x: %s; %s", a.romError, meaning.c_str(), again.c_str());
    }
    // The start verdicts begin here. Most ask for a different image or another action on the
    // receiver, so they end without `again`.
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
    // Unlike its neighbours this one ends in `again`: the supply is at fault, so the same image
    // can work from a better port.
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
  // Reached when the cause is Unknown; the caller gets no line at all, not an empty one.
  return std::nullopt;
}

}  // namespace quennick::esp32
