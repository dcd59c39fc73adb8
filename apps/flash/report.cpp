#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "esp32/compressed_write.h"
#include "esp32/text.h"

namespace quennick::flash {
namespace {

using esp32::textf;

constexpr std::int64_t BlockBytes = 1024;
constexpr int BarWidth = 20;
// A live line's parts beside the port, the percentage and the step, each with the columns it takes,
// and the room the step keeps before any of them is shown.
constexpr std::size_t BarColumns = (BarWidth + 2) + 1;  // "  [###---] " in place of "  " before the percentage
constexpr std::size_t FigureColumns = 2 + 11;           // "  123.4 KB/s", "  1:23 left"
constexpr std::size_t MacColumns = 2 + MacWidth;
constexpr std::size_t MinStepWidth = 20;
// On a terminal too narrow for the port's whole name, the step keeps this much and the name is cut.
constexpr std::size_t NarrowStepWidth = 16;
constexpr std::size_t MinPortWidth = 8;

}  // namespace

void PortReport::Apply(const core::UploadMessage& m, TimePoint now) {
  if (m.Type == core::MsgStatus) {
    step = m.Status;
    // A line that carries an error reports a step that failed while the upload goes on: the
    // compressed write refused, the image written again plain, its blocks counted afresh.
    if (m.Error) {
      plainAfter = m.Error->Text();
      rateBlocks_ = -1;
    }
  } else if (m.Type == core::MsgProgress) {
    if (m.Compressed != compressed) rateBlocks_ = -1;
    compressed = m.Compressed;
    progress = m.Progress;
    total = m.Total;
    step = textf(compressed ? "Writing compressed block %lld/%lld" : "Writing block %lld/%lld",
                 static_cast<long long>(m.Progress), static_cast<long long>(m.Total));
    if (rateBlocks_ < 0) {
      rateStart_ = now;
      rateBlocks_ = m.Progress;
    } else if (const double secs = std::chrono::duration<double>(now - rateStart_).count(); secs > 0) {
      rate = static_cast<double>(m.Progress - rateBlocks_) * UnitBytes(*this) / secs;
    }
  }
}

std::optional<std::string> PortReport::PlainLine(const core::UploadMessage& m) {
  if (m.Type == core::MsgStatus) return m.Status;
  if (m.Type != core::MsgProgress || m.Total <= 0) return std::nullopt;
  const long long tenth = m.Progress * 10 / m.Total;
  if (tenth <= lastTenth_) return std::nullopt;
  lastTenth_ = tenth;
  return textf(m.Compressed ? "Writing compressed block %lld/%lld (%lld%%)" : "Writing block %lld/%lld (%lld%%)",
               static_cast<long long>(m.Progress), static_cast<long long>(m.Total),
               static_cast<long long>(m.Progress * 100 / m.Total));
}

std::string PadRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

namespace {

// Columns of text: its UTF-8 code points, each taken as one column wide.
std::size_t width(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

// Appends `c` (a byte below 0x20, or 0x7f) escaped.
void escapeControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += textf("\\x%02x", c);
  }
}

// Appends name[i] (and the byte after it for a C1 control in UTF-8), escaped where it must be;
// returns the bytes taken.
std::size_t escapeAt(std::string& out, std::string_view name, std::size_t i) {
  const auto c = static_cast<unsigned char>(name[i]);
  if (c < 0x20 || c == 0x7f) {
    escapeControl(out, c);
  } else if (c == '\\') {
    out += "\\\\";
  } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
    out += textf("\\u%04x", static_cast<unsigned char>(name[i + 1]));
    return 2;
  } else {
    out += name[i];
  }
  return 1;
}

}  // namespace

std::string Escaped(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) i += escapeAt(out, name, i);
  return out;
}

std::string OneLine(std::string_view message) {
  std::string out;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  for (std::size_t i = 0; i < message.size();) {
    if (blank(message[i])) {
      std::size_t end = i;
      while (end < message.size() && blank(message[end])) ++end;
      const std::string_view run = message.substr(i, end - i);
      // Spaces alone are the message's own; a run with a line break or a tab is one space, none at
      // either end.
      if (run.find_first_not_of(' ') == std::string_view::npos) {
        out += run;
      } else if (!out.empty() && end < message.size()) {
        out += ' ';
      }
      i = end;
      continue;
    }
    // A backslash is the server's own: only what would break the line is changed.
    if (message[i] == '\\') {
      out += message[i++];
      continue;
    }
    i += escapeAt(out, message, i);
  }
  return out;
}

