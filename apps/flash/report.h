#pragma once
// What quennick-flash shows of each port: the live line on a terminal, the plain lines elsewhere, and
// the summary at the end (text or JSON). Pure formatting over the messages the upload sent and its
// outcome; no fact is read back out of a status line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/upload_message.h"
#include "esp32/start_watch.h"
#include "firmware/image_format.h"

namespace quennick::flash {

using TimePoint = std::chrono::steady_clock::time_point;

inline double SecondsSince(TimePoint start, TimePoint now) {
  return std::chrono::duration<double>(now - start).count();
}

struct PortReport {
  std::string port;
  std::string step;  // the latest status line, "waiting" before the first
  std::int64_t progress = 0, total = 0;
  std::int64_t bytes = 0;  // the firmware's size
  std::string md5;         // the device's digest once the upload verified it
  // The image's project and version from its application description; none for an image without one
  // (flashed with --force).
  std::optional<std::string> project, version;
  std::string mac;         // the receiver's factory MAC once the chip is identified
  bool unchanged = false;  // --skip-same found the image already there: nothing was written
  // After the restart: whether the receiver was listened to, what was heard ("started", "not seen",
  // ...; empty when the upload ended before the restart), and the application it started.
  bool listened = false;
  std::string startVerdict;
  std::optional<std::string> startedProject, startedVersion;
  // Before the write: what the receiver was heard running (its names, and its build where printed),
  // or its own line when it did not start; all empty when nothing telling was heard.
  std::optional<std::string> beforeProject, beforeVersion, beforeBuild;
  std::string beforeFailure;
  // The image's bytes the data packets carried on the wire: the compressed stream, the plain blocks,
  // or both when a plain write followed a compressed one.
  std::int64_t wireBytes = 0;
  bool compressed = false;  // the write under way is the compressed one
  // The error that ended the compressed write when a plain write followed it; empty otherwise.
  std::string plainAfter;
  // Write speed in the firmware's bytes per second (a compressed packet stands for more than its
  // 1 KB), measured from the first block on; 0 until known.
  double rate = 0;
  bool finished = false, ok = false, interrupted = false;
  std::string error;
  std::optional<std::string> advice;  // what to do about the error ("→ …"), when there is advice
  double seconds = 0;

  // Takes one message from the upload; `now` is when it was taken.
  void Apply(const core::UploadMessage& m, TimePoint now);
  // The plain line a message gives when the output is no terminal, or nullopt: every status line,
  // and "Writing block" lines for the first block and each further tenth.
  std::optional<std::string> PlainLine(const core::UploadMessage& m);

 private:
  TimePoint rateStart_{};
  std::int64_t rateBlocks_ = -1;
  long long lastTenth_ = -1;
};

// The firmware's bytes one progress step stands for: 1 KB for a plain block, the image's share for a
// compressed packet.
double UnitBytes(const PortReport& r);
// "plain write after a compressed one failed: <error>" for a port whose compressed write was refused.
std::string PlainAfterText(const PortReport& r);

// "flashed", "unchanged", "failed" or "interrupted" for a finished port.
std::string Result(const PortReport& r);

// The live line: port (padded to portWidth), the MAC once known (its column left out when the
// terminal is too narrow to keep room for the step beside it), a bar, percent, KB/s, time left, the
// step; cut to `columns` characters so that it never wraps.
std::string LiveLine(const PortReport& r, std::size_t portWidth, std::size_t columns);

// "✓ /dev/ttyUSB0  flashed      MAC 24:0a:c4:5e:71:9b  MD5 …  12.3 s  before quennick-receiver 2.3.0
// started quennick-receiver 2.4.1" or
// "✗ /dev/ttyUSB1  failed       MAC -  MD5 -  3.4 s  <error>".
std::string SummaryLine(const PortReport& r, std::size_t portWidth);

// "  before quennick-receiver 2.3.0", "  before: did not start", or "" when nothing telling was heard:
// what the receiver ran before the write, for the summary and the station's unit line.
std::string BeforeText(const PortReport& r);

// The summary's last line: "Firmware: quennick-receiver 2.4.1", or what the receiver would make of a
// file flashed with --force.
std::string FirmwareLine(const firmware::FirmwareImage* image);

// {"port":…,"mac":…|null,"file":…,"bytes":…,"firmware":{"project":…|null,"version":…|null},"md5":…|null,
//  "before":{"project":…,"version":…,"build":…|null,"did_not_start":…|null}|null,
//  "started":{"project":…,"version":…}|null,"seconds":…,"ok":…,"result":…,"error":…|null}; bytes of a name that are not
//  UTF-8 become U+FFFD.
std::string JsonLine(const PortReport& r, const std::string& file);

// The lines of the live view on a terminal of `rows` rows: one live line per port while they fit
// below the rows' last (where the cursor waits), otherwise as many as fit but one, and a last line
// that counts the rest and their outcomes.
std::vector<std::string> LiveView(const std::vector<const PortReport*>& reports, std::size_t portWidth,
                                  std::size_t columns, std::size_t rows);

// Text padded with spaces to `width` bytes, or as it is when it is longer.
std::string PadRight(const std::string& s, std::size_t width);
// A MAC's column: 24:0a:c4:5e:71:9b.
inline constexpr std::size_t MacWidth = 17;

// A name (a port's, the station's, a file's) as text output shows it: control characters escaped
// (\n, \r, \t, \xNN; U+0080 to U+009F as \u0085) and a backslash doubled, so that a name can neither
// break a line in two nor move the cursor, and reads back unambiguously. JSON keeps names whole.
std::string Escaped(std::string_view name);
// A message from elsewhere (a server's) on one line: each run of line breaks, tabs and spaces
// becomes one space (spaces alone stay as they are), other control characters are escaped as in Escaped.
std::string OneLine(std::string_view message);

// Cuts text to at most `columns` characters (UTF-8 code points, each taken as one column wide).
std::string FitColumns(const std::string& text, std::size_t columns);

}  // namespace quennick::flash
