#include "esp32/connection.h"

#include "esp32/command.h"
#include "esp32/text.h"
#include "esp32/uploader.h"

namespace quennick::esp32 {

using core::Fail;
using namespace std::chrono_literals;

Bytes syncData() {
  Bytes d{0x07, 0x07, 0x12, 0x20};
  d.insert(d.end(), 32, 0x55);
  return d;
}

void sendMessage(const core::UploadChannel& updateChan, const core::Window* window, core::UploadMessage msg) {
  if (updateChan) updateChan->Send(std::move(msg));
  if (window) window->Invalidate();
}

core::UploadMessage statusMessage(std::string text) {
  core::UploadMessage m;
  m.Type = core::MsgStatus;
  m.Status = std::move(text);
  return m;
}

void Uploader::status(const std::string& text) const { sendMessage(updateChan, window, statusMessage(text)); }

void Uploader::flushInput() {
  pending.clear();
  (void)port->ResetInputBuffer();
}

// Line failures are ignored throughout: a pseudo-terminal has no modem lines, and a reset that did
// not happen shows up as a failed synchronisation anyway.
core::Status Uploader::resetToBootloader(bool extraDelay) {
  (void)port->SetDTR(false);
  (void)port->SetRTS(true);  // EN low: the chip is held in reset
  wait(100ms);
  (void)port->SetDTR(true);  // IO0 low: download mode once EN is released
  (void)port->SetRTS(false);
  wait(extraDelay ? 500ms : 50ms);
  (void)port->SetDTR(false);
  wait(50ms);
  flushInput();
  return {};
}

core::Status Uploader::sync() {
  const Bytes data = syncData();
  core::Error last;
  for (int attempt = 0; attempt < SYNC_ATTEMPTS; ++attempt) {
    if (attempt > 0) wait(50ms);
    flushInput();
    auto r = command(ESP_SYNC, data, 0, SYNC_TIMEOUT);
    if (!r) {
      last = r.error();
      continue;
    }
    // The ROM answers one SYNC with several responses; take the surplus off the line.
    for (int i = 0; i < SYNC_DRAIN_READS; ++i) (void)command(0, {}, 0, SYNC_TIMEOUT);
    return {};
  }
  return Fail(last);
}

core::Status Uploader::connectToBootloader() {
  core::Error last;
  for (int k = 0; k < CONNECT_ATTEMPTS; ++k) {
    (void)resetToBootloader(k % 2 == 1);
    auto r = sync();
    if (r) return {};
    last = r.error();
  }
  return Fail(core::Wrap(textf("failed to connect after %d attempts", CONNECT_ATTEMPTS), last));
}

core::Status Uploader::spiAttach(const std::string& retrySuffix) {
  status("Configuring SPI flash..." + retrySuffix);
  wait(100ms);
  const Bytes data(8, 0);  // default flash pins, and the ROM's second word
  if (auto r = command(ESP_SPI_ATTACH, data, 0, DEFAULT_TIMEOUT); !r)
    return Fail(core::Wrap("failed to attach SPI flash", r.error()));
  status("✓ Configured SPI flash" + retrySuffix);
  return {};
}

core::Status Uploader::changeBaud(int newBaud, const std::string& retrySuffix) {
  status(textf("Changing baud rate to %d...", newBaud) + retrySuffix);
  wait(100ms);
  Bytes data;
  appendU32(data, static_cast<std::uint32_t>(newBaud));
  appendU32(data, ROM_BAUD);
  // Sent and answered at the old speed; the ROM switches after its answer.
  if (auto r = command(ESP_CHANGE_BAUDRATE, data, 0, DEFAULT_TIMEOUT); !r)
    return Fail(core::Wrap("failed to send baud rate change command", r.error()));
  if (auto r = port->SetBaudRate(newBaud); !r) return Fail(core::Wrap("failed to set port baud rate", r.error()));
  wait(50ms);
  flushInput();
  status(textf("✓ Changed baud rate to %d", newBaud) + retrySuffix);
  return {};
}

std::string macFromEfuse(std::uint32_t word1, std::uint32_t word2) {
  return textf("%02x:%02x:%02x:%02x:%02x:%02x", (word2 >> 8) & 0xFF, word2 & 0xFF, word1 >> 24, (word1 >> 16) & 0xFF,
               (word1 >> 8) & 0xFF, word1 & 0xFF);
}

core::Result<std::uint32_t> Uploader::readReg(std::uint32_t address) {
  Bytes data;
  appendU32(data, address);
  std::uint32_t value = 0;
  if (auto r = command(ESP_READ_REG, data, 0, DEFAULT_TIMEOUT, &value); !r) return Fail(r.error());
  return value;
}

core::Result<std::string> Uploader::identifyChip() {
  auto magic = readReg(CHIP_MAGIC_REG);
  if (!magic) return Fail(core::Wrap(core::ErrorStep::IdentifyChip, "failed to identify chip", magic.error()));
  // Another chip of the family would take the ESP32's firmware, call it written, and never start it.
  if (*magic != ESP32_CHIP_MAGIC)
    return Fail(core::ErrorKind::NotAnEsp32, textf("%s (chip magic 0x%08x)", NOT_AN_ESP32_TEXT, *magic));
  auto low = readReg(EFUSE_MAC_LOW_REG);
  if (!low) return Fail(core::Wrap(core::ErrorStep::IdentifyChip, "failed to identify chip", low.error()));
  auto high = readReg(EFUSE_MAC_HIGH_REG);
  if (!high) return Fail(core::Wrap(core::ErrorStep::IdentifyChip, "failed to identify chip", high.error()));
  return macFromEfuse(*low, *high);
}

core::Status Uploader::hardReset() {
  (void)port->SetDTR(false);
  (void)port->SetRTS(true);  // EN low, IO0 high: the firmware in flash starts once EN is released
  wait(100ms);
  // The chip prints its start at the ROM's speed from the moment EN rises: the line is set to it and
  // emptied while the chip is still held, so nothing it prints is lost or mixed with the loader's.
  // Both ways: nothing written before the reset reaches the application.
  (void)port->SetBaudRate(ROM_BAUD);
  pending.clear();
  (void)port->ResetBuffers();
  (void)port->SetRTS(false);
  return {};
}

}  // namespace quennick::esp32
