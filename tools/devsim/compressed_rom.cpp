// The ROM's compressed write: FLASH_DEFL_BEGIN erases the region, each FLASH_DEFL_DATA packet is
// checked as a FLASH_DATA block is (length, checksum, sequence) and its piece of the zlib stream
// inflated at once, what it makes written to flash and read back. The answer waits on the flash
// writes of the uncompressed bytes, while the line carried only the compressed ones.
#include <zlib.h>

#include <algorithm>

#include "sim.h"

namespace quennick::devsim {

struct Simulator::Impl::Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() { ready = inflateInit(&z) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

void Simulator::Impl::handleDeflBegin(const Bytes& d, std::size_t wire) {
  {
    std::lock_guard lock(mu);
    ++stats.flashBegins;
    if (!chaosLog.empty() && !chaosLog.back().ended) ++chaosLog.back().flashBegins;
  }
  // Four words on the ESP32: size, packets, packet size, offset.
  if (d.size() != 16) return fail(OP_FLASH_DEFL_BEGIN, wire, ERR_INVALID_MESSAGE);
  const std::uint32_t eraseSize = word(d, 0), numPackets = word(d, 4), packetSize = word(d, 8), offset = word(d, 12);
  if (packetSize == 0 || packetSize > 0x4000 || std::uint64_t{offset} + eraseSize > opt.flashSize)
    return fail(OP_FLASH_DEFL_BEGIN, wire, ERR_INVALID_MESSAGE);
  const auto [first, last] = eraseRegion(offset, eraseSize);
  job = {};
  defl = {};
  defl.active = true;
  defl.eraseSize = eraseSize;
  defl.numPackets = numPackets;
  defl.packetSize = packetSize;
  defl.offset = offset;
  defl.inflater = std::make_shared<Inflater>();
  if (!defl.inflater->ready) return fail(OP_FLASH_DEFL_BEGIN, wire, ERR_FAILED_TO_ACT);
  chaosAtFlashBegin(numPackets);
  answer(OP_FLASH_DEFL_BEGIN, wire, {}, 0, 0, static_cast<double>((last - first) / 4096) * opt.line.sectorEraseMs);
}

void Simulator::Impl::handleDeflData(const Bytes& d, std::uint8_t chk, std::size_t wire) {
  constexpr std::uint8_t op = OP_FLASH_DEFL_DATA;
  if (!defl.active) return fail(op, wire, ERR_FAILED_TO_ACT);
  if (d.size() < 16) return fail(op, wire, ERR_INVALID_MESSAGE);
  const std::uint32_t len = word(d, 0), seq = word(d, 4);
  if (d.size() - 16 != len || len > defl.packetSize) return fail(op, wire, ERR_INVALID_MESSAGE);
  std::uint8_t sum = 0xEF;
  for (std::size_t i = 16; i < d.size(); ++i) sum ^= d[i];
  if (sum != chk) return fail(op, wire, ERR_INVALID_CHECKSUM);
  if (seq != defl.nextSeq || seq >= defl.numPackets) return fail(op, wire, ERR_INVALID_MESSAGE);
  Bytes piece(d.begin() + 16, d.end());
  corruptIfAsked(seq, piece);
  ++defl.nextSeq;

  // Bytes after the stream's end are not part of it (a padded last packet): taken and ignored.
  std::uint64_t made = 0;
  std::uint8_t error = 0;
  if (!defl.ended) {
    z_stream& z = defl.inflater->z;
    z.next_in = piece.data();
    z.avail_in = static_cast<uInt>(piece.size());
    std::uint8_t out[16 * 1024];
    int r = Z_OK;
    while (r == Z_OK && !error) {
      z.next_out = out;
      z.avail_out = sizeof out;
      r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        error = ERR_DEFLATE;  // not a zlib stream (raw deflate, gzip), or a damaged one
        break;
      }
      std::size_t n = sizeof out - z.avail_out;
      // Nothing is written past the region FLASH_DEFL_BEGIN erased: the write stops at its end.
      if (defl.written + n > defl.eraseSize) {
        n = defl.eraseSize - defl.written;
        error = ERR_FAILED_TO_ACT;
      }
      bool verified = true;
      {
        std::lock_guard lock(mu);
        // NOR flash only clears bits; the ROM reads what it wrote back and compares.
        const std::size_t at = defl.offset + defl.written;
        for (std::size_t i = 0; i < n; ++i) {
          auto& cell = flash[at + i];
          cell &= out[i];
          verified = verified && cell == out[i];
        }
      }
      defl.written += n;
      made += n;
      if (!verified) error = ERR_FLASH_WRITE;
      if (error) break;
      if (r == Z_STREAM_END) defl.ended = true;
      if (r == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out > 0)) break;  // the piece is used up
    }
  }
  if (error) {
    defl.active = false;  // the stream cannot go on; a new begin starts over
    return fail(op, wire, error);
  }
  {
    std::lock_guard lock(mu);
    ++stats.packetsWritten;
    stats.inflatedBytes += made;
    if (!chaosLog.empty() && !chaosLog.back().ended) {
      ++chaosLog.back().blocksWritten;
      ++chaosLog.back().packetsWritten;
    }
  }
  answer(op, wire, {}, 0, 0, opt.line.blockWriteMs * static_cast<double>(made) / 1024.0);
}

}  // namespace quennick::devsim
