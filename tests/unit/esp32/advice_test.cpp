// The advice after a failed upload, from the chains of errors the driver really returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esp32/advice.h"

namespace quennick::esp32 {
namespace {

using core::Error;
using core::Wrap;

// An error chain, outermost step first.
Error chain(std::vector<std::string> steps) {
  Error e(steps.back());
  for (auto it = steps.rbegin() + 1; it != steps.rend(); ++it) e = Wrap(*it, e);
  return e;
}

TEST(Advice, EachCauseHasItsLine) {
  struct Case {
    Error error;
    FailureCause cause;
    const char* line;
  };
  const Case cases[] = {
      {chain({"failed to open serial port", "Permission denied"}), FailureCause::PermissionDenied,
       "→ This user may not use the port: log in at the computer's desktop, or join the dialout group (and log in "
       "again), then press Retry"},
      {chain({"failed to open serial port", "Serial port busy"}), FailureCause::Busy,
       "→ Another program is using the port: close it, then press Retry"},
      {chain({"failed to open serial port", "no such file or directory"}), FailureCause::PortGone,
       "→ Plug the receiver in again and press Retry: its loader lives in ROM, so a half-written receiver can always "
       "be flashed again"},
      {chain({"failed to write block 370", "failed to read response", "Port has been closed"}), FailureCause::PortGone,
       "→ Plug the receiver in again and press Retry: its loader lives in ROM, so a half-written receiver can always "
       "be flashed again"},
      {chain({"failed to write block 12", "failed to write command", "timeout writing to port (no data taken for 3 s)"}),
       FailureCause::PortGone,
       "→ Plug the receiver in again and press Retry: its loader lives in ROM, so a half-written receiver can always "
       "be flashed again"},
      {chain({"failed to connect to bootloader", "failed to connect after 7 attempts", "failed to read response",
              "timeout reading response (no data received)"}),
       FailureCause::NoAnswer, "→ Hold BOOT, press and release EN, release BOOT, then press Retry"},
      {chain({"failed to connect to bootloader", "failed to connect after 7 attempts",
              "no valid response received after retries"}),
       FailureCause::NoAnswer, "→ Hold BOOT, press and release EN, release BOOT, then press Retry"},
      // The loader had answered: one that falls silent in the write, or at the chip's register after
      // SYNC, was reset or lost its power or line.
      {chain({"failed to write block 12", "failed to read response", "timeout reading response (no data received)"}),
       FailureCause::PortGone,
       "→ Plug the receiver in again and press Retry: its loader lives in ROM, so a half-written receiver can always "
       "be flashed again"},
      {chain({"failed to write compressed block 7", "failed to read response",
              "timeout reading response (no data received)"}),
       FailureCause::PortGone,
       "→ Plug the receiver in again and press Retry: its loader lives in ROM, so a half-written receiver can always "
       "be flashed again"},
      {chain({"failed to identify chip", "failed to read response", "timeout reading response (no data received)"}),
       FailureCause::PortGone,
       "→ Plug the receiver in again and press Retry: its loader lives in ROM, so a half-written receiver can always "
       "be flashed again"},
      {Error("failed to verify flash: device MD5 00112233445566778899aabbccddeeff does not match file MD5 "
             "ffeeddccbbaa99887766554433221100"),
       FailureCause::BadTransfer, "→ Use another USB cable or another USB port, then press Retry"},
      {chain({"failed to write block 5", "command failed: status=0x01, error=0x08"}), FailureCause::RomError,
       "→ The receiver's loader reported error 0x08: a flash write error (the block read back differed from what was "
       "sent). The receiver's flash or its power is at fault, not the cable: plug it into a port of the computer "
       "itself (no hub), then press Retry"},
      {chain({"flash begin failed", "command failed: status=0x01, error=0x05"}), FailureCause::RomError,
       "→ The receiver's loader reported error 0x05: the message was invalid (bad parameters or length); press "
       "Retry"},
      {chain({"failed to write block 16", "command failed: status=0x01, error=0x06"}), FailureCause::RomError,
       "→ The receiver's loader reported error 0x06: it failed to act on the message; press Retry"},
      {chain({"failed to write block 5", "command failed: status=0x01, error=0x07"}), FailureCause::BadTransfer,
       "→ Use another USB cable or another USB port, then press Retry"},
      {chain({"failed to verify flash", "command failed: status=0x01, error=0x09"}), FailureCause::RomError,
       "→ The receiver's loader reported error 0x09: a flash read error. The receiver's flash or its power is at "
       "fault, not the cable: plug it into a port of the computer itself (no hub), then press Retry"},
      {chain({"flash finish failed", "command failed: status=0x01, error=0x0a"}), FailureCause::RomError,
       "→ The receiver's loader reported error 0x0a: a read length error; press Retry"},
      {chain({"flash finish failed", "command failed: status=0x01, error=0x3c"}), FailureCause::RomError,
       "→ The receiver's loader refused with error 0x3c, which it does not document; press Retry"},
      {Error("failed to identify chip: the device is not an ESP32 (chip magic 0x000007c6)"), FailureCause::WrongChip,
       "→ This board is not a Quennick Receiver: connect the receiver itself, then press Retry"},
      // After the restart, from what the receiver printed (the start judgement's errors).
      {Error("the receiver started another build of quennick-receiver 2.4.1 (compiled Nov 28 2026 09:41:17, ELF "
             "SHA256 0b7d33e1a), not the one just written (compiled Nov 30 2026 10:12:44, ELF SHA256 e160c722f)"),
       FailureCause::OtherBuild,
       "→ The receiver started another build of this version, from another slot (its OTA data chooses it): erase the "
       "OTA data or flash the full image set (bootloader, partition table and application); a new version number for "
       "each build tells them apart"},
      {Error("the receiver started quennick-receiver 2.3.0, not the quennick-receiver 2.4.1 just written"),
       FailureCause::OtherApplication,
       "→ The receiver's OTA data chooses another slot: erase the OTA data or flash the full image set (bootloader, "
       "partition table and application)"},
      {chain({"the receiver did not start the firmware",
              "E (100) esp_image: image at 0x20000 has invalid magic byte (nothing flashed here?) / E (105) boot: "
              "Factory app partition is not bootable"}),
       FailureCause::NoApplication,
       "→ The receiver's partition table does not start the application at 0x10000: flash the full image set "
       "(bootloader, partition table and application)"},
      {chain({"the receiver did not start the firmware",
              "E (27) boot_comm: chip revision check failed. Required >= v3.1, found v1.1."}),
       FailureCause::ChipRevision,
       "→ This firmware needs a newer chip revision than the receiver's: flash a build made for it"},
      {chain({"the receiver did not start the firmware", "Backtrace: 0x400d1234:0x3ffb1f30"}), FailureCause::Crashes,
       "→ The firmware crashes as it starts: flash the previous version"},
      {chain({"the receiver did not start the firmware", "rst:0xf (BROWNOUT_RST),boot:0x13 (SPI_FAST_FLASH_BOOT)"}),
       FailureCause::Brownout,
       "→ The USB port cannot power the receiver: use another USB port or a powered hub, then press Retry"},
      // Said also of a build that printed its warnings but no information block.
      {Error("the receiver's start was not seen (nothing telling within 3 s of the reset)"),
       FailureCause::StartNotSeen,
       "→ The firmware did not name itself at start (project and version): check that its start-up messages are "
       "on (log level Info), or listen longer"},
      {chain({"the receiver did not start the firmware", "flash read err, 1000"}), FailureCause::NoBootloader,
       "→ The receiver has no bootloader it can start: flash the full image set (bootloader, partition table and "
       "application)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.Text());
    EXPECT_EQ(Diagnose(c.error).cause, c.cause);
    EXPECT_EQ(WhatToDo(c.error).value_or("(none)"), c.line);
  }
  // The command line asks to run it again instead of pressing a button.
  EXPECT_EQ(WhatToDo(chain({"failed to open serial port", "Serial port busy"}), "run quennick-flash again"),
            "→ Another program is using the port: close it, then run quennick-flash again");
}

TEST(Advice, NoneWhereThereIsNothingToSay) {
  for (const Error& e : {chain({"failed to read firmware file", "open /x.bin: no such file or directory"}),
                         Error("failed to start upload: out of memory"), Error(),
                         // Words of a cause inside another step's text are not the cause.
                         Error("failed to read firmware file: Serial port busy")}) {
    SCOPED_TRACE(e.Text());
    EXPECT_EQ(WhatToDo(e), std::nullopt);
  }
}

}  // namespace
}  // namespace quennick::esp32
