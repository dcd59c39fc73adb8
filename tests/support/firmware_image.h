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
  std::uint16_t chipId = 0;  // 0 is the receiver's ESP32
  bool hashAppended = true;
  int segments = 4;         // 1 to 16; the first holds the description
  std::uint32_t seed = 1;   // of the segments' bytes
  bool description = true;  // false: the first segment holds no application description
  // true: the second-stage bootloader's own image (bootloader.bin): every segment loads into internal
  // RAM, none maps flash, no application description. The receiver would refuse it at 0x10000.
  bool bootloader = false;
  std::string buildDate = "Dec 15 2026";
  std::string buildTime = "14:00:00";
  std::string sdkVersion = "v5.1.2";
  // Segments filled like a real firmware's (code, strings, tables: zlib makes about 55-60 % of them)
  // instead of random bytes, which nothing compresses.
  bool likeFirmware = false;
  // true: an ESP8266's image instead (8-byte header, no extended header, no SHA-256, entry and first
  // segment in its instruction RAM at 0x40100000); its first segment is 3,584 bytes long where the
  // size allows, so bytes 12-13 read as an ESP32's chip id 3584. Only size, segments and seed apply.
  bool esp8266 = false;
};

// The smallest size MakeFirmwareImage takes for `segments` segments.
std::size_t MinImageSize(int segments = 4);

// An image of exactly spec.size bytes. Aborts on a spec it cannot make (too small, 0 or more than 16
// segments): a fixture's mistake, not a case under test.
std::vector<std::uint8_t> MakeFirmwareImage(const ImageSpec& spec);

// A merged image as a build writes it for flashing the whole chip: a bootloader image, the partition
// table 0x7000 bytes after it, the application (made from `app`) 0xF000 bytes after it, the gaps
// 0xFF. Made for flashing at 0x1000, or (forZero) at 0x0 with 0x1000 bytes of 0xFF in front.
std::vector<std::uint8_t> MakeMergedImage(const ImageSpec& app, bool forZero = false);

// Writes MakeFirmwareImage(spec) to path; false when the file cannot be written.
bool WriteFirmwareImage(const std::string& path, const ImageSpec& spec);

// Where the image's checksum byte lies (spec as made above), and where the data of its segment
// `index` (from 0) begins: for tests that damage one thing and nothing else.
std::size_t ChecksumOffset(const std::vector<std::uint8_t>& image);
std::size_t SegmentDataOffset(const std::vector<std::uint8_t>& image, int index);

}  // namespace quennick::test_support
