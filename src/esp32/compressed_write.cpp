/*
 * Compresses a firmware image, rehearses its inflation packet by packet, and builds and sends the
 * commands that carry it to the ROM. The plan comes first: its packet count goes into the begin
 * command, and its per-packet inflated sizes set how long each data command may wait for an
 * answer. Planning touches no port, so a finished plan can be shared read-only between uploads.
 */
#include "esp32/compressed_write.h"

#include <zlib.h>

#include <algorithm>

#include "esp32/command.h"
#include "esp32/flash.h"
#include "esp32/text.h"
#include "esp32/uploader.h"
#include "firmware/firmware.h"
#include "firmware/judgement.h"

namespace quennick::esp32 {

using core::Fail;

core::Result<Bytes> compressImage(std::span<const std::uint8_t> image, int level) {
  // Starts as the buffer's capacity, the worst case for this length; compress2 overwrites it with
  // the bytes really used, to which the buffer is then cut.
  uLongf size = compressBound(static_cast<uLong>(image.size()));
  Bytes out(size);
  const int r = compress2(out.data(), &size, image.data(), static_cast<uLong>(image.size()), level);
  if (r != Z_OK) return Fail(textf("failed to compress the image: zlib error %d", r));
  out.resize(size);
  return out;
}

// Needs i below Packets(), since a start past the end would make the subtraction wrap. In a
// 2500-byte stream, packet 2 starts at 2048 and holds 452 bytes.
std::span<const std::uint8_t> DeflPlan::Packet(std::uint32_t i) const {
  const std::size_t start = std::size_t{i} * DEFL_PACKET_SIZE;
  return std::span(stream).subspan(start, std::min<std::size_t>(DEFL_PACKET_SIZE, stream.size() - start));
}

bool DeflPlan::Worthwhile() const { return Packets() < flashBlockCount(imageSize); }

std::string compressedText(const DeflPlan& plan) {
  return textf("%s%u bytes to %zu%s", COMPRESSED_PREFIX, plan.imageSize, plan.stream.size(),
               plan.Worthwhile() ? "" : WRITTEN_PLAIN_SUFFIX);
}

core::Result<DeflPlan> planCompressedWrite(std::span<const std::uint8_t> image) {
  auto stream = compressImage(image);
  if (!stream) return Fail(stream.error());
  DeflPlan plan;
  plan.stream = std::move(*stream);
  plan.imageSize = static_cast<std::uint32_t>(image.size());
  plan.imageMd5 = firmware::Md5Hex(image);

  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Fail("failed to compress the image: zlib cannot inflate");
  Bytes out(64 * 1024);
  std::size_t total = 0;
  bool ended = false;
  int r = Z_OK;
  // One inflate state runs through all packets, so each count is what that packet adds after the
  // ones before it.
  for (std::size_t start = 0; start < plan.stream.size(); start += DEFL_PACKET_SIZE) {
    const std::size_t len = std::min<std::size_t>(DEFL_PACKET_SIZE, plan.stream.size() - start);
    z.next_in = plan.stream.data() + start;
    z.avail_in = static_cast<uInt>(len);
    std::uint32_t made = 0;
    // Everything this packet lets inflate produce, however much that is.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      r = inflate(&z, Z_NO_FLUSH);
      const std::size_t n = out.size() - z.avail_out;
      // The length test comes first, so the comparison never reads past the image's end.
      if (total + n > image.size() || !std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
                                                  image.begin() + static_cast<std::ptrdiff_t>(total))) {
        r = Z_DATA_ERROR;
        break;
      }
      total += n;
      made += static_cast<std::uint32_t>(n);
    } while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    plan.inflated.push_back(made);
    if (r == Z_STREAM_END) {
      // The stream must end in its last packet; an earlier end would leave packets without a
      // count.
      ended = start + len == plan.stream.size();
      break;
    }
    // Z_BUF_ERROR only means inflate could get no further without more input, so the next packet
    // follows.
    if (r != Z_OK && r != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (!ended || total != image.size()) return Fail("failed to compress the image: the stream does not inflate to it");
  return plan;
}

std::shared_ptr<const DeflPlan> planCompressedWriteOf(const firmware::Firmware& fw) {
  // An image judged NotStartable still gets a plan; every other invalid verdict gets none.
  if (!fw.verdict.Valid() && fw.verdict.Check != firmware::FirmwareCheck::NotStartable) return nullptr;
  auto plan = planCompressedWrite(fw.bytes);
  if (!plan) return nullptr;
  return std::make_shared<const DeflPlan>(std::move(*plan));
}

Bytes flashDeflBeginPayload(std::uint32_t size, std::uint32_t packets, std::uint32_t offset) {
  // Rounds up by whole sectors: 5000 bytes become 8192, while 4096 stay 4096.
  const std::uint64_t rounded = (std::uint64_t{size} + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE * FLASH_SECTOR_SIZE;
  Bytes p;
  appendU32(p, static_cast<std::uint32_t>(rounded));
  appendU32(p, packets);
  appendU32(p, DEFL_PACKET_SIZE);
  appendU32(p, offset);
  return p;
}

Bytes flashDeflDataPayload(std::span<const std::uint8_t> piece, std::uint32_t seq) {
  Bytes data;
  data.reserve(16 + piece.size());
  appendU32(data, static_cast<std::uint32_t>(piece.size()));
  appendU32(data, seq);
  appendU32(data, 0);
  appendU32(data, 0);
  data.insert(data.end(), piece.begin(), piece.end());
  return data;
}

std::chrono::nanoseconds flashDeflDataTimeout(std::uint32_t inflated) {
  // 30 s per million bytes is 30 µs a byte.
  return DEFAULT_TIMEOUT + std::chrono::nanoseconds(30'000LL * inflated);
}

core::Result<std::uint32_t> Uploader::flashDeflBegin(std::uint32_t size, std::uint32_t packets, std::uint32_t offset) {
  const std::uint32_t endAddr = offset + size;
  status(textf("Erasing flash (0x%x to 0x%x, %u bytes)...", offset, endAddr, size));
  wait(std::chrono::milliseconds(100));
  // The ROM erases the region before it answers: the timeout of a plain write's erase of that size.
  if (auto r = command(ESP_FLASH_DEFL_BEGIN, flashDeflBeginPayload(size, packets, offset), 0, flashBeginTimeout(size));
      !r)
    return Fail(r.error());
  status(textf("✓ Erased flash region (0x%x to 0x%x, %u bytes)", offset, endAddr, size));
  return packets;
}

core::Status Uploader::flashDeflData(std::span<const std::uint8_t> piece, std::uint32_t seq, std::uint32_t inflated) {
  // The checksum covers the compressed piece alone, not the four header words before it.
  if (auto r = command(ESP_FLASH_DEFL_DATA, flashDeflDataPayload(piece, seq), checksum(piece),
                       flashDeflDataTimeout(inflated));
      !r)
    return Fail(r.error());
  return {};
}

}  // namespace quennick::esp32
