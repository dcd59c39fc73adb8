// The ROM loader's side of the conversation: the banner after a reset into download mode, then one
// answer per request, each ending in four status bytes.
#include <nettle/md5.h>

#include <algorithm>
#include <cstring>

#include "sim.h"

namespace quennick::devsim {
namespace {

constexpr std::uint32_t SECTOR = 4096;

// What the ROM prints after a reset into download mode, before any frame.
constexpr const char* BOOT_TEXT =
    "ets Jun  8 2016 00:22:57\r\n\r\n"
    "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n"
    "waiting for download\r\n";

// SPI_FLASH_MD5's answer: the digest as 32 lower-case hex digits.
std::string md5Hex(const std::uint8_t* data, std::size_t size) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, size, data);
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : digest) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xF]);
  }
  return hex;
}

}  // namespace

void Simulator::Impl::reset() {
  forgetFaultsAfterReset();
  inLoader = true;
  synced = false;
  dead = false;
  baud = ROM_BAUD;
  job = {};
  defl = {};
  syncsSinceReset = 0;
  inFrame = escaped = badFrame = false;
  frame.clear();
  {
    std::lock_guard lock(mu);
    ++stats.resets;
    stats.inLoader = true;
    stats.inFirmware = false;
    stats.baud = baud;
  }
  toHost(Bytes(BOOT_TEXT, BOOT_TEXT + std::strlen(BOOT_TEXT)));
}

void Simulator::Impl::onFrame(const Bytes& f, std::size_t wire) {
  if (!inLoader || master < 0) return;  // in reset or in the application: the loader's protocol means nothing
  if (hostAtOtherSpeed()) {
    std::lock_guard lock(mu);
    ++stats.garbledFrames;  // at another speed the device would see only garbage
    return;
  }
  if (f.size() < 8 || f[0] != 0x00) return;
  const std::uint8_t op = f[1];
  const std::size_t len = f[2] | (f[3] << 8);
  const std::uint8_t chk = f[4];
  const Bytes d(f.begin() + 8, f.end());
  {
    std::lock_guard lock(mu);
    ++stats.requests;
    ++stats.opcodes[op];
    if (op == OP_SYNC) ++stats.syncRequests;
  }
  if (op == OP_SYNC) {
    ++syncsSeen;
    // The ROM measures the line speed from the first SYNC after a reset and answers nothing to it.
    if (++syncsSinceReset == 1) return;
  } else if (!synced) {
    return;
  }
  if (faultTakes(op, d, wire)) return;

  switch (op) {
    case OP_SYNC: {
      Bytes expected{0x07, 0x07, 0x12, 0x20};
      expected.insert(expected.end(), 32, 0x55);
      if (d != expected) return;
      synced = true;
      // One SYNC, several identical answers, all at once.
      return answer(op, wire, {}, 0, 0, 0, {}, 1 + opt.surplusSyncResponses);
    }
    case OP_SPI_ATTACH:
      if (len != d.size() || d.size() != 8) return fail(op, wire, ERR_INVALID_MESSAGE);  // the ROM takes two words
      return answer(op, wire, {}, 0, 0);
    case OP_CHANGE_BAUDRATE: {
      if (len != d.size() || d.size() != 8) return fail(op, wire, ERR_INVALID_MESSAGE);
      const int newBaud = static_cast<int>(word(d, 0));
      if (!speedConstant(newBaud)) return fail(op, wire, ERR_INVALID_MESSAGE);
      // The answer crosses the wire at the old speed after the request did, and the ROM sets its
      // UART up meanwhile: a host that switches before it has read the answer reads garbage.
      // (On the line model that time is part of the modelled busy time.)
      double deviceMs = 0;
      if (opt.line.enabled) {
        deviceMs = std::chrono::duration<double, std::milli>(BAUD_ANSWER_DELAY).count();
      } else {
        extra.delay = std::max(extra.delay, BAUD_ANSWER_DELAY);
      }
      return answer(op, wire, {}, 0, 0, deviceMs, [this, newBaud] {
        baud = newBaud;
        std::lock_guard lock(mu);
        stats.baud = baud;
      });
    }
    case OP_FLASH_BEGIN:
      if (len != d.size()) return fail(op, wire, ERR_INVALID_MESSAGE);
      return handleFlashBegin(d, wire);
    case OP_FLASH_DATA:
      if (len != d.size()) return fail(op, wire, ERR_INVALID_MESSAGE);
      return handleFlashData(d, chk, wire);
    case OP_FLASH_DEFL_BEGIN:
      if (len != d.size()) return fail(op, wire, ERR_INVALID_MESSAGE);
      return handleDeflBegin(d, wire);
    case OP_FLASH_DEFL_DATA:
      if (len != d.size()) return fail(op, wire, ERR_INVALID_MESSAGE);
      return handleDeflData(d, chk, wire);
    case OP_FLASH_END:
    case OP_FLASH_DEFL_END:
      if (len != d.size() || d.size() != 4) return fail(op, wire, ERR_INVALID_MESSAGE);
      // After its answer the ROM leaves the loader (rebooting or running the application).
      return answer(op, wire, {}, 0, 0, 0, [this] {
        inLoader = false;
        synced = false;
        job = {};
        defl = {};
        std::lock_guard lock(mu);
        ++stats.flashEnds;
        stats.inLoader = false;
      });
    case OP_SPI_FLASH_MD5:
      if (len != d.size()) return fail(op, wire, ERR_INVALID_MESSAGE);
      return handleMd5(d, wire);
    case OP_READ_REG:
      if (len != d.size() || d.size() != 4) return fail(op, wire, ERR_INVALID_MESSAGE);
      return handleReadReg(d, wire);
    default:
      return fail(op, wire, ERR_INVALID_MESSAGE);
  }
}

