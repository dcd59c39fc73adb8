#include "esp32/uploader.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/firmware_file.h"
#include "core/firmware_image.h"
#include "esp32/connection.h"
#include "esp32/deflate.h"
#include "esp32/flash.h"
#include "esp32/md5.h"
#include "esp32/start_watch.h"
#include "esp32/text.h"

namespace quennick::esp32 {

using core::Fail;
using namespace std::chrono_literals;

std::string retrySuffixFor(int attempt) { return attempt > 1 ? textf(" (retry %d)", attempt) : std::string(); }

namespace {

core::Result<Bytes> readWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return Fail("open " + path + ": " + serial::SystemErrorText(errno));
  Bytes data;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.insert(data.end(), buf, buf + n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return Fail("read " + path + ": " + serial::SystemErrorText(errno));
      break;
    }
  }
  return data;
}

// The ROM's own refusal ("command failed: status=0x01, error=0x0b"), as against a line that went quiet
// or away: only a refusal leaves a device that may take the same image written plain.
bool romRefused(const core::Error& e) { return !e.Cause() && e.Own().starts_with("command failed: status="); }

// The device's MD5 of what it now holds against the file's. `mismatch` tells a wrong digest from a
// failure to get one.
core::Status verifyFlash(Uploader& u, std::uint32_t size, const std::string& fileMd5, const std::string& retrySuffix,
                         bool* mismatch = nullptr) {
  // The ROM checks each block against an 8-bit checksum only, which two errors in the same bit of a
  // block cancel out; it writes what it received and reads it back against that. So before the
  // write ends (after FLASH_END the ROM has left the loader) the device hashes what it holds, and
  // that must be the file's MD5.
  u.status("Verifying flash..." + retrySuffix);
  auto deviceMd5 = u.flashMd5(FLASH_OFFSET, size);
  if (!deviceMd5) return Fail(core::Wrap("failed to verify flash", deviceMd5.error()));
  if (*deviceMd5 != fileMd5) {
    if (mismatch) *mismatch = true;
    return Fail(textf("failed to verify flash: device MD5 %s does not match file MD5 %s", deviceMd5->c_str(),
                      fileMd5.c_str()));
  }
  u.status(textf("✓ Verified flash - MD5 %s", fileMd5.c_str()) + retrySuffix);
  return {};
}

void sendProgress(Uploader& u, std::uint32_t done, std::uint32_t total) {
  core::UploadMessage progress;
  progress.Type = core::MsgProgress;
  progress.Progress = done;
  progress.Total = total;
  sendMessage(u.updateChan, u.window, std::move(progress));
}

// Erase, every 1 KB block, the device's MD5, FLASH_END.
core::Status writePlain(Uploader& u, const Bytes& firmwareData, const std::string& fileMd5,
                        const std::string& retrySuffix, std::uint64_t& wire) {
  const auto size = static_cast<std::uint32_t>(firmwareData.size());
  auto begun = u.flashBegin(size, FLASH_OFFSET);
  if (!begun) return Fail(core::Wrap("flash begin failed", begun.error()));
  const std::uint32_t numBlocks = *begun;

  for (std::uint32_t i = 0; i < numBlocks; ++i) {
    const std::size_t start = std::size_t{i} * FLASH_WRITE_SIZE;
    const std::size_t end = std::min<std::size_t>(start + FLASH_WRITE_SIZE, size);
    const auto block = std::span(firmwareData).subspan(start, end - start);
    wire += FLASH_WRITE_SIZE;
    if (auto r = u.flashData(block, i); !r) return Fail(core::Wrap(textf("failed to write block %u", i), r.error()));
    sendProgress(u, i + 1, numBlocks);
  }

  if (auto r = verifyFlash(u, size, fileMd5, retrySuffix); !r) return r;

  u.status("Finishing flash operation..." + retrySuffix);
  u.wait(100ms);
  if (auto r = u.flashFinish(false); !r) return Fail(core::Wrap("flash finish failed", r.error()));
  u.status(textf("✓ Wrote %u blocks successfully", numBlocks) + retrySuffix);
  return {};
}

