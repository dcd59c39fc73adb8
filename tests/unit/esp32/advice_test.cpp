// The advice after a failed upload, from the chains of errors the driver really returns.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "esp32/advice.h"
#include "esp32/text.h"

namespace quennick::esp32 {
namespace {

using core::Error;
using core::ErrorKind;
using core::ErrorStep;
using core::Wrap;

// The errors as the driver makes them: each with its kind where it is made, each step naming itself.
Error kind(ErrorKind k, std::string text) { return Error(k, std::move(text)); }
// The error byte becomes the code that the advice reads, while the status appears only in the
// text. For 0x01 and 0x08 the code is 8 and the text ends in "status=0x01, error=0x08".
Error rom(int status, int error) {
  return Error(ErrorKind::RomRefused, error, textf("command failed: status=0x%02x, error=0x%02x", status, error));
}
// Sets a step but no kind, so the kind of the cause shows through and the diagnosis can use both
// what failed and where.
Error step(ErrorStep s, std::string text, Error cause) { return Wrap(s, std::move(text), std::move(cause)); }
// A layer with neither step nor kind, as between a step and the root error. It must not hide
// either from the diagnosis.
Error wrap(std::string text, Error cause) { return Wrap(std::move(text), std::move(cause)); }
// A chain of words alone, outermost step first: no kinds, no steps.
Error chain(std::vector<std::string> steps) {
  // There must be at least one text: back() on an empty vector is undefined.
  Error e(steps.back());
  // Builds from the inside out. The last text is already in e, so the loop starts one before it:
  // for a, b, c it wraps c in b, then that in a, and the text reads "a: b: c".
  for (auto it = steps.rbegin() + 1; it != steps.rend(); ++it) e = Wrap(*it, e);
  return e;
}
// One silence serves rows with different causes: under the connect step it means no answer, under
// a block write or the chip's identification it means the port is gone.
Error noData() { return kind(ErrorKind::NoData, "timeout reading response (no data received)"); }
Error readFailed(Error cause) { return wrap("failed to read response", std::move(cause)); }
// The whole line expected in each PortGone row, with the default ending that speaks of Retry.
const char* const PlugInAgain =
    "→ Plug the receiver in again and press Retry: its loader lives in ROM, so a half-written receiver can always "
    "be flashed again";

// The line is a bare pointer, so it must point to text that lives as long as the program, as the
// string literals here do; cases() returns its rows by value.
struct Case {
  Error error;
  FailureCause cause;
  const char* line;
};

// Both table tests run over these rows, so a new cause added here is checked for its line and for
// its independence from the wording. The step can matter as much as the kind: a bad response is
// NoAnswer while connecting but BadTransfer while verifying. Among the ROM's refusals listed, 0x07
// alone counts as a bad transfer and gets the cable advice; the others are RomError, with the code
// named in the line, even 0x3c, which has no description.
std::vector<Case> cases() {
  return {
      {step(ErrorStep::OpenPort, "failed to open serial port",
            Error(ErrorKind::PermissionDenied, EACCES, "Permission denied")),
       FailureCause::PermissionDenied,
       "→ This user may not use the port: log in at the computer's desktop, or join the dialout group (and log in "
       "again), then press Retry"},
      {step(ErrorStep::OpenPort, "failed to open serial port", Error(ErrorKind::PortBusy, EBUSY, "Serial port busy")),
       FailureCause::Busy, "→ Another program is using the port: close it, then press Retry"},
      // Nothing was written yet: a name to check, a port to choose, never the half-written receiver.
      {step(ErrorStep::OpenPort, "failed to open serial port", Error(ErrorKind::NoDevice, ENOENT, "no such port")),
       FailureCause::NoSuchPort, "→ Check the port's name and that the receiver is plugged in, then press Retry"},
      {step(ErrorStep::OpenPort, "failed to open serial port",
            wrap("Invalid serial port",
                 wrap("error getting term settings", Error(ErrorKind::NotASerialPort, ENOTTY, "not a serial port")))),
       FailureCause::NotASerialPort,
       "→ This is not a serial port: choose the receiver's port (a USB serial adapter, such as /dev/ttyUSB0), then "
       "press Retry"},
      {step(ErrorStep::WriteBlock, "failed to write block 370",
            readFailed(kind(ErrorKind::PortClosed, "Port has been closed"))),
       FailureCause::PortGone, PlugInAgain},
      {step(ErrorStep::WriteBlock, "failed to write block 12",
            wrap("failed to write command",
                 kind(ErrorKind::WriteStalled, "timeout writing to port (no data taken for 3 s)"))),
       FailureCause::PortGone, PlugInAgain},
      {step(ErrorStep::Connect, "failed to connect to bootloader",
            wrap("failed to connect after 7 attempts", readFailed(noData()))),
       FailureCause::NoAnswer, "→ Hold BOOT, press and release EN, release BOOT, then press Retry"},
      {step(ErrorStep::Connect, "failed to connect to bootloader",
            wrap("failed to connect after 7 attempts",
                 kind(ErrorKind::BadResponse, "no valid response received after retries"))),
       FailureCause::NoAnswer, "→ Hold BOOT, press and release EN, release BOOT, then press Retry"},
      // The loader had answered: one that falls silent in the write, or at the chip's register after
      // SYNC, was reset or lost its power or line.
      {step(ErrorStep::WriteBlock, "failed to write block 12", readFailed(noData())), FailureCause::PortGone,
       PlugInAgain},
      {step(ErrorStep::WriteBlock, "failed to write compressed block 7", readFailed(noData())), FailureCause::PortGone,
       PlugInAgain},
      {step(ErrorStep::IdentifyChip, "failed to identify chip", readFailed(noData())), FailureCause::PortGone,
       PlugInAgain},
      {step(ErrorStep::VerifyFlash, "failed to verify flash",
            kind(ErrorKind::DigestMismatch,
                 "device MD5 00112233445566778899aabbccddeeff does not match file MD5 "
                 "ffeeddccbbaa99887766554433221100")),
       FailureCause::BadTransfer, "→ Use another USB cable or another USB port, then press Retry"},
      {step(ErrorStep::VerifyFlash, "failed to verify flash",
            kind(ErrorKind::BadResponse, "unexpected MD5 answer: not hex digits")),
       FailureCause::BadTransfer, "→ Use another USB cable or another USB port, then press Retry"},
      {step(ErrorStep::WriteBlock, "failed to write block 5", rom(0x01, 0x08)), FailureCause::RomError,
       "→ The receiver's loader reported error 0x08: a flash write error (the block read back differed from what was "
       "sent). The receiver's flash or its power is at fault, not the cable: plug it into a port of the computer "
       "itself (no hub), then press Retry"},
      {step(ErrorStep::EraseFlash, "flash begin failed", rom(0x01, 0x05)), FailureCause::RomError,
       "→ The receiver's loader reported error 0x05: the message was invalid (bad parameters or length); press "
       "Retry"},
      {step(ErrorStep::WriteBlock, "failed to write block 16", rom(0x01, 0x06)), FailureCause::RomError,
       "→ The receiver's loader reported error 0x06: it failed to act on the message; press Retry"},
      {step(ErrorStep::WriteBlock, "failed to write block 5", rom(0x01, 0x07)), FailureCause::BadTransfer,
       "→ Use another USB cable or another USB port, then press Retry"},
      {step(ErrorStep::VerifyFlash, "failed to verify flash", rom(0x01, 0x09)), FailureCause::RomError,
       "→ The receiver's loader reported error 0x09: a flash read error. The receiver's flash or its power is at "
       "fault, not the cable: plug it into a port of the computer itself (no hub), then press Retry"},
      {step(ErrorStep::FinishFlash, "flash finish failed", rom(0x01, 0x0a)), FailureCause::RomError,
       "→ The receiver's loader reported error 0x0a: a read length error; press Retry"},
      {step(ErrorStep::FinishFlash, "flash finish failed", rom(0x01, 0x3c)), FailureCause::RomError,
       "→ The receiver's loader refused with error 0x3c, which it does not document; press Retry"},
      {kind(ErrorKind::NotAnEsp32, "failed to identify chip: the device is not an ESP32 (chip magic 0x000007c6)"),
       FailureCause::WrongChip,
       "→ This board is not a Quennick Receiver: connect the receiver itself, then press Retry"},
      // After the restart, from what the receiver printed (the start judgement's errors).
      {kind(ErrorKind::StartedOtherBuild,
            "the receiver started another build of quennick-receiver 2.4.1 (compiled Nov 28 2026 09:41:17, ELF "
            "SHA256 0b7d33e1a), not the one just written (compiled Nov 30 2026 10:12:44, ELF SHA256 e160c722f)"),
       FailureCause::OtherBuild,
       "→ The receiver started another build of this version, from another slot (its OTA data chooses it): erase the "
       "OTA data or flash the full image set (bootloader, partition table and application); a new version number for "
       "each build tells them apart"},
      {kind(ErrorKind::StartedOtherApplication,
            "the receiver started quennick-receiver 2.3.0, not the quennick-receiver 2.4.1 just written"),
       FailureCause::OtherApplication,
       "→ The receiver's OTA data chooses another slot: erase the OTA data or flash the full image set (bootloader, "
       "partition table and application)"},
      {Wrap(ErrorKind::StartNoApplication, "the receiver did not start the firmware",
            Error("E (100) esp_image: image at 0x20000 has invalid magic byte (nothing flashed here?) / E (105) boot: "
                  "Factory app partition is not bootable")),
       FailureCause::NoApplication,
       "→ The receiver's partition table does not start the application at 0x10000: flash the full image set "
       "(bootloader, partition table and application)"},
      {Wrap(ErrorKind::StartChipRevision, "the receiver did not start the firmware",
            Error("E (27) boot_comm: chip revision check failed. Required >= v3.1, found v1.1.")),
       FailureCause::ChipRevision,
       "→ This firmware needs a newer chip revision than the receiver's: flash a build made for it"},
      {Wrap(ErrorKind::StartCrashed, "the receiver did not start the firmware",
            Error("Backtrace: 0x400d1234:0x3ffb1f30")),
       FailureCause::Crashes, "→ The firmware crashes as it starts: flash the previous version"},
      {Wrap(ErrorKind::StartBrownout, "the receiver did not start the firmware",
            Error("rst:0xf (BROWNOUT_RST),boot:0x13 (SPI_FAST_FLASH_BOOT)")),
       FailureCause::Brownout,
       "→ The USB port cannot power the receiver: use another USB port or a powered hub, then press Retry"},
      {Wrap(ErrorKind::StartRestartLoop, "the receiver did not start the firmware",
            Error("rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)")),
       FailureCause::RestartLoop, "→ The receiver restarts over and over as it starts: flash the previous version"},
      {kind(ErrorKind::StayedInLoader, "the receiver stayed in its bootloader after the reset"),
       FailureCause::StayedInLoader,
       "→ Release BOOT, then press and release EN: the receiver starts the firmware just written"},
      // Said also of a build that printed its warnings but no information block.
      {kind(ErrorKind::StartNotSeen, "the receiver's start was not seen (nothing telling within 3 s of the reset)"),
       FailureCause::StartNotSeen,
       "→ The firmware did not name itself at start (project and version): check that its start-up messages are "
       "on (log level Info), or listen longer"},
      {Wrap(ErrorKind::StartNoBootloader, "the receiver did not start the firmware", Error("flash read err, 1000")),
       FailureCause::NoBootloader,
       "→ The receiver has no bootloader it can start: flash the full image set (bootloader, partition table and "
       "application)"},
  };
}

// The same chain in other words: every step's kind, code and step kept, every text another.
Error reworded(const Error& e, int& n) {
  // The counter is shared through the recursion and is taken before going inwards, so each layer
  // gets words of its own: a chain of three reads "other words 0: other words 1: other words 2".
  const std::string words = "other words " + std::to_string(n++);
  // The innermost error ends the recursion. Its code is passed on only if there is one, as an
  // error without a code must not turn into one with code 0.
  if (!e.Cause()) return e.Code() ? Error(e.Kind(), *e.Code(), words) : Error(e.Kind(), words);
  // The cause is rebuilt first because Wrap needs it finished; it is then moved into the new
  // layer.
  Error cause = reworded(*e.Cause(), n);
  // Handles a step or a kind, not both on one layer. That is enough for the rows above, where
  // step() sets no kind and the layers wrapped with a kind set no step.
  if (e.Step() != ErrorStep::None) return Wrap(e.Step(), words, std::move(cause));
  // A layer without its own kind reports its cause's, so a difference shows that this one was
  // given a kind. StartCrashed over a backtrace of kind Unknown is rebuilt with its kind; a
  // "failed to read response" layer has the same kind as its cause and falls through to the plain
  // Wrap.
  if (e.Kind() != e.Cause()->Kind()) return Wrap(e.Kind(), words, std::move(cause));
  return Wrap(words, std::move(cause));
}

// The cause is checked beside the line, so a failure shows whether the diagnosis or only the
// wording is off.
TEST(Advice, EachCauseHasItsLine) {
  for (const auto& c : cases()) {
    // The rows have no names, so the full chain of texts identifies the one that failed.
    SCOPED_TRACE(c.error.Text());
    EXPECT_EQ(Diagnose(c.error).cause, c.cause);
    // The fallback turns a missing line into a readable mismatch instead of an exception from
    // reading an empty optional.
    EXPECT_EQ(WhatToDo(c.error).value_or("(none)"), c.line);
  }
  // The command line asks to run it again instead of pressing a button.
  const Error busy =
      step(ErrorStep::OpenPort, "failed to open serial port", kind(ErrorKind::PortBusy, "Serial port busy"));
  // The second argument takes the place of "press Retry" at the end, and the rest of the line
  // stays the same.
  EXPECT_EQ(WhatToDo(busy, "run quennick-flash again"),
            "→ Another program is using the port: close it, then run quennick-flash again");
  // A station's receiver is flashed again once plugged in: the advice says so once.
  const Error gone = step(ErrorStep::OpenPort, "failed to open serial port", kind(ErrorKind::PortClosed, "gone"));
  // With this argument the line ends after "flashed again", without the "and press Retry" of the
  // default. The esp32:: matters: qualified lookup prefers a name declared directly in that
  // namespace to the PlugInAgain of the anonymous namespace above, which is a whole expected line.
  EXPECT_EQ(WhatToDo(gone, esp32::PlugInAgain),
            "→ Plug the receiver in again: its loader lives in ROM, so a half-written receiver can always be "
            "flashed again");
}

// The advice follows the kinds, the steps and the ROM's code, never the words: the same chain in other
// words gets the same advice, and the same words of another kind another.
TEST(Advice, RewordingATextChangesNoAdvice) {
  for (const auto& c : cases()) {
    int n = 0;
    // Starts again at 0 for each row, so the words do not depend on the rows before.
    const Error other = reworded(c.error, n);
    SCOPED_TRACE(c.error.Text() + " as " + other.Text());
    // Guards the test itself: had the outermost words survived the rewording, the checks below
    // could pass without showing that the text is ignored.
    ASSERT_EQ(other.Text().find(c.error.Own()), std::string::npos);
    EXPECT_EQ(Diagnose(other).cause, c.cause);
    // Compared separately because the line does not always show the code: the advice for 0x07
    // names only the cable and the USB port.
    EXPECT_EQ(Diagnose(other).romError, Diagnose(c.error).romError);
    EXPECT_EQ(WhatToDo(other).value_or("(none)"), c.line);
  }
  // Kind, code and step agree while the text of both layers differs. The right side is also a row
  // of cases(), so its line is checked in full there.
  EXPECT_EQ(WhatToDo(step(ErrorStep::WriteBlock, "block 5 was not taken",
                          Error(ErrorKind::RomRefused, 0x08, "the loader said no"))),
            WhatToDo(step(ErrorStep::WriteBlock, "failed to write block 5", rom(0x01, 0x08))));
  // The words speak of a permission and the kind of a busy port; the kind must win. No errno is
  // given here either, so the kind alone is enough.
  EXPECT_EQ(
      Diagnose(step(ErrorStep::OpenPort, "failed to open serial port", kind(ErrorKind::PortBusy, "Permission denied")))
          .cause,
      FailureCause::Busy);
  // Silence is told apart by the step it came in, whatever the steps say.
  EXPECT_EQ(Diagnose(step(ErrorStep::Connect, "failed to write block 3", readFailed(noData()))).cause,
            FailureCause::NoAnswer);
  // The mirror of the check before it: there a connect step carries the words of a block write,
  // here a write step carries those of a failed connection. Each follows its step.
  EXPECT_EQ(Diagnose(step(ErrorStep::WriteBlock, "failed to connect after 7 attempts", readFailed(noData()))).cause,
            FailureCause::PortGone);
}

TEST(Advice, NoneWhereThereIsNothingToSay) {
  // The first rows are real failures without advice of their own, among them two with a known
  // kind, a refused speed and an interruption. The last three borrow words from failures that do
  // have advice. The chain at the end reads exactly like the silent block 12 in cases(), yet
  // without its kind and step it must give nothing.
  for (const Error& e :
       {step(ErrorStep::ReadFirmware, "failed to read firmware file", Error("open /x.bin: no such file or directory")),
        Error("failed to start upload: out of memory"), Error(),
        step(ErrorStep::ChangeBaud, "failed to change baud rate",
             wrap("the port refuses 460800 baud",
                  kind(ErrorKind::SpeedNotSupported, "Port speed invalid or not supported"))),
        step(ErrorStep::WriteBlock, "failed to write block 2", kind(ErrorKind::Interrupted, "interrupted")),
        // Words alone name no cause, inside another step's text or alone.
        Error("failed to read firmware file: Serial port busy"), Error("Permission denied"),
        chain(
            {"failed to write block 12", "failed to read response", "timeout reading response (no data received)"})}) {
    SCOPED_TRACE(e.Text());
    // No advice is an empty optional rather than an empty line, so a caller can tell that there is
    // nothing to show.
    EXPECT_EQ(WhatToDo(e), std::nullopt);
  }
}

}  // namespace
}  // namespace quennick::esp32
