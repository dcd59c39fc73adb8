#pragma once
// The compressed write: the image as one zlib stream, sent in 1 KB packets that the ROM inflates and
// writes as they come (FLASH_DEFL_BEGIN, FLASH_DEFL_DATA), proven afterwards by SPI_FLASH_MD5 over
// the uncompressed length as a plain write is.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

#include "esp32/slip.h"

namespace quennick::esp32 {

inline constexpr std::uint8_t ESP_FLASH_DEFL_BEGIN = 0x10;
inline constexpr std::uint8_t ESP_FLASH_DEFL_DATA = 0x11;
inline constexpr std::uint8_t ESP_FLASH_DEFL_END = 0x12;

// Each FLASH_DEFL_DATA carries this much of the stream (the last piece may be shorter).
inline constexpr std::uint32_t DEFL_PACKET_SIZE = 1024;
// The ROM erases whole 4 KB sectors: FLASH_DEFL_BEGIN's size is rounded up to them.
inline constexpr std::uint32_t FLASH_SECTOR_SIZE = 4096;

// zlib's level for the image. Measured on 2 MiB of firmware-like code and tables: level 9 makes the
// fewest bytes (57.6 % of the image, against 61.1 % at level 1) in 0.08 s of CPU, well inside the
// 0.5 s we allow, so the best level is the one.
inline constexpr int DEFL_LEVEL = 9;

// The image as a zlib stream (two-byte header, deflate data, Adler-32: what the ROM inflates).
core::Result<Bytes> compressImage(std::span<const std::uint8_t> image);

// The compressed stream cut into packets, with how many uncompressed bytes each packet lets the ROM
// inflate and write: its answer waits on those writes, so its timeout follows them.
struct DeflPlan {
  Bytes stream;
  std::vector<std::uint32_t> inflated;  // per packet; they add up to the image's length
  std::uint32_t Packets() const { return static_cast<std::uint32_t>(inflated.size()); }
  std::span<const std::uint8_t> Packet(std::uint32_t i) const;
};
// Compresses `image` and inflates the stream again packet by packet, which both proves the stream
// and counts what each packet stands for.
core::Result<DeflPlan> planCompressedWrite(std::span<const std::uint8_t> image);

// Four words: the uncompressed size rounded up to 4 KB, the packet count, the packet size, the offset.
Bytes flashDeflBeginPayload(std::uint32_t size, std::uint32_t packets, std::uint32_t offset);
// FLASH_DATA's header (piece length, sequence, 0, 0), then the piece.
Bytes flashDeflDataPayload(std::span<const std::uint8_t> piece, std::uint32_t seq);
// A packet's answer waits on the flash writes of the bytes it inflates to: 3 s, plus 30 s per million
// of those bytes (a packet of padding may stand for a great many).
std::chrono::nanoseconds flashDeflDataTimeout(std::uint32_t inflated);

}  // namespace quennick::esp32
