#pragma once
// The firmware as one value: a file read once, its bytes, their digests and their judgement. Every
// surface flashes and records exactly this value, so what a receiver was given and what its record
// says are the same bytes, whatever happens to the file afterwards.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "firmware/image_format.h"
#include "firmware/judgement.h"

namespace quennick::firmware {

struct Firmware {
  std::string path;  // as given
  std::vector<std::uint8_t> bytes;
  std::string sha256, md5;  // of the bytes, lower-case hex
  // The bytes judged by the size limits, then as the receiver's bootloader will judge them.
  FirmwareVerdict verdict;

  std::int64_t Size() const { return verdict.Size; }
  // The image the receiver would start; none for bytes it would not start.
  const FirmwareImage* Image() const { return verdict.Image ? &*verdict.Image : nullptr; }
  // The project and version of the application's description; none without one.
  std::optional<std::string> Project() const;
  std::optional<std::string> Version() const;
};

using FirmwarePtr = std::shared_ptr<const Firmware>;

// Reads the file and judges its bytes. A file larger than the largest firmware is judged by its size
// alone and its bytes are not kept. Errors: "open PATH: <reason>", "read PATH: <reason>".
core::Result<FirmwarePtr> ReadFirmware(const std::string& path);

// Whether the firmware may be written: bytes within the size limits that the receiver would start,
// or, with `anyImage` (quennick-flash --force), any bytes within the limits. A refusal reads as the
// verdict's cause: "file too small: 0.00 MB (min: 0.8 MB)".
core::Status Writable(const Firmware& fw, bool anyImage = false);

// The value of bytes already in memory.
FirmwarePtr MakeFirmware(std::string path, std::vector<std::uint8_t> bytes);

// Lower-case hex digests of a byte range, from nettle.
std::string Sha256Hex(std::span<const std::uint8_t> data);
std::string Md5Hex(std::span<const std::uint8_t> data);

}  // namespace quennick::firmware
