#pragma once
// The flash write commands' constants and payloads.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

#include "esp32/slip.h"

namespace quennick::esp32 {

inline constexpr std::uint32_t FLASH_WRITE_SIZE = 1024;
inline constexpr std::size_t MD5_HEX_DIGITS = 32;

// (size + 1023) / 1024 in unsigned 32-bit arithmetic.
std::uint32_t flashBlockCount(std::uint32_t size);
// The FLASH_BEGIN response timeout: 30 s up to 666,666 bytes, beyond that 10 s + 30 s per million bytes.
std::chrono::nanoseconds flashBeginTimeout(std::uint32_t size);
// Four words: erase size, block count, block size, offset.
Bytes flashBeginPayload(std::uint32_t size, std::uint32_t offset);

// The SPI_FLASH_MD5 response timeout: the ROM reads the region back and hashes it, so 8 s per
// million bytes, at least 3 s.
std::chrono::nanoseconds flashMd5Timeout(std::uint32_t size);
// Four words: address, size, 0, 0.
Bytes flashMd5Payload(std::uint32_t offset, std::uint32_t size);
// The 32 hex digits of an SPI_FLASH_MD5 answer (the response data less its last status pair, as
// `command` returns it), in lower case; an error for anything else.
core::Result<std::string> md5FromAnswer(std::span<const std::uint8_t> data);

}  // namespace quennick::esp32
