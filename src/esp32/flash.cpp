/*
 * Erases, writes and hashes flash through the ROM loader, one `command` exchange per step. A write
 * starts with flashBegin, which announces the region and returns its block count; flashData then
 * sends numbered blocks, and flashFinish ends it. The free functions work out timeouts and
 * payloads without touching the port, and a failed `command` ends the step with its error.
 */
#include "esp32/flash.h"

#include <algorithm>
#include <cctype>

#include "esp32/command.h"
#include "esp32/connection.h"
#include "esp32/text.h"
#include "esp32/uploader.h"

namespace quennick::esp32 {

using core::Fail;
using namespace std::chrono_literals;

// Rounds up so that a partly filled last block counts: 1024 bytes give 1 block, 1025 give 2, 0
// gives 0.
std::uint32_t flashBlockCount(std::uint32_t size) { return (size + FLASH_WRITE_SIZE - 1) / FLASH_WRITE_SIZE; }

std::chrono::nanoseconds flashBeginTimeout(std::uint32_t size) {
  double timeoutSecs = static_cast<double>(size) / 1'000'000.0 * 30.0;
  // The floor applies before the 10 s margin, so the shortest wait is 30 s; 2,000,000 bytes give
  // 60 + 10 = 70 s.
  if (timeoutSecs < 20.0) timeoutSecs = 20.0;
  return std::chrono::nanoseconds(static_cast<long long>((timeoutSecs + 10.0) * 1'000'000'000.0));
}

Bytes flashBeginPayload(std::uint32_t size, std::uint32_t offset) {
  Bytes p;
  appendU32(p, size);
  appendU32(p, flashBlockCount(size));
  appendU32(p, FLASH_WRITE_SIZE);
  appendU32(p, offset);
  return p;
}

// The 64-bit factor keeps the product from wrapping above 536,870 bytes; the 3 s floor holds up to
// 375,000.
std::chrono::nanoseconds flashMd5Timeout(std::uint32_t size) {
  // 8 s per million bytes is 8 µs a byte.
  return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(8'000LL * size), 3s);
}

Bytes flashMd5Payload(std::uint32_t offset, std::uint32_t size) {
  Bytes p;
  appendU32(p, offset);
  appendU32(p, size);
  appendU32(p, 0);
  appendU32(p, 0);
  return p;
}

core::Result<std::string> md5FromAnswer(std::span<const std::uint8_t> data) {
  // The ROM's four status bytes end the data; `command` has taken off only the last pair.
  const std::size_t digits = data.size() >= 2 ? data.size() - 2 : 0;
  // 34 bytes leave 32 digits; fewer than 2 count as none, since the unsigned subtraction would
  // wrap.
  if (digits != MD5_HEX_DIGITS)
    return Fail(core::ErrorKind::BadResponse,
                textf("unexpected MD5 answer: %zu bytes where %zu hex digits belong", digits, MD5_HEX_DIGITS));
  std::string hex;
  for (std::uint8_t c : data.first(digits)) {
    if (!std::isxdigit(c)) return Fail(core::ErrorKind::BadResponse, "unexpected MD5 answer: not hex digits");
    hex.push_back(static_cast<char>(std::tolower(c)));
  }
  return hex;
}

core::Result<std::uint32_t> Uploader::flashBegin(std::uint32_t size, std::uint32_t offset) {
  const std::uint32_t numBlocks = flashBlockCount(size);
  const Bytes payload = flashBeginPayload(size, offset);
  const auto timeout = flashBeginTimeout(size);
  const std::uint32_t endAddr = offset + size;
  status(textf("Erasing flash (0x%x to 0x%x, %u bytes)...", offset, endAddr, size));
  wait(100ms);
  // The ROM erases the region before it answers.
  if (auto r = command(ESP_FLASH_BEGIN, payload, 0, timeout); !r) return Fail(r.error());
  status(textf("✓ Erased flash region (0x%x to 0x%x, %u bytes)", offset, endAddr, size));
  return numBlocks;
}

core::Status Uploader::flashData(std::span<const std::uint8_t> block, std::uint32_t seq) {
  Bytes data;
  data.reserve(16 + FLASH_WRITE_SIZE);
  // A 100-byte block is announced as 1024 and gains 924 filler bytes; one over 1024 keeps its own
  // length.
  const std::size_t len = std::max<std::size_t>(block.size(), FLASH_WRITE_SIZE);
  appendU32(data, static_cast<std::uint32_t>(len));
  appendU32(data, seq);
  appendU32(data, 0);
  appendU32(data, 0);
  data.insert(data.end(), block.begin(), block.end());
  data.resize(16 + len, 0xFF);  // a short last block is filled with erased-flash bytes
  // Taken after the resize because it covers the filler too, but not the 16 header bytes.
  const std::uint8_t chk = checksum(std::span(data).subspan(16));
  if (auto r = command(ESP_FLASH_DATA, data, chk, DEFAULT_TIMEOUT); !r) return Fail(r.error());
  return {};
}

core::Result<std::string> Uploader::flashMd5(std::uint32_t offset, std::uint32_t size) {
  auto r = command(ESP_SPI_FLASH_MD5, flashMd5Payload(offset, size), 0, flashMd5Timeout(size));
  if (!r) return Fail(r.error());
  return md5FromAnswer(*r);
}

core::Status Uploader::flashFinish(bool reboot) {
  Bytes data;
  // The word is the inverse of the flag: 0 asks for the reboot.
  appendU32(data, reboot ? 0 : 1);
  if (auto r = command(ESP_FLASH_END, data, 0, DEFAULT_TIMEOUT); !r) return Fail(r.error());
  return {};
}

}  // namespace quennick::esp32