// The image as one zlib stream: erase, every packet (the ROM inflates and writes as they come), the
// device's MD5 of the uncompressed length. `refused` tells a device that turned the stream down (a
// ROM error, or a digest that is not the file's) from a line that failed. The stream made once for
// every port serves when it was made from these bytes; otherwise it is made here, and said.
core::Status writeCompressed(Uploader& u, const Bytes& firmwareData, const std::string& fileMd5,
                             const std::string& retrySuffix, const UploadOptions& options, std::uint64_t& wire,
                             bool& refused, bool& plainOnly) {
  const auto size = static_cast<std::uint32_t>(firmwareData.size());
  std::optional<DeflPlan> own;
  const DeflPlan* plan = nullptr;
  if (options.deflPlan && options.deflPlan->imageMd5 == fileMd5 && options.deflPlan->imageSize == size) {
    plan = options.deflPlan.get();
  } else {
    u.status(COMPRESSING_TEXT + retrySuffix);
    auto made = planCompressedWrite(firmwareData);
    if (!made) {
      refused = true;  // nothing was sent: a plain write is all there is
      return Fail(made.error());
    }
    own = std::move(*made);
    plan = &*own;
    u.status(compressedText(*plan) + retrySuffix);
  }
  if (!plan->Worthwhile()) {
    plainOnly = true;
    return {};
  }

  const std::uint32_t packets = plan->Packets();
  if (auto r = u.flashDeflBegin(size, packets, FLASH_OFFSET); !r) {
    refused = romRefused(r.error());
    return Fail(core::Wrap("flash begin failed", r.error()));
  }
  for (std::uint32_t i = 0; i < packets; ++i) {
    const auto piece = plan->Packet(i);
    wire += piece.size();
    if (auto r = u.flashDeflData(piece, i, plan->inflated[i]); !r) {
      refused = romRefused(r.error());
      return Fail(core::Wrap(textf("failed to write compressed block %u", i), r.error()));
    }
    sendProgress(u, i + 1, packets);
  }

  if (auto r = verifyFlash(u, size, fileMd5, retrySuffix, &refused); !r) return r;

  // The ROM wrote every byte as it inflated it, and the MD5 has just proven them; a compressed write
  // needs no end command to stay in the loader, and the reset follows as after a plain write.
  u.status("Finishing flash operation..." + retrySuffix);
  u.status(textf("✓ Wrote %u compressed blocks successfully", packets) + retrySuffix);
  return {};
}

// The write stage: plain, or compressed with one plain rewrite when the device refuses the stream.
core::Status writeImage(Uploader& u, const Bytes& firmwareData, const std::string& fileMd5,
                        const std::string& retrySuffix, const UploadOptions& options) {
  std::uint64_t wire = 0;
  std::string compressedFailure;
  core::Status result;
  if (!options.compress) {
    result = writePlain(u, firmwareData, fileMd5, retrySuffix, wire);
  } else {
    bool refused = false, plainOnly = false;
    result = writeCompressed(u, firmwareData, fileMd5, retrySuffix, options, wire, refused, plainOnly);
    if (plainOnly) {
      result = writePlain(u, firmwareData, fileMd5, retrySuffix, wire);
    } else if (!result && refused) {
      // The same bytes again, plain, in the same session: the ROM is still in its loader. Only this
      // write's own MD5 can make the upload a success now.
      compressedFailure = result.error().Text();
      u.status("✗ Compressed write failed: " + compressedFailure + retrySuffix);
      result = writePlain(u, firmwareData, fileMd5, retrySuffix, wire);
    }
  }
  if (options.wireBytes) *options.wireBytes = wire;
  if (options.compressedFailure) *options.compressedFailure = compressedFailure;
  return result;
}

// The restart into the firmware (the line set to the ROM's speed and emptied while EN is held), then,
// unless the window is 0, the receiver listened to until it is known to have started what was written.
core::Status restartAndListen(Uploader& u, const std::optional<core::FirmwareImage>& image,
                              const UploadOptions& options, const std::string& retrySuffix,
                              const std::string& resetDone) {
  u.status("Resetting ESP32..." + retrySuffix);
  u.wait(100ms);
  (void)u.hardReset();
  const auto resetAt = u.clock->Now();
  u.status(resetDone + retrySuffix);
  if (options.startWindow <= std::chrono::milliseconds::zero()) {
    if (options.start) *options.start = StartResult{};
    return {};
  }
  u.status("Waiting for the receiver to start..." + retrySuffix);
  ExpectedBuild expected;
  if (image && image->hasDescription)
    expected = {image->project, image->version, image->buildDate, image->buildTime, image->elfSha256};
  StartJudgement judgement(std::move(expected));
  const StartResult heard = watchStart(u, judgement, resetAt, options.startWindow, options.startSettle);
  if (options.start) *options.start = heard;
  // The receiver's E and W lines told nothing by themselves: the user sees them all the same.
  const auto showNotes = [&] {
    for (const auto& note : heard.notes) u.status("Receiver said: " + note);
  };
  if (auto e = judgement.Error()) {
    showNotes();
    return Fail(*e);
  }
  if (heard.verdict == StartVerdict::Started) {
    u.status("✓ Receiver started " + core::ApplicationName(heard.project, heard.version) + retrySuffix);
    showNotes();
  } else if (options.expectStart) {
    showNotes();
    // The window it was given: the one asked for, or longer while the receiver kept printing.
    const double given = std::chrono::duration<double>(heard.window).count();
    return Fail(textf("%s (nothing telling within %g s of the reset)", START_NOT_SEEN_TEXT, std::round(given * 10) / 10));
  } else {
    u.status("✓ Receiver restarted (no start-up message seen)" + retrySuffix);
    showNotes();
  }
  return {};
}

}  // namespace

