#pragma once
// ESP32 application images for tests and benchmarks, made from the documented format: a header, a
// few segments of seeded random bytes (frame delimiters and escapes among them), the first opening
// with the application's description, the checksum byte and the appended SHA-256. The receiver's
// bootloader would start each one. Every whole-upload fixture comes from here; random bytes alone
// stay only where a refusal is the point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quennick::test_support {

struct ImageSpec {
  std::size_t size = 1000000;  // the file's whole length: the image, then up to 15 bytes after it
  std::string project = "quennick-receiver";
  std::string version = "1.0.0";
  std::uint16_t chipId = 0;    // 0 is the receiver's ESP32
  bool hashAppended = true;
  int segments = 4;            // 1 to 16; the first holds the description
  std::uint32_t seed = 1;      // of the segments' bytes
  bool description = true;     // false: the first segment holds no application description
  std::string buildDate = "Dec 15 2026";
  std::string buildTime = "14:00:00";
  std::string sdkVersion = "v5.1.2";
};

// The smallest size MakeFirmwareImage takes for `segments` segments.
std::size_t MinImageSize(int segments = 4);

// An image of exactly spec.size bytes. Aborts on a spec it cannot make (too small, 0 or more than 16
// segments): a fixture's mistake, not a case under test.
std::vector<std::uint8_t> MakeFirmwareImage(const ImageSpec& spec);

// Writes MakeFirmwareImage(spec) to path; false when the file cannot be written.
bool WriteFirmwareImage(const std::string& path, const ImageSpec& spec);

// Where the image's checksum byte lies (spec as made above), and where the data of its segment
// `index` (from 0) begins: for tests that damage one thing and nothing else.
std::size_t ChecksumOffset(const std::vector<std::uint8_t>& image);
std::size_t SegmentDataOffset(const std::vector<std::uint8_t>& image, int index);

}  // namespace quennick::test_support
