#pragma once
// The compressed write: the image as one zlib stream, sent in 1 KB packets that the ROM inflates and
// writes as they come (FLASH_DEFL_BEGIN, FLASH_DEFL_DATA), proven afterwards by SPI_FLASH_MD5 over
// the uncompressed length as a plain write is.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "firmware/firmware.h"

#include "esp32/slip.h"

namespace quennick::esp32 {

inline constexpr std::uint8_t ESP_FLASH_DEFL_BEGIN = 0x10;
inline constexpr std::uint8_t ESP_FLASH_DEFL_DATA = 0x11;
inline constexpr std::uint8_t ESP_FLASH_DEFL_END = 0x12;

// Each FLASH_DEFL_DATA carries this much of the stream (the last piece may be shorter).
inline constexpr std::uint32_t DEFL_PACKET_SIZE = 1024;
// The ROM erases whole 4 KB sectors: FLASH_DEFL_BEGIN's size is rounded up to them.
inline constexpr std::uint32_t FLASH_SECTOR_SIZE = 4096;

// zlib's level for the image, measured by bench_deflate on 2 MiB firmware-like images (three seeds):
// level 6 takes 0.055-0.059 s of CPU against 0.065-0.108 s at level 9 and leaves 0.02-0.19 % more
// bytes (56.3-58.2 % of the image against 56.2-58.1 %). The CPU is paid once per run, the stream on
// every port's wire: at 460800 baud CPU plus wire time come out the same to within 20 ms. Level 6
// keeps the CPU bounded on images whose structure was not measured, where level 9's longer match
// search costs more, for bytes that are worth under 50 ms on the line.
inline constexpr int DEFL_LEVEL = 6;

// The image as a zlib stream (two-byte header, deflate data, Adler-32: what the ROM inflates).
core::Result<Bytes> compressImage(std::span<const std::uint8_t> image, int level = DEFL_LEVEL);

// The compressed stream cut into packets, with how many uncompressed bytes each packet lets the ROM
// inflate and write: its answer waits on those writes, so its timeout follows them.
struct DeflPlan {
  Bytes stream;
  std::vector<std::uint32_t> inflated;  // per packet; they add up to the image's length
  std::uint32_t imageSize = 0;
  std::string imageMd5;  // of the bytes compressed: a plan serves only an upload of those bytes
  std::uint32_t Packets() const { return static_cast<std::uint32_t>(inflated.size()); }
  std::span<const std::uint8_t> Packet(std::uint32_t i) const;
  // Fewer packets than the image's plain blocks. Bytes nothing compresses (an encrypted image) make
  // as many or more: the plain write is then the quicker one, and the only one.
  bool Worthwhile() const;
};
// Compresses `image` and inflates the stream again packet by packet, which both proves the stream
// and counts what each packet stands for.
core::Result<DeflPlan> planCompressedWrite(std::span<const std::uint8_t> image);

// The plan of a firmware's bytes, made once for every port of a run before any is opened; nullptr for
// bytes that will not be written or cannot be compressed here (each upload then tries, and says why).
std::shared_ptr<const DeflPlan> planCompressedWriteOf(const firmware::Firmware& fw);

// The step's lines: announced, then "✓ Compressed firmware - 2097152 bytes to 1220845", or for a
// stream not worth sending "✓ Compressed firmware - 838860 bytes to 839126, no fewer blocks: written
// plain".
inline constexpr const char* COMPRESSING_TEXT = "Compressing firmware...";
inline constexpr const char* COMPRESSED_PREFIX = "✓ Compressed firmware - ";
inline constexpr const char* WRITTEN_PLAIN_SUFFIX = ", no fewer blocks: written plain";
std::string compressedText(const DeflPlan& plan);

// Four words: the uncompressed size rounded up to 4 KB, the packet count, the packet size, the offset.
Bytes flashDeflBeginPayload(std::uint32_t size, std::uint32_t packets, std::uint32_t offset);
// FLASH_DATA's header (piece length, sequence, 0, 0), then the piece.
Bytes flashDeflDataPayload(std::span<const std::uint8_t> piece, std::uint32_t seq);
// A packet's answer waits on the flash writes of the bytes it inflates to: 3 s, plus 30 s per million
// of those bytes (a packet of padding may stand for a great many).
std::chrono::nanoseconds flashDeflDataTimeout(std::uint32_t inflated);

}  // namespace quennick::esp32
