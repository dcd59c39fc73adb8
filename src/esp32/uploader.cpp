#include "esp32/uploader.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/firmware_file.h"
#include "esp32/connection.h"
#include "esp32/flash.h"
#include "esp32/md5.h"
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
  if (const auto verdict = core::JudgeFirmwareBytes(*file);
      !verdict.Valid() && !(options.acceptAnyImage && verdict.Check == core::FirmwareCheck::NotStartable))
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
      u.status("Resetting ESP32..." + retrySuffix);
      u.wait(100ms);
      (void)u.hardReset();
      u.status("✓ Reset ESP32 - firmware unchanged" + retrySuffix);
      if (options.verifiedMd5) *options.verifiedMd5 = fileMd5;
      if (options.unchanged) *options.unchanged = true;
      return {};
    }
    u.status(textf("✓ Flash holds other bytes - MD5 %s", held->c_str()) + retrySuffix);
  }

  auto begun = u.flashBegin(size, FLASH_OFFSET);
  if (!begun) return Fail(core::Wrap("flash begin failed", begun.error()));
  const std::uint32_t numBlocks = *begun;

  for (std::uint32_t i = 0; i < numBlocks; ++i) {
    const std::size_t start = std::size_t{i} * FLASH_WRITE_SIZE;
    const std::size_t end = std::min<std::size_t>(start + FLASH_WRITE_SIZE, size);
    const auto block = std::span(firmwareData).subspan(start, end - start);
    if (auto r = u.flashData(block, i); !r) return Fail(core::Wrap(textf("failed to write block %u", i), r.error()));
    core::UploadMessage progress;
    progress.Type = core::MsgProgress;
    progress.Progress = i + 1;
    progress.Total = numBlocks;
    sendMessage(u.updateChan, u.window, std::move(progress));
  }

  // The ROM checks each block against an 8-bit checksum only, which two errors in the same bit of a
  // block cancel out; it writes what it received and reads it back against that. So before the
  // write ends (after FLASH_END the ROM has left the loader) the device hashes what it holds, and
  // that must be the file's MD5.
  u.status("Verifying flash..." + retrySuffix);
  auto deviceMd5 = u.flashMd5(FLASH_OFFSET, size);
  if (!deviceMd5) return Fail(core::Wrap("failed to verify flash", deviceMd5.error()));
  if (*deviceMd5 != fileMd5)
    return Fail(textf("failed to verify flash: device MD5 %s does not match file MD5 %s", deviceMd5->c_str(),
                      fileMd5.c_str()));
  u.status(textf("✓ Verified flash - MD5 %s", fileMd5.c_str()) + retrySuffix);

  u.status("Finishing flash operation..." + retrySuffix);
  u.wait(100ms);
  if (auto r = u.flashFinish(false); !r) return Fail(core::Wrap("flash finish failed", r.error()));
  u.status(textf("✓ Wrote %u blocks successfully", numBlocks) + retrySuffix);

  u.status("Resetting ESP32..." + retrySuffix);
  u.wait(100ms);
  (void)u.hardReset();
  u.status("✓ Reset ESP32 - upload complete!" + retrySuffix);
  if (options.verifiedMd5) *options.verifiedMd5 = fileMd5;
  if (options.unchanged) *options.unchanged = false;
  return {};
}

}  // namespace quennick::esp32
