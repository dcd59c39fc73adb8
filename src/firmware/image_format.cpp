#include "firmware/image_format.h"

#include <nettle/sha2.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace quennick::firmware {
namespace {

std::uint16_t le16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

std::uint32_t le32(std::span<const std::uint8_t> d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}

std::string unknown(unsigned code) { return "unknown (" + std::to_string(code) + ")"; }

// A NUL-padded text field of the description: up to its first NUL, anything but printable ASCII
// shown as "?" (the field comes from the file, and ends up on terminals and in JSON).
std::string textField(std::span<const std::uint8_t> d, std::size_t at, std::size_t width) {
  std::string out;
  for (std::size_t i = at; i < at + width && d[i] != 0; ++i)
    out.push_back(d[i] >= 0x20 && d[i] < 0x7F ? char(d[i]) : '?');
  return out;
}

// The application's description opens the first segment loaded into the flash-mapped data region.
bool isDescriptionSegment(std::uint32_t address) { return address >= 0x3F400020 && address < 0x3F800000; }

// Where the fields of the 24-byte header lie.
constexpr std::size_t H_COUNT = 1, H_MODE = 2, H_SIZE_FREQ = 3, H_ENTRY = 4, H_CHIP = 12, H_HASH = 23;

}  // namespace

std::string ChipName(std::uint16_t id) {
  switch (id) {
    case 0:
      return "ESP32";
    case 2:
      return "ESP32-S2";
    case 5:
      return "ESP32-C3";
    case 9:
      return "ESP32-S3";
    case 12:
      return "ESP32-C2";
    case 13:
      return "ESP32-C6";
    case 16:
      return "ESP32-H2";
    case 18:
      return "ESP32-P4";
  }
  return "chip id " + std::to_string(id);
}

std::string FirmwareImage::FlashModeName() const {
  static constexpr const char* names[] = {"QIO", "QOUT", "DIO", "DOUT"};
  return flashMode < 4 ? names[flashMode] : unknown(flashMode);
}

std::string FirmwareImage::FlashSizeName() const {
  static constexpr const char* names[] = {"1MB", "2MB", "4MB", "8MB", "16MB"};
  return flashSizeCode < 5 ? names[flashSizeCode] : unknown(flashSizeCode);
}

std::string FirmwareImage::FlashFreqName() const {
  switch (flashFreqCode) {
    case 0x0:
      return "40m";
    case 0x1:
      return "26m";
    case 0x2:
      return "20m";
    case 0xF:
      return "80m";
  }
  return unknown(flashFreqCode);
}

std::string FirmwareImage::Sha256State() const { return hashAppended ? "appended, matches" : "not appended"; }

std::string ApplicationName(const std::string& project, const std::string& version) {
  const std::string name = project.empty() ? UNNAMED_TEXT : project;
  return version.empty() ? name : name + " " + version;
}

std::string FirmwareImage::Name() const {
  if (!hasDescription) return "no application description";
  return ApplicationName(project, version);
}

std::string FirmwareImage::Headline() const {
  std::string built = buildDate;
  // The compiler's "10:42:07": the minute tells builds apart, the second is noise on a screen.
  std::string time = buildTime;
  if (time.size() == 8 && time[2] == ':' && time[5] == ':') time.resize(5);
  if (!time.empty()) built += (built.empty() ? "" : " ") + time;
  if (!hasDescription || built.empty()) return Name();
  return Name() + " · built " + built;
}

std::string ImageProblem::Text() const {
  switch (fault) {
    case ImageFault::NotAnImage:
      return "✗ Not a firmware image for the receiver";
    case ImageFault::WrongChip: {
      const std::string name = esp8266 ? "ESP8266" : ChipName(chipId);
      // "an ESP32-S3", but "chip id 7" without an article.
      return "✗ Firmware is for " + std::string(name.starts_with("ESP") ? "an " : "") + name +
             ", not the receiver's ESP32";
    }
    case ImageFault::CutShort: {
      const std::string part = segment > 0    ? "segment " + std::to_string(segment)
                               : segment == 0 ? "checksum"
                                              : "SHA-256";
      return "✗ Firmware image is cut short (" + part + " ends after the file)";
    }
    case ImageFault::HeaderDamaged:
      return "✗ Firmware image is damaged (header is not valid)";
    case ImageFault::ChecksumMismatch:
      return "✗ Firmware image is damaged (checksum does not match)";
    case ImageFault::Sha256Mismatch:
      return "✗ Firmware image is damaged (SHA-256 does not match)";
    case ImageFault::Bootloader:
      return "✗ This is the bootloader (bootloader.bin), not the receiver's firmware";
    case ImageFault::MergedImage:
      return "✗ This is a merged image (bootloader, partition table and firmware): choose the firmware's own .bin";
  }
  return {};
}