core::Status UploadSingleFile(const std::string& portPath, const std::string& filePath, core::UploadChannel updateChan,
                              int attempt, const core::Window* window) {
  return UploadSingleFile(portPath, filePath, std::move(updateChan), attempt, window, UploadOptions{});
}

core::Status UploadSingleFile(const std::string& portPath, const std::string& filePath, core::UploadChannel updateChan,
                              int attempt, const core::Window* window, const UploadOptions& options) {
  const std::string retrySuffix = retrySuffixFor(attempt);

  auto opened = options.openPort(portPath, ROM_BAUD);
  if (!opened) return Fail(core::Wrap("failed to open serial port", opened.error()));
  serial::PortPtr port = std::move(*opened);
  // Closed on every way out; an error from closing changes nothing.
  struct Closer {
    serial::Port* p;
    ~Closer() { (void)p->Close(); }
  } closer{port.get()};

  (void)port->SetReadTimeout(PORT_READ_TIMEOUT);

  // Whether the port takes the writing speed, asked before a byte goes out; back to the ROM's speed.
  if (auto r = port->SetBaudRate(options.baud); !r)
    return Fail(core::Wrap("failed to change baud rate",
                           core::Wrap(textf("the port refuses %d baud", options.baud), r.error())));
  if (auto r = port->SetBaudRate(ROM_BAUD); !r)
    return Fail(core::Wrap("failed to change baud rate", core::Wrap("failed to set port baud rate", r.error())));

  Uploader u;
  u.port = port.get();
  u.updateChan = updateChan;
  u.window = window;
  if (options.clock) u.clock = options.clock;

  u.status("Connecting to bootloader..." + retrySuffix);
  if (auto r = u.connectToBootloader(); !r) return Fail(core::Wrap("failed to connect to bootloader", r.error()));
  u.status("✓ Connected to bootloader" + retrySuffix);
  // A SYNC answer proves only that a chip of the family is on the line: it is identified before the
  // link is touched further, and nothing is erased into another chip. No status line of its own.
  auto mac = u.identifyChip();
  if (!mac) return Fail(mac.error());
  if (options.onIdentified) options.onIdentified(*mac);

  if (auto r = u.changeBaud(options.baud, retrySuffix); !r) return Fail(core::Wrap("failed to change baud rate", r.error()));
  if (auto r = u.spiAttach(retrySuffix); !r) return Fail(core::Wrap("failed to configure SPI flash", r.error()));

  u.wait(100ms);
  u.flushInput();

  u.status("Reading firmware file..." + retrySuffix);
  u.wait(100ms);
  auto file = readWholeFile(filePath);
  if (!file) return Fail(core::Wrap("failed to read firmware file", file.error()));
  // The bytes read are judged as the file was when it was chosen, by the size limits and as the
  // receiver's bootloader will judge them: a file cut, damaged or replaced since (a download still
  // being written, a copy over it) never reaches the flash, and nothing is erased for it.
  const auto verdict = core::JudgeFirmwareBytes(*file);
  if (!verdict.Valid() && !(options.acceptAnyImage && verdict.Check == core::FirmwareCheck::NotStartable))
    return Fail(core::Wrap("failed to read firmware file", core::Error(verdict.Cause())));
  const Bytes& firmwareData = *file;
  u.status(textf("✓ Read firmware file - %zu bytes", firmwareData.size()) + retrySuffix);

  const auto size = static_cast<std::uint32_t>(firmwareData.size());
  const std::string fileMd5 = md5Hex(firmwareData);
  if (options.skipSame) {
    // The device hashes what it holds where the image goes; the same digest means the same bytes, and
    // the receiver is only restarted, as after an upload.
    u.status("Checking flash for this image..." + retrySuffix);
    auto held = u.flashMd5(FLASH_OFFSET, size);
    if (!held) return Fail(core::Wrap("failed to check flash", held.error()));
    if (*held == fileMd5) {
      u.status(textf("✓ Flash already holds this image - MD5 %s", fileMd5.c_str()) + retrySuffix);
      if (auto r = restartAndListen(u, verdict.Image, options, retrySuffix, "✓ Reset ESP32 - firmware unchanged"); !r)
        return r;
      if (options.verifiedMd5) *options.verifiedMd5 = fileMd5;
      if (options.unchanged) *options.unchanged = true;
      return {};
    }
    u.status(textf("✓ Flash holds other bytes - MD5 %s", held->c_str()) + retrySuffix);
  }

  if (auto r = writeImage(u, firmwareData, fileMd5, retrySuffix, options); !r) return r;

  if (auto r = restartAndListen(u, verdict.Image, options, retrySuffix, "✓ Reset ESP32 - upload complete!"); !r)
    return r;
  if (options.verifiedMd5) *options.verifiedMd5 = fileMd5;
  if (options.unchanged) *options.unchanged = false;
  return {};
}

}  // namespace quennick::esp32