std::string FitColumns(const std::string& text, std::size_t columns) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each code point starts at a byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == columns) return text.substr(0, i);
  }
  return text;
}

std::string LiveLine(const PortReport& r, std::size_t portWidth, std::size_t columns) {
  const double fraction = r.finished && r.ok ? 1.0 : r.total > 0 ? static_cast<double>(r.progress) / r.total : 0.0;
  const int filled = static_cast<int>(fraction * BarWidth);
  std::string bar = "[";
  for (int i = 0; i < BarWidth; ++i) bar += i < filled ? "#" : "-";
  bar += "]";

  std::string speed = "    -- KB/s", left = "  -:-- left";
  if (r.rate > 0 && (!r.finished || r.ok)) {
    speed = textf("%6.1f KB/s", r.rate / 1024.0);
    const double secondsLeft = r.finished ? 0.0 : static_cast<double>(r.total - r.progress) * UnitBytes(r) / r.rate;
    const long long s = std::llround(secondsLeft);
    left = textf("%3lld:%02lld left", s / 60, s % 60);
  }
  std::string step = r.step;
  if (r.finished)
    step = r.ok ? (r.unchanged ? "✓ unchanged" : "✓ done") : r.interrupted ? "✗ interrupted" : "✗ " + r.error;
  if (!r.plainAfter.empty()) step += "  (" + PlainAfterText(r) + ")";

  // The port, the percentage and the step are always there; the other parts come in while the step
  // keeps its room, the bar first, then the time left, the speed, the MAC. The same test for every
  // port, so the columns stay aligned.
  std::string port = Escaped(r.port);
  std::size_t used = portWidth + 2 + 4;
  if (used + 2 + NarrowStepWidth > columns) {
    // The name's end tells ports apart (/dev/ttyUSB0, ...USB1): its start goes.
    const std::size_t keep = std::max(MinPortWidth, columns > 8 + NarrowStepWidth ? columns - 8 - NarrowStepWidth : 0);
    if (const std::size_t have = width(port); have > keep) {
      std::size_t at = 0;
      for (std::size_t skip = have - (keep - 1); skip > 0; --skip) do
          ++at;
        while (at < port.size() && (static_cast<unsigned char>(port[at]) & 0xC0) == 0x80);
      port = "…" + port.substr(at);
    }
    used = keep + 2 + 4;
    portWidth = keep;
  }
  const auto fits = [&](std::size_t part) {
    if (used + part + 2 + MinStepWidth > columns) return false;
    used += part;
    return true;
  };
  const bool withBar = fits(BarColumns), withLeft = fits(FigureColumns), withSpeed = fits(FigureColumns),
             withMac = fits(MacColumns);
  const std::string line = PadRight(port, portWidth) + (withMac ? "  " + PadRight(r.mac, MacWidth) : "") +
                           (withBar ? "  " + bar + " " : "  ") + textf("%3d%%", static_cast<int>(fraction * 100)) +
                           (withSpeed ? "  " + speed : "") + (withLeft ? "  " + left : "") + "  " + step;
  return FitColumns(line, columns);
}

double UnitBytes(const PortReport& r) {
  // A compressed packet stands for the image's bytes shared among the packets.
  return r.compressed && r.total > 0 && r.bytes > 0 ? static_cast<double>(r.bytes) / static_cast<double>(r.total)
                                                    : static_cast<double>(BlockBytes);
}

std::string PlainAfterText(const PortReport& r) { return "plain write after a compressed one failed: " + r.plainAfter; }

std::string Result(const PortReport& r) {
  return r.ok ? (r.unchanged ? "unchanged" : "flashed") : r.interrupted ? "interrupted" : "failed";
}

std::string SummaryLine(const PortReport& r, std::size_t portWidth) {
  std::string line =
      std::string(r.ok ? "✓ " : "✗ ") + PadRight(Escaped(r.port), portWidth) + "  " + PadRight(Result(r), 11) +
      "  MAC " + PadRight(r.mac.empty() ? "-" : r.mac, MacWidth) + "  MD5 " +
      PadRight(r.md5.empty() ? "-" : r.md5, 32) +
      (r.wireBytes > 0 ? textf("  wire %8lld", static_cast<long long>(r.wireBytes)) : "  wire        -") +
      textf("  %6.1f s", r.seconds);
  line += BeforeText(r);
  if (r.ok && r.startedProject) {
    line += "  started " + firmware::ApplicationName(*r.startedProject, r.startedVersion.value_or(""));
  } else if (r.ok && r.listened) {
    line += "  start not seen";
  } else if (r.ok) {
    line += "  start not listened to";
  }
  if (!r.ok && !r.interrupted && !r.error.empty()) line += "  " + r.error;
  return line;
}

