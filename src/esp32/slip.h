#pragma once
// SLIP framing (RFC 1055, with a delimiter before and after every frame): every packet to and from
// the ROM loader travels as one frame. Decoding reads the port and is an operation of Uploader.
#include <cstdint>
#include <span>
#include <vector>

namespace quennick::esp32 {

// A read that timed out before a single byte came.
inline constexpr const char* NoDataText = "timeout reading response (no data received)";

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t SLIP_END = 0xC0;      // frame delimiter
inline constexpr std::uint8_t SLIP_ESC = 0xDB;      // escape byte
inline constexpr std::uint8_t SLIP_ESC_END = 0xDC;  // after SLIP_ESC: a data byte 0xC0
inline constexpr std::uint8_t SLIP_ESC_ESC = 0xDD;  // after SLIP_ESC: a data byte 0xDB

// The read buffer of one decode call.
inline constexpr std::size_t SLIP_READ_BUFFER = 256;

// The frame of `data`: C0, the bytes with C0 and DB escaped, C0.
Bytes slipEncode(std::span<const std::uint8_t> data);

}  // namespace quennick::esp32
