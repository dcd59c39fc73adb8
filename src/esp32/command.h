#pragma once
// One request and its response: opcodes, timeouts, the request packet and the data checksum.
#include <chrono>
#include <cstdint>
#include <span>

#include "esp32/slip.h"

namespace quennick::esp32 {

inline constexpr std::uint8_t ESP_FLASH_BEGIN = 0x02;
inline constexpr std::uint8_t ESP_FLASH_DATA = 0x03;
inline constexpr std::uint8_t ESP_FLASH_END = 0x04;
inline constexpr std::uint8_t ESP_SYNC = 0x08;
inline constexpr std::uint8_t ESP_READ_REG = 0x0A;
inline constexpr std::uint8_t ESP_SPI_ATTACH = 0x0D;
inline constexpr std::uint8_t ESP_CHANGE_BAUDRATE = 0x0F;
inline constexpr std::uint8_t ESP_SPI_FLASH_MD5 = 0x13;

inline constexpr std::chrono::nanoseconds SYNC_TIMEOUT = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds DEFAULT_TIMEOUT = std::chrono::seconds(3);

// Frames `command` reads at most while looking for the response.
inline constexpr int MAX_RESPONSE_FRAMES = 100;

// 0xEF exclusive-or every byte of `data`.
std::uint8_t checksum(std::span<const std::uint8_t> data);

// The request packet before framing: direction 0, opcode, 16-bit length, checksum word, data.
Bytes buildRequest(std::uint8_t op, std::span<const std::uint8_t> data, std::uint8_t chk);

// Little-endian 32-bit words.
void appendU32(Bytes& out, std::uint32_t v);

}  // namespace quennick::esp32
