/*
 * Folds the messages of one port's upload into a PortReport and renders that report as a live
 * line, a summary line or a JSON line. Apply updates step, progress, rate, size and MD5, and must
 * see messages in the order they were sent because the rate is measured from the first progress
 * message. PlainLine is a separate path that thins progress out for line-by-line output and keeps
 * its own position in the report. The renderers only read the report, and they rely on its outcome
 * fields being filled in once the port has ended.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace quennick::flash {
namespace {

constexpr std::int64_t BlockBytes = 1024;
constexpr int BarWidth = 20;

// Output beyond 255 characters is cut off, so only short numeric pieces are formatted here; free
// text such as errors is joined by concatenation.
std::string printf(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// An empty string passes, so callers must check the length themselves.
bool isHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += printf("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Width is counted in bytes, and longer text is returned whole, which pushes later columns right.
std::string padRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

void PortReport::Apply(const core::UploadMessage& m, TimePoint now) {
  if (m.Type == core::MsgStatus) {
    step = m.Status;
    // These prefixes must match the uploader's status texts byte for byte; otherwise the size and
    // MD5 are silently not picked up, though the step text still changes.
    constexpr std::string_view readPrefix = "✓ Read firmware file - ";
    constexpr std::string_view md5Prefix = "✓ Verified flash - MD5 ";
    if (m.Status.starts_with(readPrefix)) {
      bytes = std::strtoll(m.Status.c_str() + readPrefix.size(), nullptr, 10);
    } else if (m.Status.starts_with(md5Prefix)) {
      const auto digest = std::string_view(m.Status).substr(md5Prefix.size(), 32);
      if (digest.size() == 32 && isHex(digest)) md5 = digest;
    }
  } else if (m.Type == core::MsgProgress) {
    progress = m.Progress;
    total = m.Total;
    step = printf("Writing block %lld/%lld", static_cast<long long>(m.Progress), static_cast<long long>(m.Total));
    // A negative value means there is no baseline yet. The first progress message only sets it,
    // and later ones give the average since then: block 1, then block 101 ten seconds later, is
    // 100 * 1024 / 10 = 10240 bytes per second.
    if (rateBlocks_ < 0) {
      rateStart_ = now;
      rateBlocks_ = m.Progress;
    } else if (const double secs = std::chrono::duration<double>(now - rateStart_).count(); secs > 0) {
      rate = static_cast<double>((m.Progress - rateBlocks_) * BlockBytes) / secs;
    }
  }
}

std::optional<std::string> PortReport::PlainLine(const core::UploadMessage& m) {
  if (m.Type == core::MsgStatus) return m.Status;
  if (m.Type != core::MsgProgress || m.Total <= 0) return std::nullopt;
  // Integer division lets a line through only when a new tenth is reached: of 400 blocks, 40 gives
  // 1, 41 to 79 give nothing more, and 80 gives 2 and prints 20%.
  const long long tenth = m.Progress * 10 / m.Total;
  if (tenth <= lastTenth_) return std::nullopt;
  lastTenth_ = tenth;
  return printf("Writing block %lld/%lld (%lld%%)", static_cast<long long>(m.Progress), static_cast<long long>(m.Total),
                static_cast<long long>(m.Progress * 100 / m.Total));
}

// Cuts before the first code point that exceeds the limit, never inside one, and counts each as
// one column: "✓ab" with 2 columns gives "✓a".
std::string FitColumns(const std::string& text, std::size_t columns) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each code point starts at a byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == columns) return text.substr(0, i);
  }
  return text;
}

std::string LiveLine(const PortReport& r, std::size_t portWidth, std::size_t columns) {
  // Success shows a full bar even if no progress was reported, while a failed port keeps the point
  // it had reached.
  const double fraction = r.finished && r.ok ? 1.0 : r.total > 0 ? static_cast<double>(r.progress) / r.total : 0.0;
  const int filled = static_cast<int>(fraction * BarWidth);
  std::string bar = "[";
  for (int i = 0; i < BarWidth; ++i) bar += i < filled ? "#" : "-";
  bar += "]";

  // The placeholders are as wide as the formatted values, 11 characters each, so the step column
  // does not jump when a rate appears.
  std::string speed = "    -- KB/s", left = "  -:-- left";
  if (r.rate > 0 && (!r.finished || r.ok)) {
    speed = printf("%6.1f KB/s", r.rate / 1024.0);
    const double secondsLeft = r.finished ? 0.0 : static_cast<double>((r.total - r.progress) * BlockBytes) / r.rate;
    // Rounding comes before the split into minutes and seconds, so 59.6 s shows as 1:00 and never
    // as 0:60.
    const long long s = std::llround(secondsLeft);
    left = printf("%3lld:%02lld left", s / 60, s % 60);
  }
  std::string step = r.step;
  if (r.finished) step = r.ok ? "✓ done" : r.interrupted ? "✗ interrupted" : "✗ " + r.error;
  const std::string line = padRight(r.port, portWidth) + "  " + bar + " " +
                           printf("%3d%%", static_cast<int>(fraction * 100)) + "  " + speed + "  " + left + "  " + step;
  return FitColumns(line, columns);
}

std::string SummaryLine(const PortReport& r, std::size_t portWidth) {
  // The padding of 11 below is the length of "interrupted", the longest of these words.
  const char* result = r.ok ? "flashed" : r.interrupted ? "interrupted" : "failed";
  std::string line = std::string(r.ok ? "✓ " : "✗ ") + padRight(r.port, portWidth) + "  " + padRight(result, 11) +
                     "  MD5 " + padRight(r.md5.empty() ? "-" : r.md5, 32) + printf("  %6.1f s", r.seconds);
  if (!r.ok && !r.interrupted && !r.error.empty()) line += "  " + r.error;
  return line;
}

// An interrupted port reports "interrupted" in place of its own error text, and an unknown MD5 is
// null. The caller adds the line break.
std::string JsonLine(const PortReport& r, const std::string& file) {
  return "{\"port\":" + jsonString(r.port) + ",\"file\":" + jsonString(file) +
         ",\"bytes\":" + std::to_string(r.bytes) + ",\"md5\":" + (r.md5.empty() ? "null" : jsonString(r.md5)) +
         ",\"seconds\":" + printf("%.3f", r.seconds) + ",\"ok\":" + (r.ok ? "true" : "false") +
         ",\"error\":" + (r.ok ? "null" : jsonString(r.interrupted ? std::string("interrupted") : r.error)) + "}";
}

}  // namespace quennick::flash
