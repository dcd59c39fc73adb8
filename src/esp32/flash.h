#pragma once
// The flash write commands' constants and payloads.
#include <chrono>
#include <cstdint>

#include "esp32/slip.h"

namespace quennick::esp32 {

inline constexpr std::uint32_t FLASH_WRITE_SIZE = 1024;

// (size + 1023) / 1024 in unsigned 32-bit arithmetic.
std::uint32_t flashBlockCount(std::uint32_t size);
// The FLASH_BEGIN response timeout: 30 s up to 666,666 bytes, beyond that 10 s + 30 s per million bytes.
std::chrono::nanoseconds flashBeginTimeout(std::uint32_t size);
// Four words: erase size, block count, block size, offset.
Bytes flashBeginPayload(std::uint32_t size, std::uint32_t offset);

}  // namespace quennick::esp32