std::string ImageProblem::Cause() const {
  std::string text = Text();
  text.erase(0, std::strlen("✗ "));
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool MapsFlash(std::uint32_t a) { return (a >= 0x3F400000 && a <= 0x3F7FFFFF) || (a >= 0x400C2000 && a <= 0x40BFFFFF); }

bool InEsp8266Iram(std::uint32_t a) { return a >= 0x40100000 && a <= 0x4010FFFF; }

bool InBootloaderRam(std::uint32_t a) {
  return (a >= 0x3FFE0000 && a <= 0x3FFFFFFF) || (a >= 0x40070000 && a <= 0x4009FFFF);
}

namespace {

// A partition table entry opens with 0xAA 0x50.
bool partitionTableAt(std::span<const std::uint8_t> d, std::size_t at) {
  return d.size() >= at + 2 && d[at] == 0xAA && d[at + 1] == 0x50;
}

// A merged image made for 0x0: 0x1000 bytes of 0xFF, then the bootloader's image and, 0x7000 bytes
// after it, the partition table.
bool mergedForZero(std::span<const std::uint8_t> d) {
  if (d.size() <= MERGED_FOR_ZERO_PAD || d[MERGED_FOR_ZERO_PAD] != IMAGE_MAGIC) return false;
  for (std::size_t i = 0; i < MERGED_FOR_ZERO_PAD; ++i)
    if (d[i] != 0xFF) return false;
  return partitionTableAt(d, MERGED_FOR_ZERO_PAD + MERGED_PARTITION_TABLE);
}

}  // namespace

bool LooksLikeEsp8266(std::span<const std::uint8_t> data) {
  if (data.size() < ESP8266_HEADER_SIZE + SEGMENT_HEADER_SIZE || data[0] != IMAGE_MAGIC) return false;
  const std::size_t count = data[H_COUNT];
  if (count == 0 || count > IMAGE_MAX_SEGMENTS || !InEsp8266Iram(le32(data, H_ENTRY))) return false;
  // Where an ESP32's extended header has its WP pin and drive settings, the first segment's load
  // address: the ESP8266's data or instruction RAM.
  const std::uint32_t load = le32(data, ESP8266_HEADER_SIZE);
  return (load >= 0x3FFE8000 && load <= 0x3FFFFFFF) || InEsp8266Iram(load);
}

namespace {
ImageVerdict judgeEsp32Image(std::span<const std::uint8_t> data);
}  // namespace

ImageVerdict JudgeFirmwareImage(std::span<const std::uint8_t> data) {
  ImageVerdict v = judgeEsp32Image(data);
  // Read as an ESP32's, an ESP8266's image fails somewhere (bytes 12-13, its first segment's length,
  // taken for a chip id); read with its own 8-byte header it is whole. An image an ESP32 would start
  // is never renamed.
  if (!v && LooksLikeEsp8266(data))
    return std::unexpected(ImageProblem{.fault = ImageFault::WrongChip, .esp8266 = true});
  return v;
}

namespace {

ImageVerdict judgeEsp32Image(std::span<const std::uint8_t> data) {
  auto refuse = [](ImageFault fault, std::uint16_t chip = 0, int segment = 0) {
    return std::unexpected(ImageProblem{fault, chip, segment});
  };
  if (mergedForZero(data)) return refuse(ImageFault::MergedImage);
  if (data.size() < IMAGE_HEADER_SIZE || data[0] != IMAGE_MAGIC) return refuse(ImageFault::NotAnImage);
  const std::size_t count = data[H_COUNT];
  if (count == 0 || count > IMAGE_MAX_SEGMENTS) return refuse(ImageFault::NotAnImage);
  const std::uint16_t chip = le16(data, H_CHIP);
  if (chip != CHIP_ID_ESP32) return refuse(ImageFault::WrongChip, chip);
  if (data[H_HASH] > 1) return refuse(ImageFault::HeaderDamaged);

  FirmwareImage image;
  image.chipId = chip;
  image.flashMode = data[H_MODE];
  image.flashSizeCode = data[H_SIZE_FREQ] >> 4;
  image.flashFreqCode = data[H_SIZE_FREQ] & 0x0F;
  image.entry = le32(data, H_ENTRY);
  image.hashAppended = data[H_HASH] == 1;

  // Every segment inside the file; lengths are the file's word, so the sums are kept in 64 bits.
  std::uint64_t at = IMAGE_HEADER_SIZE;
  std::uint8_t checksum = IMAGE_CHECKSUM_SEED;
  for (std::size_t i = 0; i < count; ++i) {
    const int number = static_cast<int>(i) + 1;
    if (at + SEGMENT_HEADER_SIZE > data.size()) return refuse(ImageFault::CutShort, 0, number);
    ImageSegment seg{le32(data, at), le32(data, at + 4), static_cast<std::size_t>(at + SEGMENT_HEADER_SIZE)};
    if (seg.offset + std::uint64_t{seg.length} > data.size()) return refuse(ImageFault::CutShort, 0, number);
    for (std::uint8_t b : data.subspan(seg.offset, seg.length)) checksum ^= b;
    at = seg.offset + seg.length;
    image.segments.push_back(seg);
  }

  // Zero padding up to the checksum byte, which is the last byte of a 16-byte block.
  const std::uint64_t checksumAt = at | 0xF;
  if (checksumAt >= data.size()) return refuse(ImageFault::CutShort, 0, 0);
  if (data[checksumAt] != checksum) return refuse(ImageFault::ChecksumMismatch);
  std::size_t end = static_cast<std::size_t>(checksumAt) + 1;

  if (image.hashAppended) {
    if (end + SHA256_DIGEST_SIZE > data.size()) return refuse(ImageFault::CutShort, 0, -1);
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, end, data.data());
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    if (std::memcmp(digest, data.data() + end, sizeof digest) != 0) return refuse(ImageFault::Sha256Mismatch);
    end += SHA256_DIGEST_SIZE;
  }
  image.imageSize = end;
  image.trailingBytes = data.size() - end;

  // A whole image the bootloader would still not start as an application: nothing mapped from flash.
  // The bootloader's own image loads only into its RAM; a merged image opens with it.
  bool mapsFlash = false, bootloaderRam = true;
  for (const auto& seg : image.segments) {
    mapsFlash = mapsFlash || MapsFlash(seg.loadAddress);
    bootloaderRam = bootloaderRam && InBootloaderRam(seg.loadAddress);
  }
  if (!mapsFlash) {
    if (partitionTableAt(data, MERGED_PARTITION_TABLE)) return refuse(ImageFault::MergedImage);
    return refuse(bootloaderRam ? ImageFault::Bootloader : ImageFault::NotAnImage);
  }

  for (const auto& seg : image.segments) {
    if (!isDescriptionSegment(seg.loadAddress)) continue;
    if (seg.length >= APP_DESC_SIZE && le32(data, seg.offset) == APP_DESC_MAGIC) {
      // Magic, secure version, 8 reserved bytes; then the text fields.
      const std::size_t d = seg.offset + 16;
      image.hasDescription = true;
      image.version = textField(data, d, 32);
      image.project = textField(data, d + 32, 32);
      image.buildTime = textField(data, d + 64, 16);
      image.buildDate = textField(data, d + 80, 16);
      image.sdkVersion = textField(data, d + 96, 32);
      static constexpr char hexDigits[] = "0123456789abcdef";
      for (std::size_t i = d + 128; i < d + 160; ++i) {
        image.elfSha256.push_back(hexDigits[data[i] >> 4]);
        image.elfSha256.push_back(hexDigits[data[i] & 0x0F]);
      }
    }
    break;
  }
  return image;
}

}  // namespace

