#pragma once
// Judging a firmware image by its name and size: the verdicts the configuration page shows, and the
// same limits for the bytes an upload actually read. Pure file status; the file is never read here.
#include <cstdint>
#include <string>
#include <string_view>

namespace quennick::core {

// A firmware image is 0.8 MiB (cut to a whole byte) to 2 MiB, both included.
inline constexpr std::int64_t MinFirmwareSize = 838860;
inline constexpr std::int64_t MaxFirmwareSize = 2097152;

enum class FirmwareCheck {
  NoPath,          // nothing given: no verdict at all
  WrongExtension,  // the name does not end in ".bin"
  NotFound,        // no status (missing, a dead link, a folder on the way missing)
  TooSmall,
  TooLarge,
  Valid,
};

struct FirmwareVerdict {
  FirmwareCheck Check = FirmwareCheck::NoPath;
  std::int64_t Size = 0;   // from the file's status (links followed); 0 without one
  bool IsRegular = false;  // a plain file, not a folder, device or pipe

  bool Valid() const { return Check == FirmwareCheck::Valid; }
  // The verdict line as the configuration page shows it: "✓ File is valid (0.95 MB)",
  // "✗ File too small: 0.00 MB (min: 0.8 MB)"; empty for NoPath.
  std::string Text() const;
  // The same words without the mark and lower case, to serve as an error's cause:
  // "file too small: 0.00 MB (min: 0.8 MB)".
  std::string Cause() const;
};

// The part of the path's last component from its last "." on, "." included; empty without one.
std::string_view FirmwareExtension(std::string_view path);

// Judges a path by its name, then its status: extension, existence, size limits. The path is taken
// as given (never trimmed); relative paths from the working directory.
FirmwareVerdict JudgeFirmwareFile(const std::string& path);

// Judges a length alone (bytes already read) by the size limits.
FirmwareVerdict JudgeFirmwareSize(std::int64_t size);

}  // namespace quennick::core
