#pragma once
// Judging a firmware file: by its name and size (the file's status alone), then its bytes as the
// receiver's bootloader will judge them. The verdicts the configuration page shows, and the same
// judgement of the bytes an upload actually read.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "firmware/image_format.h"

namespace quennick::firmware {

// A firmware image is 0.8 MiB (cut to a whole byte) to 2 MiB, both included.
inline constexpr std::int64_t MinFirmwareSize = 838860;
inline constexpr std::int64_t MaxFirmwareSize = 2097152;

enum class FirmwareCheck {
  NoPath,          // nothing given: no verdict at all
  WrongExtension,  // the name does not end in ".bin"
  NotFound,        // no status (missing, a dead link, a folder on the way missing)
  Unreadable,      // the status says it is there, reading it fails (no permission, say)
  TooSmall,
  TooLarge,
  NotStartable,  // the size fits, the bytes are no application image the receiver would start
  Valid,
};

struct FirmwareVerdict {
  FirmwareCheck Check = FirmwareCheck::NoPath;
  std::int64_t Size = 0;   // from the file's status (links followed); 0 without one
  bool IsRegular = false;  // a plain file, not a folder, device or pipe
  bool IsDirectory = false;
  std::string ReadError;  // Unreadable: the system's reason
  // Once the bytes were judged: what the receiver would start (Valid), or why not (NotStartable).
  std::optional<FirmwareImage> Image;
  std::optional<ImageProblem> Problem;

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
// as given (never trimmed); relative paths from the working directory. The file is not read.
FirmwareVerdict JudgeFirmwareFile(const std::string& path);

// Judges a length alone (bytes already read) by the size limits.
FirmwareVerdict JudgeFirmwareSize(std::int64_t size);

// Judges bytes read: the size limits, then, when they pass, the bytes as an application image.
FirmwareVerdict JudgeFirmwareBytes(std::span<const std::uint8_t> data);

// The whole judgement of a path: JudgeFirmwareFile, and when the size passes the file is read (one
// byte beyond the largest size at most) and its bytes judged by JudgeFirmwareBytes.
FirmwareVerdict JudgeFirmware(const std::string& path);

// The verdict on a file ReadFileBytes could not read: "✗ File cannot be read (<reason>)".
FirmwareVerdict UnreadableVerdict(const core::Error& e);

// Reads at most `limit` bytes of the file: "open PATH: <reason>", "read PATH: <reason>", the reason
// the error's cause.
core::Result<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path, std::size_t limit);

}  // namespace quennick::firmware