std::string DescribeImage(const FirmwareImage& image) {
  char buf[128];
  auto hex = [&](std::uint32_t v) {
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return std::string(buf);
  };
  auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  std::string out;
  auto line = [&](const char* name, const std::string& value) { out += std::string(name) + ": " + value + "\n"; };
  line("chip", ChipName(image.chipId));
  line("project", !image.hasDescription ? "-" : image.project.empty() ? UNNAMED_TEXT : image.project);
  line("version", image.hasDescription ? orDash(image.version) : "-");
  line("build date", image.hasDescription ? orDash(image.buildDate) : "-");
  line("build time", image.hasDescription ? orDash(image.buildTime) : "-");
  line("sdk version", image.hasDescription ? orDash(image.sdkVersion) : "-");
  line("entry", hex(image.entry));
  line("flash mode", image.FlashModeName());
  line("flash size", image.FlashSizeName());
  line("flash frequency", image.FlashFreqName());
  line("sha-256", image.Sha256State());
  line("image size", std::to_string(image.imageSize) + " bytes");
  line("trailing bytes", std::to_string(image.trailingBytes));
  line("segments", std::to_string(image.segments.size()));
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const auto& s = image.segments[i];
    std::snprintf(buf, sizeof buf, "segment %zu: load 0x%08x, %u bytes at file offset 0x%zx", i + 1, s.loadAddress,
                  s.length, s.offset);
    out += buf;
    out += "\n";
  }
  return out;
}

}  // namespace quennick::firmware
