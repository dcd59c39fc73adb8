#pragma once
// The ESP32 ROM bootloader client: the Uploader record with its operations, and the upload driver.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "core/redraw.h"
#include "core/upload_message.h"
#include "esp32/clock.h"
#include "esp32/compressed_write.h"
#include "esp32/connection.h"
#include "esp32/slip.h"
#include "esp32/start_watch.h"
#include "firmware/firmware.h"
#include "serial/port.h"

namespace quennick::esp32 {

inline constexpr std::uint32_t FLASH_OFFSET = 0x10000;
inline constexpr std::chrono::milliseconds PORT_READ_TIMEOUT{500};

// The bootloader client for one upload. It owns nothing: the driver opens and closes the port, the
// application state makes the queue, the window belongs to the main window.
struct Uploader {
  serial::Port* port = nullptr;
  core::UploadChannel updateChan;
  const core::Window* window = nullptr;
  const Clock* clock = &RealClock();
  // Bytes that came in the same read after a frame's closing delimiter; the next slipDecode takes
  // them before it reads the port. A flush of the input drops them too.
  Bytes pending;

  // Framing.
  core::Result<Bytes> slipDecode(std::chrono::nanoseconds timeout);
  // One request (none when op is 0) and its response's payload, less the status bytes' last pair.
  // `value`, when given, receives the response's 32-bit value field (READ_REG's register value).
  core::Result<Bytes> command(std::uint8_t op, std::span<const std::uint8_t> data, std::uint8_t chk,
                              std::chrono::nanoseconds timeout, std::uint32_t* value = nullptr);

  // Connection and control.
  core::Status sync();
  core::Status resetToBootloader(bool extraDelay);
  core::Status connectToBootloader();
  core::Status spiAttach(const std::string& retrySuffix);
  core::Status changeBaud(int newBaud, const std::string& retrySuffix);
  core::Status hardReset();

  // Knowing the chip. The word at `address`, read by READ_REG.
  core::Result<std::uint32_t> readReg(std::uint32_t address);
  // Reads the chip magic and, for an ESP32, the factory MAC from eFuse block 0; an error for any other
  // chip. Sends no message. Errors: "failed to identify chip: %w", or "failed to identify chip: the
  // device is not an ESP32 (chip magic 0x%08x)".
  core::Result<std::string> identifyChip();

  // Flash writes.
  core::Result<std::uint32_t> flashBegin(std::uint32_t size, std::uint32_t offset);
  core::Status flashData(std::span<const std::uint8_t> block, std::uint32_t seq);
  core::Status flashFinish(bool reboot);
  // The compressed write (esp32/deflate.h): FLASH_DEFL_BEGIN erases `size` bytes (rounded up to 4 KB)
  // for `packets` packets, with the same two statuses as flashBegin; FLASH_DEFL_DATA sends one piece
  // of the stream, its answer awaited as long as the `inflated` bytes it stands for need.
  core::Result<std::uint32_t> flashDeflBegin(std::uint32_t size, std::uint32_t packets, std::uint32_t offset);
  core::Status flashDeflData(std::span<const std::uint8_t> piece, std::uint32_t seq, std::uint32_t inflated);
  // The device's MD5 of `size` bytes of flash from `offset`: 32 lower-case hex digits.
  core::Result<std::string> flashMd5(std::uint32_t offset, std::uint32_t size);