std::string BeforeText(const PortReport& r) {
  if (r.beforeProject || r.beforeVersion)
    return "  before " + firmware::ApplicationName(r.beforeProject.value_or(""), r.beforeVersion.value_or(""));
  if (!r.beforeFailure.empty()) return "  before: did not start";
  return "";
}

std::string FirmwareLine(const firmware::FirmwareImage* image) {
  if (!image) return "Firmware: not an application image the receiver starts (flashed with --force)";
  if (!image->hasDescription) return "Firmware: an application without a description";
  return "Firmware: " + image->Name();
}

std::string JsonLine(const PortReport& r, const std::string& file) {
  // Key order as documented; milliseconds are enough for the time.
  nlohmann::ordered_json j;
  j["port"] = r.port;
  // The receiver's factory MAC, null when the device never answered (or was not an ESP32).
  j["mac"] = r.mac.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.mac);
  j["file"] = file;
  j["bytes"] = r.bytes;
  j["wire_bytes"] = r.wireBytes;
  j["plain_after_compressed"] =
      r.plainAfter.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.plainAfter);
  auto orNull = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j["firmware"] = {{"project", orNull(r.project)}, {"version", orNull(r.version)}};
  j["md5"] = r.md5.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.md5);
  // What the receiver ran before the write: its names and build, or its own line when it did not
  // start; null when nothing telling was heard (or it was not listened to).
  if (r.beforeProject || r.beforeVersion) {
    j["before"] = {{"project", orNull(r.beforeProject)},
                   {"version", orNull(r.beforeVersion)},
                   {"build", orNull(r.beforeBuild)},
                   {"did_not_start", nullptr}};
  } else if (!r.beforeFailure.empty()) {
    j["before"] = {{"project", nullptr}, {"version", nullptr}, {"build", nullptr}, {"did_not_start", r.beforeFailure}};
  } else {
    j["before"] = nullptr;
  }
  // The application the receiver was heard starting after the restart; null when no start was seen.
  j["started"] = r.startedProject ? nlohmann::ordered_json{{"project", *r.startedProject},
                                                           {"version", r.startedVersion.value_or("")}}
                                  : nlohmann::ordered_json(nullptr);
  j["seconds"] = std::round(r.seconds * 1000) / 1000;
  j["ok"] = r.ok;
  j["result"] = Result(r);
  j["error"] = r.ok ? nlohmann::ordered_json(nullptr)
                    : nlohmann::ordered_json(r.interrupted ? std::string("interrupted") : r.error);
  // Names come from the file system and need not be UTF-8: a byte that is not is written as U+FFFD,
  // so every line is JSON any strict parser takes.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> LiveView(const std::vector<const PortReport*>& reports, std::size_t portWidth,
                                  std::size_t columns, std::size_t rows) {
  // The cursor sits on the row below the drawing, so the drawing may take all rows but one; more lines
  // than that would scroll the top ones off the screen, where redrawing can no longer reach them.
  const std::size_t room = std::max<std::size_t>(rows, 2) - 1;
  const bool overflow = reports.size() > room;
  const std::size_t shown = overflow ? room - 1 : reports.size();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < shown; ++i) out.push_back(LiveLine(*reports[i], portWidth, columns));
  if (overflow) {
    std::size_t flashed = 0, unchanged = 0, failed = 0;
    for (std::size_t i = shown; i < reports.size(); ++i) {
      const PortReport& r = *reports[i];
      flashed += r.finished && r.ok && !r.unchanged;
      unchanged += r.finished && r.ok && r.unchanged;
      failed += r.finished && !r.ok;
    }
    const std::size_t rest = reports.size() - shown;
    // Receivers left alone by --skip-same are counted apart: none of them was written.
    const std::string kept = unchanged ? textf(", %zu unchanged", unchanged) : std::string();
    out.push_back(FitColumns(
        textf("… and %zu more %s: %zu flashed%s, %zu failed, %zu running", rest, rest == 1 ? "port" : "ports", flashed,
              kept.c_str(), failed, rest - flashed - unchanged - failed),
        columns));
  }
  return out;
}

}  // namespace quennick::flash
