#include "firmware_image.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <span>

#include "firmware_content.h"

namespace quennick::test_support {
namespace {

constexpr std::size_t HEADER = 24, SEGMENT_HEADER = 8, DESCRIPTION = 176, HASH = 32;

// Where the segments load, as an application's are laid out: flash-mapped data first (it opens with
// the description), then data RAM, instruction RAM, flash-mapped code, more instruction RAM.
constexpr std::uint32_t LOAD_ADDRESSES[] = {0x3F400020, 0x3FFB0000, 0x40080000, 0x400D0020};
constexpr std::uint32_t ENTRY = 0x400805F0;
// The bootloader's segments: data RAM and instruction RAM it loads itself into.
constexpr std::uint32_t BOOTLOADER_LOAD_ADDRESSES[] = {0x3FFF0030, 0x40078000, 0x40080400};
constexpr std::uint32_t BOOTLOADER_ENTRY = 0x4008064C;

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "MakeFirmwareImage: %s\n", what);
  std::abort();
}

void put16(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  d[at] = std::uint8_t(v);
  d[at + 1] = std::uint8_t(v >> 8);
}

void put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  put16(d, at, v);
  put16(d, at + 2, v >> 16);
}

std::uint32_t get32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}

void putText(std::vector<std::uint8_t>& d, std::size_t at, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) d[at + i] = i < text.size() ? std::uint8_t(text[i]) : 0;
}

// Header, segment headers, padding and checksum: what an image costs beyond its segments' data.
std::size_t overhead(int segments, bool hash) {
  return HEADER + SEGMENT_HEADER * std::size_t(segments) + 16 + (hash ? HASH : 0);
}

// An ESP8266's image of exactly spec.size bytes: its 8-byte header, the segments from byte 8 (the
// first into instruction RAM), the padding and the checksum; no SHA-256.
std::vector<std::uint8_t> makeEsp8266Image(const ImageSpec& spec) {
  constexpr std::size_t HEADER8266 = 8, FIRST = 0x0E00;
  constexpr std::uint32_t LOADS[] = {0x40100000, 0x3FFE8000, 0x3FFE8E00, 0x40104000};
  const int k = spec.segments;
  if (k < 1 || k > 16) misuse("1 to 16 segments");
  const std::size_t imageSize = spec.size / 16 * 16;
  const std::size_t headers = HEADER8266 + SEGMENT_HEADER * std::size_t(k) + 16;
  if (imageSize < headers + 4 * std::size_t(k)) misuse("size too small for the segments");
  const std::size_t dataTotal = imageSize - headers;
  std::vector<std::uint8_t> d(spec.size, 0);
  d[0] = 0xE9;
  d[1] = std::uint8_t(k);
  d[2] = 0;     // QIO
  d[3] = 0x40;  // 4MB (the ESP8266's own code), 40m
  put32(d, 4, 0x40100004);
  std::mt19937 rng(spec.seed);
  std::uint8_t checksum = 0xEF;
  std::size_t at = HEADER8266;
  const std::size_t first =
      k > 1 && dataTotal >= FIRST + 4 * std::size_t(k - 1) ? FIRST : dataTotal / std::size_t(k) / 4 * 4;
  const std::size_t share = k == 1 ? 0 : (dataTotal - first) / std::size_t(k - 1) / 4 * 4;
  for (int i = 0; i < k; ++i) {
    const std::size_t length = k == 1       ? dataTotal
                               : i == 0     ? first
                               : i == k - 1 ? dataTotal - first - share * std::size_t(k - 2)
                                            : share;
    put32(d, at, i < 4 ? LOADS[i] : 0x3FFF0000 + 0x1000 * std::uint32_t(i - 4));
    put32(d, at + 4, std::uint32_t(length));
    at += SEGMENT_HEADER;
    for (std::size_t j = 0; j < length; ++j) checksum ^= d[at + j] = std::uint8_t(rng());
    at += length;
  }
  at += 15;  // zero padding
  d[at] = checksum;
  return d;
}

}  // namespace

std::size_t MinImageSize(int segments) {
  return overhead(segments, true) + DESCRIPTION + 4 * std::size_t(segments) + 16;
}

