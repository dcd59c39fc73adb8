/*
 * Makes the parts of a production record that do not depend on the upload, and brings MACs to one
 * spelling. NewRecord joins the others: it asks NewUuid for the key first and gives up if that
 * fails, then adds the time, the host name and the caller's program and version. No state is kept
 * between calls.
 */
#include "records/record.h"

#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace quennick::records {
namespace {

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

core::Result<std::string> NewUuid() {
  std::uint8_t b[16];
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `got` until all 16 are there.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return core::Fail(std::string("no random numbers for the record's id: ") + std::strerror(errno));
    }
  }
  // The mask keeps the low four random bits and sets the high four: 0xab becomes 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Here only the top two bits are fixed, so 0xff becomes 0xbf and the digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  const std::string h = hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string NowUtc() {
  const auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds both come from this one reading, so they cannot disagree: 1500 gives
  // second 1 and ".500".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string StationName() {
  char name[256] = {};
  // The last byte is never offered to gethostname, so the zero-filled buffer stays terminated even
  // if a long name is cut.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

core::Result<Record> NewRecord(const std::string& program, const std::string& programVersion) {
  auto id = NewUuid();
  if (!id) return core::Fail(id.error());
  Record r;
  r.id = std::move(*id);
  r.recordedAt = NowUtc();
  r.station = StationName();
  r.program = program;
  r.programVersion = programVersion;
  return r;
}

std::optional<std::string> NormalMac(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    // Separators are dropped wherever they stand, so "240a.c45e.719b" is accepted too.
    if (c == ':' || c == '-' || c == '.') continue;
    // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (digits.size() != 12) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < 12; i += 2) out += (i ? ":" : "") + digits.substr(i, 2);
  return out;
}

}  // namespace quennick::records
