#pragma once
// MD5 of a byte range, as the ROM's SPI_FLASH_MD5 reports it (RFC 1321).
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quennick::devsim {

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data);
// 32 lower-case hex digits.
std::string md5Hex(std::span<const std::uint8_t> data);

}  // namespace quennick::devsim
