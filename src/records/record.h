#pragma once
// The production record: one row per upload attempt, written when the attempt ends, first into the
// station's journal and from there to the factory's shared database.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quennick::records {

// What an attempt came to. "interrupted" is an attempt stopped by the user (Ctrl-C, "Close").
inline constexpr const char* ResultFlashed = "flashed";
inline constexpr const char* ResultUnchanged = "unchanged";
inline constexpr const char* ResultFailed = "failed";
inline constexpr const char* ResultInterrupted = "interrupted";

struct Record {
  std::string id;          // a random UUID, "8-4-4-4-12" lower-case hex: the row's key everywhere
  std::string recordedAt;  // UTC, ISO 8601 with milliseconds: "2026-12-15T23:10:21.123Z"
  std::string station;     // the host name
  std::string program;     // "quennick-flash", "quennick-uploader"
  std::string programVersion;
  std::string port;
  std::optional<std::string> mac;                       // the receiver's factory MAC, once identified
  std::optional<std::string> chip;                      // "ESP32" once identified
  std::string fileName;                                 // the path as given
  std::optional<std::string> fileSha256, fileMd5;       // of the whole file, lower-case hex
  std::optional<std::string> project, firmwareVersion;  // from the image's application description
  std::int64_t bytes = 0;                               // the file's size
  std::optional<std::int64_t> wireBytes;                // what went over the line, when that was compressed
  // Why the compressed write failed, when the image was then written plain in the same session.
  std::optional<std::string> plainAfter;
  std::string result;                // one of the Result… words above
  std::optional<std::string> error;  // the error's whole text for a failed or interrupted attempt
  // What the receiver was seen to start after the reset, once the upload listens for it.
  std::optional<std::string> startVerdict;
  // What the receiver was heard running before the upload (its information block before the loader):
  // the project, the version and the build ("Nov 30 2026 10:12:40, ELF e160c722f", as far as printed).
  std::optional<std::string> beforeProject, beforeVersion, beforeBuild;
  double seconds = 0;
  int attempt = 1;
};

// A record with its id, time, station and program filled in; the rest is the caller's. Fails as
// NewUuid does.
core::Result<Record> NewRecord(const std::string& program, const std::string& programVersion);

// A random (version 4) UUID from the system's random source; "no random numbers for the record's id:
// <reason>" when the system gives none (a row is never keyed by anything less).
core::Result<std::string> NewUuid();
// Now in UTC: "2026-12-15T23:10:21.123Z".
std::string NowUtc();
// The host name, or "unknown" when the system gives none.
std::string StationName();

// A MAC in any common spelling ("24:0A:C4:5E:71:9B", "24-0a-c4-5e-71-9b", "240ac45e719b") as the
// records write it: lower case, colons. nullopt when it is not six bytes of hex.
std::optional<std::string> NormalMac(const std::string& text);

// What --history asks for: the newest rows first, of one MAC when given.
struct Query {
  std::optional<std::string> mac;  // already normal
  std::size_t limit = 20;
};

}  // namespace quennick::records
