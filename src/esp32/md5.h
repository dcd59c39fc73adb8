#pragma once
// The MD5 of a byte range as 32 lower-case hex digits, from nettle: what the device's SPI_FLASH_MD5
// answer is compared with.
#include <cstdint>
#include <span>
#include <string>

namespace quennick::esp32 {

std::string md5Hex(std::span<const std::uint8_t> data);

}  // namespace quennick::esp32
