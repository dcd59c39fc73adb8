#pragma once
// Errors are values: a text, a kind and, where one step wraps another, the cause. The text that
// reaches the user reads from the outermost step to the innermost cause, "outer: inner".
//
// The text is for people; code decides by the kind (what went wrong), as libserialport's callers
// switch on its error enum, and never by the words: rewording a text changes no decision. Where a
// caller must tell steps apart (the advice: silence while a block is written is not silence at the
// first SYNC), the step that wraps a cause names itself too.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quennick::core {

// What went wrong. Set where the error is made; a step that wraps a cause keeps the cause's kind
// unless it knows better (a start verdict wrapping the receiver's line).
enum class ErrorKind {
  Unknown,  // nothing a caller tells apart (a file that cannot be read, a compression failure)

  // The serial line. errno is mapped to these in one place (serial::SystemError); Code() holds it.
  PermissionDenied,   // this user may not open the device (EACCES)
  PortBusy,           // another program holds the device (EBUSY, or its lock)
  NoDevice,           // nothing behind the path: not there at open (ENOENT, ENODEV, ENXIO)
  NotASerialPort,     // the path is no terminal (ENOTTY): a file, /dev/null, another kind of device
  PortClosed,         // the port was closed, or its device went away (unplugged, hung up) while in use
  WriteStalled,       // the line took no byte of a write for the stall limit
  SpeedNotSupported,  // a line speed the terminal cannot be set to
  SystemError,        // another failure of a system call

  // The disk under a file the program writes (the record journal) has no room left (ENOSPC).
  DiskFull,

  // The exchange with the ROM loader.
  NoData,          // nothing at all arrived within the time
  BadResponse,     // bytes came, but no valid answer: badly framed, cut short, or answering something else
  RomRefused,      // the ROM answered with a failure status; Code() holds its error byte
  DigestMismatch,  // the flash's MD5 is not the file's
  NotAnEsp32,      // another chip of the family answered
  Interrupted,     // the upload was cancelled

  // After the restart into the firmware: what the start verdict found.
  StartedOtherApplication,  // another project or version started
  StartedOtherBuild,        // another build of the same project and version started
  StartCrashed,             // the firmware panics or aborts as it starts
  StartNoApplication,       // the bootloader finds no application it can start
  StartNoBootloader,        // the ROM finds no bootloader
  StartChipRevision,        // the image needs a newer chip revision
  StartBrownout,            // the supply sags at every start
  StartRestartLoop,         // restarts over and over without saying why
  StayedInLoader,           // the ROM loader came up again: the boot pin was still held
  StartNotSeen,             // nothing telling where a start was expected
};

// The upload's steps, as a step that wraps its cause names itself.
enum class ErrorStep {
  None,          // a cause, or a step nobody tells apart
  OpenPort,      // opening the serial port
  ChangeBaud,    // the writing speed: asked of the port, then of the loader
  Connect,       // reset and SYNC: the loader has not answered yet
  IdentifyChip,  // reading the chip's registers, after the loader answered
  AttachFlash,   // SPI attach
  ReadFirmware,  // taking the firmware's bytes and judging them
  CheckFlash,    // the flash's MD5 before writing (skip the same image)
  EraseFlash,    // FLASH_BEGIN (or its compressed twin): the ROM erases before it answers
  WriteBlock,    // one block, plain or compressed
  VerifyFlash,   // the flash's MD5 after writing
  FinishFlash,   // FLASH_END
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  // With the number that goes with the kind: errno for a system call, the ROM's error byte.
  Error(ErrorKind kind, int code, std::string text) : text_(std::move(text)), kind_(kind), code_(code) {}

  // The whole chain: this step's text, then ": " and the cause's full text, and so on.
  std::string Text() const { return cause_ ? text_ + ": " + cause_->Text() : text_; }
  // This step's own words, without the cause.
  const std::string& Own() const { return text_; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // What went wrong: this step's own kind, or, for a step that sets none, its cause's.
  ErrorKind Kind() const { return kindGiver().kind_; }
  // The number that goes with Kind(), where there is one.
  std::optional<int> Code() const { return kindGiver().code_; }
  // The step this error's own words name (None for a cause).
  ErrorStep Step() const { return step_; }
  // Whether this step or one of its causes is `step`.
  bool Within(ErrorStep step) const {
    for (const Error* e = this; e; e = e->Cause())
      if (e->step_ == step) return true;
    return false;
  }

  friend Error Wrap(std::string outer, Error cause);
  friend Error Wrap(ErrorStep step, std::string outer, Error cause);
  friend Error Wrap(ErrorKind kind, std::string outer, Error cause);

 private:
  const Error& kindGiver() const {
    const Error* e = this;
    while (e->kind_ == ErrorKind::Unknown && e->cause_) e = e->cause_.get();
    return *e;
  }

  std::string text_;
  ErrorKind kind_ = ErrorKind::Unknown;
  std::optional<int> code_;
  ErrorStep step_ = ErrorStep::None;
  std::shared_ptr<const Error> cause_;
};

// Wrap("failed to open serial port", cause) reads "failed to open serial port: <cause's text>"; it
// has the cause's kind.
inline Error Wrap(std::string outer, Error cause) {
  Error e(std::move(outer));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// The same, naming the step: Wrap(ErrorStep::OpenPort, "failed to open serial port", cause).
inline Error Wrap(ErrorStep step, std::string outer, Error cause) {
  Error e = Wrap(std::move(outer), std::move(cause));
  e.step_ = step;
  return e;
}

// A kind of its own over the cause it quotes: Wrap(ErrorKind::StartCrashed, "the receiver did not
// start the firmware", Error(line)).
inline Error Wrap(ErrorKind kind, std::string outer, Error cause) {
  Error e = Wrap(std::move(outer), std::move(cause));
  e.kind_ = kind;
  return e;
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace quennick::core