std::vector<std::uint8_t> MakeFirmwareImage(const ImageSpec& spec) {
  if (spec.esp8266) return makeEsp8266Image(spec);
  const int k = spec.segments;
  if (k < 1 || k > 16) misuse("1 to 16 segments");
  if (spec.size < MinImageSize(k)) misuse("size too small for the segments");
  // The image fills the file to its last whole 16 bytes, so the checksum byte (the last of a 16-byte
  // block) lands 15 bytes of padding after the last segment; the rest of the file trails the image.
  const std::size_t imageSize = spec.size / 16 * 16;
  const std::size_t dataTotal = imageSize - overhead(k, spec.hashAppended);  // a multiple of 8

  std::vector<std::uint8_t> d(spec.size, 0);
  d[0] = 0xE9;
  d[1] = std::uint8_t(k);
  d[2] = 2;     // DIO
  d[3] = 0x20;  // 4MB, 40m
  put32(d, 4, spec.bootloader ? BOOTLOADER_ENTRY : ENTRY);
  d[8] = 0xEE;  // WP pin: none
  put16(d, 12, spec.chipId);
  put16(d, 17, 99);  // maximum full revision
  d[23] = spec.hashAppended ? 1 : 0;

  std::mt19937 rng(spec.seed);
  std::uint8_t checksum = 0xEF;
  std::size_t at = HEADER;
  const bool described = spec.description && !spec.bootloader;
  // The first segment holds the whole description however small the image; the others share the rest.
  const std::size_t even = dataTotal / std::size_t(k) / 4 * 4;
  const std::size_t first = k == 1 ? dataTotal : described ? std::max(even, DESCRIPTION) : even;
  const std::size_t share = k == 1 ? 0 : (dataTotal - first) / std::size_t(k - 1) / 4 * 4;
  for (int i = 0; i < k; ++i) {
    const std::size_t length = i == 0 ? first : i == k - 1 ? dataTotal - first - share * std::size_t(k - 2) : share;
    const std::uint32_t load = spec.bootloader ? BOOTLOADER_LOAD_ADDRESSES[i % 3] + 0x1000 * std::uint32_t(i / 3)
                               : i < 4         ? LOAD_ADDRESSES[i]
                                               : 0x40090000 + 0x1000 * std::uint32_t(i - 4);
    put32(d, at, load);
    put32(d, at + 4, std::uint32_t(length));
    at += SEGMENT_HEADER;
    if (spec.likeFirmware) {
      FillLikeFirmware(std::span(d).subspan(at, length), spec.seed * 17 + std::uint32_t(i));
    } else {
      for (std::size_t j = 0; j < length; ++j) d[at + j] = std::uint8_t(rng());
    }
    if (i == 0 && described) {
      put32(d, at, 0xABCD5432);
      put32(d, at + 4, 0);  // secure version
      put32(d, at + 8, 0);
      put32(d, at + 12, 0);
      putText(d, at + 16, spec.version, 32);
      putText(d, at + 48, spec.project, 32);
      putText(d, at + 80, spec.buildTime, 16);
      putText(d, at + 96, spec.buildDate, 16);
      putText(d, at + 112, spec.sdkVersion, 32);
      // then the program's SHA-256: left random
    }
    for (std::size_t j = 0; j < length; ++j) checksum ^= d[at + j];
    at += length;
  }
  at += 15;  // zero padding
  d[at] = checksum;
  ++at;
  if (spec.hashAppended) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, at, d.data());
    sha256_digest(&ctx, HASH, d.data() + at);
  }
  return d;
}

std::vector<std::uint8_t> MakeMergedImage(const ImageSpec& app, bool forZero) {
  constexpr std::size_t PARTITION_TABLE = 0x7000, APPLICATION = 0xF000;
  ImageSpec boot{.size = 0x6000, .segments = 3, .seed = app.seed + 1, .bootloader = true};
  std::vector<std::uint8_t> d(forZero ? 0x1000 : 0, 0xFF);
  const std::size_t base = d.size();
  const auto bootloader = MakeFirmwareImage(boot);
  d.insert(d.end(), bootloader.begin(), bootloader.end());
  d.resize(base + APPLICATION, 0xFF);
  // Two 32-byte entries (magic, type, subtype, offset, size, label, flags): the NVS data and the
  // factory application at 0x10000; 0xFF after them ends the table.
  const std::uint32_t offsets[] = {0x9000, 0x10000}, sizes[] = {0x6000, 0x100000};
  const char* labels[] = {"nvs", "factory"};
  std::size_t at = base + PARTITION_TABLE;
  for (int e = 0; e < 2; ++e, at += 32) {
    d[at] = 0xAA;
    d[at + 1] = 0x50;
    d[at + 2] = e == 0 ? 0x01 : 0x00;  // type: data, app
    d[at + 3] = e == 0 ? 0x02 : 0x00;  // subtype: nvs, factory
    put32(d, at + 4, offsets[e]);
    put32(d, at + 8, sizes[e]);
    putText(d, at + 12, labels[e], 16);
    put32(d, at + 28, 0);
  }
  const auto application = MakeFirmwareImage(app);
  d.insert(d.end(), application.begin(), application.end());
  return d;
}

bool WriteFirmwareImage(const std::string& path, const ImageSpec& spec) {
  const auto image = MakeFirmwareImage(spec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  out.close();
  return bool(out);
}

std::size_t SegmentDataOffset(const std::vector<std::uint8_t>& image, int index) {
  std::size_t at = HEADER;
  for (int i = 0; i < index; ++i) at += SEGMENT_HEADER + get32(image, at + 4);
  return at + SEGMENT_HEADER;
}

std::size_t ChecksumOffset(const std::vector<std::uint8_t>& image) {
  const int k = image[1];
  const std::size_t last = SegmentDataOffset(image, k - 1);
  return (last + get32(image, last - 4)) | 0xF;
}

}  // namespace quennick::test_support
