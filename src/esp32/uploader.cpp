#include "esp32/uploader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "esp32/compressed_write.h"
#include "esp32/connection.h"
#include "esp32/flash.h"
#include "esp32/start_watch.h"
#include "esp32/text.h"
#include "firmware/firmware.h"
#include "firmware/image_format.h"
#include "firmware/judgement.h"

namespace quennick::esp32 {

using core::ErrorKind;
using core::ErrorStep;
using core::Fail;
using namespace std::chrono_literals;

std::string retrySuffixFor(int attempt) { return attempt > 1 ? textf(" (retry %d)", attempt) : std::string(); }

namespace {

// The ROM's own refusal ("command failed: status=0x01, error=0x0b"), as against a line that went quiet
// or away: only a refusal leaves a device that may take the same image written plain.
bool romRefused(const core::Error& e) { return e.Kind() == ErrorKind::RomRefused; }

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
  if (!deviceMd5) return Fail(core::Wrap(ErrorStep::VerifyFlash, "failed to verify flash", deviceMd5.error()));
  if (*deviceMd5 != fileMd5) {
    if (mismatch) *mismatch = true;
    return Fail(core::Wrap(ErrorStep::VerifyFlash, "failed to verify flash",
                           core::Error(ErrorKind::DigestMismatch, textf("device MD5 %s does not match file MD5 %s",
                                                                        deviceMd5->c_str(), fileMd5.c_str()))));
  }
  u.status(textf("✓ Verified flash - MD5 %s", fileMd5.c_str()) + retrySuffix);
  return {};
}

void sendProgress(Uploader& u, std::uint32_t done, std::uint32_t total, bool compressed) {
  core::UploadMessage progress;
  progress.Type = core::MsgProgress;
  progress.Progress = done;
  progress.Total = total;
  progress.Compressed = compressed;
  sendMessage(u.updateChan, u.window, std::move(progress));
}

// Erase, every 1 KB block, the device's MD5, FLASH_END.
core::Status writePlain(Uploader& u, const Bytes& firmwareData, const std::string& fileMd5,
                        const std::string& retrySuffix, std::uint64_t& wire) {
  const auto size = static_cast<std::uint32_t>(firmwareData.size());
  auto begun = u.flashBegin(size, FLASH_OFFSET);
  if (!begun) return Fail(core::Wrap(ErrorStep::EraseFlash, "flash begin failed", begun.error()));
  const std::uint32_t numBlocks = *begun;

  for (std::uint32_t i = 0; i < numBlocks; ++i) {
    const std::size_t start = std::size_t{i} * FLASH_WRITE_SIZE;
    const std::size_t end = std::min<std::size_t>(start + FLASH_WRITE_SIZE, size);
    const auto block = std::span(firmwareData).subspan(start, end - start);
    wire += FLASH_WRITE_SIZE;
    if (auto r = u.flashData(block, i); !r)
      return Fail(core::Wrap(ErrorStep::WriteBlock, textf("failed to write block %u", i), r.error()));
    sendProgress(u, i + 1, numBlocks, false);
  }

  if (auto r = verifyFlash(u, size, fileMd5, retrySuffix); !r) return r;

  u.status("Finishing flash operation..." + retrySuffix);
  u.wait(100ms);
  if (auto r = u.flashFinish(false); !r)
    return Fail(core::Wrap(ErrorStep::FinishFlash, "flash finish failed", r.error()));
  u.status(textf("✓ Wrote %u blocks successfully", numBlocks) + retrySuffix);
  return {};
}

// The image as one zlib stream: erase, every packet (the ROM inflates and writes as they come), the
// device's MD5 of the uncompressed length. `refused` tells a device that turned the stream down (a
// ROM error, or a digest that is not the firmware's) from a line that failed. The stream made once for
// every port serves when it was made from these bytes; otherwise it is made here, and said.
core::Status writeCompressed(Uploader& u, const firmware::Firmware& fw, const std::string& retrySuffix,
                             const UploadOptions& options, UploadOutcome& out, bool& refused, bool& plainOnly) {
  const auto size = static_cast<std::uint32_t>(fw.bytes.size());
  std::optional<DeflPlan> own;
  const DeflPlan* plan = nullptr;
  if (options.deflPlan && options.deflPlan->imageMd5 == fw.md5 && options.deflPlan->imageSize == size) {
    plan = options.deflPlan.get();
  } else {
    u.status(COMPRESSING_TEXT + retrySuffix);
    auto made = planCompressedWrite(fw.bytes);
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

  out.compressed = true;
  const std::uint32_t packets = plan->Packets();
  if (auto r = u.flashDeflBegin(size, packets, FLASH_OFFSET); !r) {
    refused = romRefused(r.error());
    return Fail(core::Wrap(ErrorStep::EraseFlash, "flash begin failed", r.error()));
  }
  for (std::uint32_t i = 0; i < packets; ++i) {
    const auto piece = plan->Packet(i);
    out.wireBytes += piece.size();
    if (auto r = u.flashDeflData(piece, i, plan->inflated[i]); !r) {
      refused = romRefused(r.error());
      return Fail(core::Wrap(ErrorStep::WriteBlock, textf("failed to write compressed block %u", i), r.error()));
    }
    sendProgress(u, i + 1, packets, true);
  }

  if (auto r = verifyFlash(u, size, fw.md5, retrySuffix, &refused); !r) return r;

  // The ROM wrote every byte as it inflated it, and the MD5 has just proven them; a compressed write
  // needs no end command to stay in the loader, and the reset follows as after a plain write.
  u.status("Finishing flash operation..." + retrySuffix);
  u.status(textf("✓ Wrote %u compressed blocks successfully", packets) + retrySuffix);
  return {};
}

// The write stage: plain, or compressed with one plain rewrite when the device refuses the stream.
core::Status writeImage(Uploader& u, const firmware::Firmware& fw, const std::string& retrySuffix,
                        const UploadOptions& options, UploadOutcome& out) {
  out.wrote = true;
  const auto plain = [&] {
    out.compressed = false;
    return writePlain(u, fw.bytes, fw.md5, retrySuffix, out.wireBytes);
  };
  if (!options.compress) return plain();
  bool refused = false, plainOnly = false;
  auto result = writeCompressed(u, fw, retrySuffix, options, out, refused, plainOnly);
  if (plainOnly) return plain();
  if (!result && refused) {
    // The same bytes again, plain, in the same session: the ROM is still in its loader. Only this
    // write's own MD5 can make the upload a success now.
    out.plainAfter = result.error();
    // The line is for people; the error travels beside it for whoever shows more of it.
    core::UploadMessage said = statusMessage("✗ Compressed write failed: " + result.error().Text() + retrySuffix);
    said.Error = result.error();
    sendMessage(u.updateChan, u.window, std::move(said));
    return plain();
  }
  return result;
}

// The restart into the firmware (the line set to the ROM's speed and emptied while EN is held), then,
// unless the window is 0, the receiver listened to until it is known to have started what was written.
core::Status restartAndListen(Uploader& u, const firmware::FirmwareImage* image, const UploadOptions& options,
                              const std::string& retrySuffix, const std::string& resetDone, StartResult& heardOut) {
  u.status("Resetting ESP32..." + retrySuffix);
  u.wait(100ms);
  (void)u.hardReset();
  const auto resetAt = u.clock->Now();
  u.status(resetDone + retrySuffix);
  if (options.startWindow <= std::chrono::milliseconds::zero()) {
    heardOut = StartResult{};
    return {};
  }
  u.status("Waiting for the receiver to start..." + retrySuffix);
  ExpectedBuild expected;
  if (image && image->hasDescription)
    expected = {image->project, image->version, image->buildDate, image->buildTime, image->elfSha256};
  StartJudgement judgement(std::move(expected));
  const StartResult heard = watchStart(u, judgement, resetAt, options.startWindow, options.startSettle);
  heardOut = heard;
  // The receiver's E and W lines told nothing by themselves: the user sees them all the same.
  const auto showNotes = [&] {
    for (const auto& note : heard.notes) u.status("Receiver said: " + note);
  };
  if (auto e = judgement.Error()) {
    showNotes();
    return Fail(*e);
  }
  if (heard.verdict == StartVerdict::Started) {
    u.status("✓ Receiver started " + firmware::ApplicationName(heard.project, heard.version) + retrySuffix);
    showNotes();
  } else if (options.expectStart) {
    showNotes();
    // The window it was given: the one asked for, or longer while the receiver kept printing.
    const double given = std::chrono::duration<double>(heard.window).count();
    return Fail(ErrorKind::StartNotSeen, textf("%s (nothing telling within %g s of the reset)", START_NOT_SEEN_TEXT,
                                               std::round(given * 10) / 10));
  } else {
    u.status("✓ Receiver restarted (no start-up message seen)" + retrySuffix);
    showNotes();
  }
  return {};
}

}  // namespace

FirmwareSource ReadAtUpload(std::string path, bool anyImage) {
  return [path = std::move(path), anyImage]() -> core::Result<firmware::FirmwarePtr> {
    auto fw = firmware::ReadFirmware(path);
    if (!fw) return fw;
    if (auto ok = firmware::Writable(**fw, anyImage); !ok) return core::Fail(ok.error());
    return fw;
  };
}

FirmwareSource Held(core::Result<firmware::FirmwarePtr> fw, bool anyImage) {
  return [fw = std::move(fw), anyImage]() -> core::Result<firmware::FirmwarePtr> {
    if (!fw) return fw;
    if (auto ok = firmware::Writable(**fw, anyImage); !ok) return core::Fail(ok.error());
    return fw;
  };
}

core::Status UploadSingleFile(const std::string& portPath, const std::string& filePath, core::UploadChannel updateChan,
                              int attempt, const core::Window* window) {
  return UploadSingleFile(portPath, filePath, std::move(updateChan), attempt, window, UploadOptions{});
}

core::Status UploadSingleFile(const std::string& portPath, const std::string& filePath, core::UploadChannel updateChan,
                              int attempt, const core::Window* window, const UploadOptions& options) {
  return Upload(portPath, ReadAtUpload(filePath), std::move(updateChan), attempt, window, options).result;
}

namespace {

core::Status upload(const std::string& portPath, const FirmwareSource& source, core::UploadChannel updateChan,
                    int attempt, const core::Window* window, const UploadOptions& options, UploadOutcome& out) {
  const std::string retrySuffix = retrySuffixFor(attempt);

  auto opened = options.openPort(portPath, ROM_BAUD);
  if (!opened) return Fail(core::Wrap(ErrorStep::OpenPort, "failed to open serial port", opened.error()));
  serial::PortPtr port = std::move(*opened);
  // Closed on every way out; an error from closing changes nothing.
  struct Closer {
    serial::Port* p;
    ~Closer() { (void)p->Close(); }
  } closer{port.get()};

  (void)port->SetReadTimeout(PORT_READ_TIMEOUT);

  // Whether the port takes the writing speed, asked before a byte goes out; back to the ROM's speed.
  if (auto r = port->SetBaudRate(options.baud); !r)
    return Fail(core::Wrap(ErrorStep::ChangeBaud, "failed to change baud rate",
                           core::Wrap(textf("the port refuses %d baud", options.baud), r.error())));
  if (auto r = port->SetBaudRate(ROM_BAUD); !r)
    return Fail(core::Wrap(ErrorStep::ChangeBaud, "failed to change baud rate",
                           core::Wrap("failed to set port baud rate", r.error())));

  Uploader u;
  u.port = port.get();
  u.updateChan = updateChan;
  u.window = window;
  if (options.clock) u.clock = options.clock;

  // What the receiver runs now, heard from its start before the loader: never a failure by itself.
  if (options.beforeWindow > std::chrono::milliseconds::zero()) {
    out.before = listenBefore(u, options.beforeWindow);
    u.status(beforeText(out.before) + retrySuffix);
  } else {
    out.before = StartResult{};
  }

  u.status("Connecting to bootloader..." + retrySuffix);
  if (auto r = u.connectToBootloader(); !r)
    return Fail(core::Wrap(ErrorStep::Connect, "failed to connect to bootloader", r.error()));
  u.status("✓ Connected to bootloader" + retrySuffix);
  // A SYNC answer proves only that a chip of the family is on the line: it is identified before the
  // link is touched further, and nothing is erased into another chip. No status line of its own.
  auto mac = u.identifyChip();
  if (!mac) return Fail(mac.error());
  out.mac = *mac;
  if (options.onIdentified) options.onIdentified(*mac);

  if (auto r = u.changeBaud(options.baud, retrySuffix); !r)
    return Fail(core::Wrap(ErrorStep::ChangeBaud, "failed to change baud rate", r.error()));
  if (auto r = u.spiAttach(retrySuffix); !r)
    return Fail(core::Wrap(ErrorStep::AttachFlash, "failed to configure SPI flash", r.error()));

  u.wait(100ms);
  u.flushInput();

  u.status("Reading firmware file..." + retrySuffix);
  u.wait(100ms);
  auto taken = source();
  if (!taken) return Fail(core::Wrap(ErrorStep::ReadFirmware, "failed to read firmware file", taken.error()));
  out.firmware = *taken;
  const firmware::Firmware& fw = **taken;
  // The firmware named as the receiver will start it, so the log says which release goes in.
  const std::string named = fw.Image() ? " (" + fw.Image()->Headline() + ")" : "";
  u.status(textf("✓ Read firmware file - %zu bytes", fw.bytes.size()) + named + retrySuffix);

  const auto size = static_cast<std::uint32_t>(fw.bytes.size());
  if (options.skipSame) {
    // The device hashes what it holds where the image goes; the same digest means the same bytes, and
    // the receiver is only restarted, as after an upload.
    u.status("Checking flash for this image..." + retrySuffix);
    auto held = u.flashMd5(FLASH_OFFSET, size);
    if (!held) return Fail(core::Wrap(ErrorStep::CheckFlash, "failed to check flash", held.error()));
    if (*held == fw.md5) {
      u.status(textf("✓ Flash already holds this image - MD5 %s", fw.md5.c_str()) + retrySuffix);
      if (auto r =
              restartAndListen(u, fw.Image(), options, retrySuffix, "✓ Reset ESP32 - firmware unchanged", out.start);
          !r)
        return r;
      out.verifiedMd5 = fw.md5;
      out.unchanged = true;
      return {};
    }
    u.status(textf("✓ Flash holds other bytes - MD5 %s", held->c_str()) + retrySuffix);
  }

  if (auto r = writeImage(u, fw, retrySuffix, options, out); !r) return r;

  if (auto r = restartAndListen(u, fw.Image(), options, retrySuffix, "✓ Reset ESP32 - upload complete!", out.start); !r)
    return r;
  out.verifiedMd5 = fw.md5;
  return {};
}

}  // namespace

UploadOutcome Upload(const std::string& portPath, const FirmwareSource& firmware, core::UploadChannel updateChan,
                     int attempt, const core::Window* window, const UploadOptions& options) {
  UploadOutcome out;
  out.result = upload(portPath, firmware, std::move(updateChan), attempt, window, options, out);
  return out;
}

}  // namespace quennick::esp32