void Simulator::Impl::handleFlashBegin(const Bytes& d, std::size_t wire) {
  {
    std::lock_guard lock(mu);
    ++stats.flashBegins;
    if (!chaosLog.empty() && !chaosLog.back().ended) ++chaosLog.back().flashBegins;
  }
  if (d.size() != 16) return fail(OP_FLASH_BEGIN, wire, ERR_INVALID_MESSAGE);
  const std::uint32_t eraseSize = word(d, 0), numBlocks = word(d, 4), blockSize = word(d, 8), offset = word(d, 12);
  if (blockSize == 0 || blockSize > 0x4000 || std::uint64_t{offset} + eraseSize > opt.flashSize ||
      std::uint64_t{numBlocks} * blockSize < eraseSize)
    return fail(OP_FLASH_BEGIN, wire, ERR_INVALID_MESSAGE);
  const auto [first, last] = eraseRegion(offset, eraseSize);
  job = {true, eraseSize, numBlocks, blockSize, offset, 0};
  defl = {};
  chaosAtFlashBegin(numBlocks);
  answer(OP_FLASH_BEGIN, wire, {}, 0, 0, static_cast<double>((last - first) / SECTOR) * opt.line.sectorEraseMs);
}

std::pair<std::uint64_t, std::uint64_t> Simulator::Impl::eraseRegion(std::uint32_t offset, std::uint32_t size) {
  // The ROM erases whole sectors covering the region before it answers.
  const std::uint64_t first = offset / SECTOR * SECTOR;
  const std::uint64_t last =
      std::min<std::uint64_t>((std::uint64_t{offset} + size + SECTOR - 1) / SECTOR * SECTOR, opt.flashSize);
  erased = true;
  std::lock_guard lock(mu);
  std::fill(flash.begin() + static_cast<std::ptrdiff_t>(first), flash.begin() + static_cast<std::ptrdiff_t>(last),
            0xFF);
  return {first, last};
}

