#pragma once
// Judging bytes as an ESP32 application image, as the receiver's second-stage bootloader judges what
// it finds at 0x10000 before it starts it: the header, the segments, the checksum byte and the
// appended SHA-256. A file that passes is described (chip, segments, flash settings, the application's
// own description); one that fails gets the first reason the bootloader would refuse it for.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quennick::firmware {

inline constexpr std::uint8_t IMAGE_MAGIC = 0xE9;
inline constexpr std::size_t IMAGE_HEADER_SIZE = 24;   // the header with its extended part
inline constexpr std::size_t SEGMENT_HEADER_SIZE = 8;  // load address, data length
inline constexpr std::size_t IMAGE_MAX_SEGMENTS = 16;
inline constexpr std::uint8_t IMAGE_CHECKSUM_SEED = 0xEF;
inline constexpr std::uint32_t APP_DESC_MAGIC = 0xABCD5432;
inline constexpr std::size_t APP_DESC_SIZE = 176;  // up to and including the program's SHA-256
inline constexpr std::uint16_t CHIP_ID_ESP32 = 0;  // the receiver's chip

// "ESP32-S3" for 9; "chip id N" for an id the family does not use.
std::string ChipName(std::uint16_t id);

struct ImageSegment {
  std::uint32_t loadAddress = 0;
  std::uint32_t length = 0;  // of the data, header excluded
  std::size_t offset = 0;    // of the data in the file
};

// What the receiver would start.
struct FirmwareImage {
  std::uint16_t chipId = 0;
  std::vector<ImageSegment> segments;
  std::uint8_t flashMode = 0;      // 0 QIO, 1 QOUT, 2 DIO, 3 DOUT
  std::uint8_t flashSizeCode = 0;  // high nibble of header byte 3
  std::uint8_t flashFreqCode = 0;  // low nibble of header byte 3
  std::uint32_t entry = 0;
  bool hashAppended = false;      // and, since the image was judged good, it matched
  std::size_t imageSize = 0;      // header to the checksum byte, and the SHA-256 when appended
  std::size_t trailingBytes = 0;  // after the image, not part of it
  // From the application's description; all empty when the image carries none.
  bool hasDescription = false;
  std::string project, version, buildDate, buildTime, sdkVersion;
  // The SHA-256 of the program the image was built from (app_elf_sha256), 64 lower-case hex digits;
  // the information block prints a prefix of it.
  std::string elfSha256;

  std::string FlashModeName() const;  // "DIO", or "unknown (7)"
  std::string FlashSizeName() const;  // "4MB", or "unknown (9)"
  std::string FlashFreqName() const;  // "40m", or "unknown (5)"
  std::string Sha256State() const;    // "appended, matches" or "not appended"
  // "name version" for a summary line: "quennick-receiver 2.4.1"; "no application description".
  std::string Name() const;
  // The name with the build's date and minute, for a technician choosing between files:
  // "quennick-receiver 2.4.1 · built Dec 15 2026 10:42"; the name alone when the build left both empty.
  std::string Headline() const;
};

// How an application is named wherever it is shown: "quennick-receiver 2.4.1". A description whose
// project is empty (builds that keep the fields empty) reads "(unnamed)", followed by its version when
// it has one.
inline constexpr const char* UNNAMED_TEXT = "(unnamed)";
std::string ApplicationName(const std::string& project, const std::string& version);

enum class ImageFault {
  NotAnImage,        // no magic at byte 0, a segment count of 0 or more than 16, or no segment mapped from flash
  WrongChip,         // built for another chip of the family
  HeaderDamaged,     // a header field holds a value the format does not have (hash_appended neither 0 nor 1)
  CutShort,          // a segment, the checksum or the SHA-256 runs past the end of the file
  ChecksumMismatch,  // the checksum byte does not match the segments' data
  Sha256Mismatch,    // the appended SHA-256 does not match
  Bootloader,        // a whole image, but every segment loads into the second-stage bootloader's RAM
  MergedImage,       // bootloader, partition table and application in one file, as flashed from 0x1000 or 0x0
};

struct ImageProblem {
  ImageFault fault = ImageFault::NotAnImage;
  std::uint16_t chipId = 0;  // WrongChip
  // CutShort: the segment (from 1) that ends after the file; 0 when every segment fits and the
  // checksum does not, -1 when the SHA-256 does not.
  int segment = 0;
  // WrongChip: an ESP8266's image (its 8-byte header has no chip id; chipId is then 0).
  bool esp8266 = false;

  // The verdict line: "✗ Firmware image is cut short (segment 2 ends after the file)".
  std::string Text() const;
  // The same without the mark, lower case, to serve as an error's cause.
  std::string Cause() const;
};

using ImageVerdict = std::expected<FirmwareImage, ImageProblem>;

// The chip's memory windows that decide what an image is: an application maps code or constants from
// external flash; the second-stage bootloader loads everything into internal RAM.
bool MapsFlash(std::uint32_t loadAddress);
bool InBootloaderRam(std::uint32_t loadAddress);

// Where a merged image puts the partition table and the application, counted from its bootloader.
inline constexpr std::size_t MERGED_PARTITION_TABLE = 0x7000;
inline constexpr std::size_t MERGED_APPLICATION = 0xF000;
inline constexpr std::size_t MERGED_FOR_ZERO_PAD = 0x1000;  // the 0xFF bytes before the bootloader of one made for 0x0

// An ESP8266's image: the same magic, but an 8-byte header with no extended part (its first segment's
// header follows at byte 8, loading into the ESP8266's RAM), its entry in the ESP8266's instruction
// RAM (0x40100000-0x4010FFFF). Bytes 12-13 are then a segment's length, not a chip id.
inline constexpr std::size_t ESP8266_HEADER_SIZE = 8;
bool InEsp8266Iram(std::uint32_t loadAddress);
bool LooksLikeEsp8266(std::span<const std::uint8_t> data);

// Judges the bytes of a whole file. Bytes after the image are allowed. A file the receiver would not
// start that reads as an ESP8266's image is refused as one.
ImageVerdict JudgeFirmwareImage(std::span<const std::uint8_t> data);

// The description one field per line, "name: value", as quennick-flash --info prints it.
std::string DescribeImage(const FirmwareImage& image);

}  // namespace quennick::firmware