  // Drops everything received and not yet decoded: the port's input buffer and `pending`.
  void flushInput();
  void wait(std::chrono::nanoseconds d) const { clock->Sleep(d); }
  void status(const std::string& text) const;
};

// " (retry %d)" from the second attempt on, else empty.
std::string retrySuffixFor(int attempt);

// Where an upload takes its firmware when it reaches the read step: the firmware to write, or why
// there is none that may be written. The file read then, or a value read once before (a run's or a
// station's, the wizard's as its attempt starts: the value, or why it could not be read), which no
// change to the file can touch; either way judged by firmware::Writable, so a
// file cut, damaged or replaced since it was chosen never reaches the flash. `anyImage` lets through
// bytes the receiver would not start (quennick-flash --force).
using FirmwareSource = std::function<core::Result<firmware::FirmwarePtr>()>;
FirmwareSource ReadAtUpload(std::string path, bool anyImage = false);
FirmwareSource Held(core::Result<firmware::FirmwarePtr> firmware, bool anyImage = false);

// The caller's choices for an upload beyond the port and the firmware.
struct UploadOptions {
  serial::PortOpener openPort = serial::Open;
  const Clock* clock = nullptr;  // the real clock when null
  // Called on the upload's thread as soon as the chip is identified, with its factory MAC
  // ("24:0a:c4:5e:71:9b"), so that a live view names the receiver while it is written; not called
  // when the device never answered or is not an ESP32. The outcome holds the MAC too.
  std::function<void(const std::string& mac)> onIdentified;
  // Before anything is erased, ask the device for the MD5 of what it holds where the image goes; when
  // that is the firmware's, nothing is erased or written and the receiver is restarted as after an
  // upload.
  bool skipSame = false;
  // The speed the image is written at. The port is tried at it before anything is written; a speed
  // it refuses ends the attempt there, and the ROM is only told a speed the port took.
  int baud = FLASH_BAUD;
  // Writes the image as a zlib stream that the ROM inflates (fewer bytes on the wire), proven by the
  // device's MD5 as a plain write is; an image that compresses to no fewer packets is written plain.
  // A device that refuses it (a ROM error at FLASH_DEFL_BEGIN or a FLASH_DEFL_DATA) or whose MD5
  // after it is not the firmware's is written again plain, once, in the same session; only that plain
  // write's MD5 then makes the upload a success.
  bool compress = false;
  // The compressed write made once for all the ports of a run, before any is opened. It serves an
  // upload of the bytes it was made from (their MD5), and the upload then says nothing of
  // compressing; an upload of other bytes compresses them itself.
  std::shared_ptr<const DeflPlan> deflPlan;
  // After the restart, how long the receiver is listened to, counted from the reset; 0: not at all.
  // A failure heard (a crash, no application, another application, the loader) fails the upload.
  std::chrono::milliseconds startWindow = START_WINDOW;
  // How long a good start is listened to after its information block, so that a crash right after
  // it is still caught (QUENNICK_START_SETTLE may shorten it); 0 takes the block alone.
  std::chrono::milliseconds startSettle = ConfiguredStartSettle();
  // A start not seen (nothing telling within the window) fails the upload too.
  bool expectStart = false;
  // Before the loader, how long the receiver reset into its application is listened to for what it
  // runs now, counted from the reset; 0: not at all. Never a failure by itself.
  std::chrono::milliseconds beforeWindow = ConfiguredBeforeWait();
};

// How an upload ended, as data: what the surfaces show and the record keeps. Every field but
// `result` holds what was learnt before the end, whether the upload succeeded or not.
struct UploadOutcome {
  core::Status result;
  // The firmware the upload took at its read step; null when it ended before it.
  firmware::FirmwarePtr firmware;
  std::string mac;  // the receiver's factory MAC once the chip was identified (an ESP32)
  // skipSame found the image already there: nothing was erased or written (success only).
  bool unchanged = false;
  // The MD5 the device confirmed for what it holds (32 lower-case hex digits); success only.
  std::string verifiedMd5;
  // The image's bytes that the data packets carried on the wire: the compressed stream, the plain
  // blocks (filled to 1 KB), or both after a plain rewrite.
  std::uint64_t wireBytes = 0;
  bool wrote = false;       // the write stage ran
  bool compressed = false;  // the write that ended the stage was the compressed one
  // The error that ended the compressed write when a plain write followed it.
  std::optional<core::Error> plainAfter;
  // What was heard after the restart; Undecided when the upload ended before it.
  StartResult start{.verdict = StartVerdict::Undecided};
  // What the receiver ran before the upload, heard before the loader: Started (its names and build),
  // DidNotStart or StayedInLoader (its own line), Unproven (nothing telling); not listened when the
  // window was 0, Undecided when the upload ended before it.
  StartResult before{.verdict = StartVerdict::Undecided};

  bool Identified() const { return !mac.empty(); }
};

// Runs one whole upload through `portPath`, reporting every step on `updateChan`.
UploadOutcome Upload(const std::string& portPath, const FirmwareSource& firmware, core::UploadChannel updateChan,
                     int attempt, const core::Window* window, const UploadOptions& options);

// One whole upload of the file `filePath`, read at its step.
core::Status UploadSingleFile(const std::string& portPath, const std::string& filePath, core::UploadChannel updateChan,
                              int attempt, const core::Window* window);
core::Status UploadSingleFile(const std::string& portPath, const std::string& filePath, core::UploadChannel updateChan,
                              int attempt, const core::Window* window, const UploadOptions& options);

}  // namespace quennick::esp32