void Simulator::Impl::handleFlashData(const Bytes& d, std::uint8_t chk, std::size_t wire) {
  if (!job.active) return fail(OP_FLASH_DATA, wire, ERR_FAILED_TO_ACT);
  if (d.size() < 16) return fail(OP_FLASH_DATA, wire, ERR_INVALID_MESSAGE);
  const std::uint32_t len = word(d, 0), seq = word(d, 4);
  if (d.size() - 16 != len || len > job.blockSize) return fail(OP_FLASH_DATA, wire, ERR_INVALID_MESSAGE);
  std::uint8_t sum = 0xEF;
  for (std::size_t i = 16; i < d.size(); ++i) sum ^= d[i];
  if (sum != chk) return fail(OP_FLASH_DATA, wire, ERR_INVALID_CHECKSUM);
  if (seq != job.nextSeq || seq >= job.numBlocks) return fail(OP_FLASH_DATA, wire, ERR_INVALID_MESSAGE);
  const std::uint64_t addr = std::uint64_t{job.offset} + std::uint64_t{seq} * job.blockSize;
  if (addr + len > opt.flashSize) return fail(OP_FLASH_DATA, wire, ERR_INVALID_MESSAGE);
  Bytes received(d.begin() + 16, d.end());
  corruptIfAsked(seq, received);
  bool verified = true;
  {
    std::lock_guard lock(mu);
    // NOR flash only clears bits; the ROM reads the block back and compares it with what it received.
    for (std::uint32_t i = 0; i < len; ++i) {
      auto& cell = flash[addr + i];
      cell &= received[i];
      verified = verified && cell == received[i];
    }
  }
  if (!verified) return fail(OP_FLASH_DATA, wire, ERR_FLASH_WRITE);
  ++job.nextSeq;
  {
    std::lock_guard lock(mu);
    ++stats.blocksWritten;
    if (!chaosLog.empty() && !chaosLog.back().ended) ++chaosLog.back().blocksWritten;
  }
  answer(OP_FLASH_DATA, wire, {}, 0, 0, opt.line.blockWriteMs * len / 1024.0);
}

void Simulator::Impl::handleMd5(const Bytes& d, std::size_t wire) {
  if (d.size() != 16) return fail(OP_SPI_FLASH_MD5, wire, ERR_INVALID_MESSAGE);
  const std::uint64_t addr = word(d, 0), size = word(d, 4);
  if (addr + size > opt.flashSize) return fail(OP_SPI_FLASH_MD5, wire, ERR_INVALID_MESSAGE);
  std::string hex;
  {
    std::lock_guard lock(mu);
    hex = md5Hex(flash.data() + addr, size);
  }
  if (faults.corruptMd5 && !hex.empty()) {
    hex[0] = hex[0] == '0' ? '1' : '0';  // the device misread a bit of its flash
    faultStruck = true;
  }
  {
    std::lock_guard lock(mu);
    ++stats.md5s;
    if (!chaosLog.empty() && !chaosLog.back().ended) ++chaosLog.back().md5s;
  }
  // The ROM reads the region back and hashes it before it answers.
  answer(OP_SPI_FLASH_MD5, wire, Bytes(hex.begin(), hex.end()), 0, 0,
         opt.line.md5MsPerMB * static_cast<double>(size) / 1e6);
}

void Simulator::Impl::handleReadReg(const Bytes& d, std::size_t wire) {
  // The chip's identity and its factory MAC; every other address reads 0 here.
  const std::uint32_t address = word(d, 0);
  const auto [macLow, macHigh] = EfuseMacWords(opt.mac);
  const std::uint32_t value = address == REG_CHIP_MAGIC       ? opt.chipMagic
                              : address == REG_EFUSE_MAC_LOW  ? macLow
                              : address == REG_EFUSE_MAC_HIGH ? macHigh
                                                              : 0;
  {
    std::lock_guard lock(mu);
    ++stats.readRegs;
  }
  answer(OP_READ_REG, wire, {}, 0, 0, 0, {}, 1, value);
}

std::pair<std::uint32_t, std::uint32_t> EfuseMacWords(const std::array<std::uint8_t, 6>& mac) {
  // A CRC-8 (polynomial x^8 + x^2 + x + 1) of the six bytes sits above them; the host does not check it.
  std::uint8_t crc = 0;
  for (std::uint8_t b : mac) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  const std::uint32_t low =
      std::uint32_t{mac[2]} << 24 | std::uint32_t{mac[3]} << 16 | std::uint32_t{mac[4]} << 8 | mac[5];
  const std::uint32_t high = std::uint32_t{crc} << 16 | std::uint32_t{mac[0]} << 8 | mac[1];
  return {low, high};
}

}  // namespace quennick::devsim
