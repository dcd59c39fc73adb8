#pragma once
// Reaching the ROM loader and preparing the link: constants of the connection and the status path.
#include <cstdint>
#include <string>

#include "core/redraw.h"
#include "core/upload_message.h"
#include "esp32/slip.h"

namespace quennick::esp32 {

inline constexpr int ROM_BAUD = 115200;
inline constexpr int FLASH_BAUD = 460800;
inline constexpr int CONNECT_ATTEMPTS = 7;
inline constexpr int SYNC_ATTEMPTS = 5;
inline constexpr int SYNC_DRAIN_READS = 7;

// Knowing the chip. SYNC is answered in the same framing by every chip of the family; the word at
// CHIP_MAGIC_REG (inside the ROM) tells which one is there.
inline constexpr std::uint32_t CHIP_MAGIC_REG = 0x40001000;
inline constexpr std::uint32_t ESP32_CHIP_MAGIC = 0x00F01D83;
// How the error for another chip of the family begins; its magic follows.
inline constexpr const char* NOT_AN_ESP32_TEXT = "failed to identify chip: the device is not an ESP32";
// eFuse block 0: word 1 holds the factory MAC's low 32 bits, word 2 its high 16 bits (and a CRC-8 of
// it in bits 23..16).
inline constexpr std::uint32_t EFUSE_MAC_LOW_REG = 0x3FF5A004;
inline constexpr std::uint32_t EFUSE_MAC_HIGH_REG = 0x3FF5A008;

// The MAC from eFuse words 1 and 2: "24:0a:c4:5e:71:9b", the vendor's OUI first.
std::string macFromEfuse(std::uint32_t word1, std::uint32_t word2);

// 07 07 12 20, then 32 × 55: the ROM measures the line speed from the 0x55 bytes.
Bytes syncData();

// Puts `msg` on the queue (waiting while it is full), then asks the window for a redraw.
void sendMessage(const core::UploadChannel& updateChan, const core::Window* window, core::UploadMessage msg);

// A status message: MsgStatus with the text.
core::UploadMessage statusMessage(std::string text);

}  // namespace quennick::esp32
