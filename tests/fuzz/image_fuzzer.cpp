// Fuzzes the firmware image judgement: whatever bytes a file holds, the verdict is the one a plain
// reading of the image format gives, and a file the receiver's bootloader would refuse is never
// called a firmware it will start.
//
// The input is the file itself.
//
// Properties:
// - the verdict (accepted, or the fault with its chip id and segment number) equals that of a plain
//   walk over the header, the segments, the checksum byte and the appended SHA-256, then the
//   segments' load addresses (an application maps flash; the bootloader and a merged image do not);
//   a refused file with an ESP8266's 8-byte header (entry and first segment in its RAM) is one;
// - an accepted image is described as it lies in the file: its segments, its size up to the checksum
//   byte (and the SHA-256), the bytes after it;
// - bytes added after an accepted image change nothing but the count of trailing bytes;
// - one byte changed in any segment's data of an accepted image makes it damaged;
// - the description of an accepted image prints without fault.
#include <nettle/sha2.h>

#include <algorithm>
#include <cstring>

#include "firmware/image_format.h"
#include "fuzz_support.h"

namespace quennick::fuzz {
namespace {

using firmware::ImageFault;

std::uint32_t le32(const std::uint8_t* d) {
  return std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 | std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 24;
}

struct Walk {
  bool accepted = false;
  ImageFault fault = ImageFault::NotAnImage;
  std::uint16_t chip = 0;
  int segment = 0;
  bool esp8266 = false;
  std::vector<std::pair<std::size_t, std::size_t>> segments;  // data offset, length
  std::vector<std::uint32_t> loads;
  std::size_t size = 0;
};

bool partitionTableAt(const std::uint8_t* d, std::size_t n, std::size_t at) {
  return n >= at + 2 && d[at] == 0xAA && d[at + 1] == 0x50;
}

// The format read plainly, one check after another in the file's order.
Walk asAnEsp32Image(const std::uint8_t* d, std::size_t n);

// An ESP8266's header: magic, 1 to 16 segments, the entry in its instruction RAM, and at byte 8 the
// first segment's load address in its data or instruction RAM.
bool esp8266Header(const std::uint8_t* d, std::size_t n) {
  if (n < 16 || d[0] != 0xE9 || d[1] == 0 || d[1] > 16) return false;
  const auto iram = [](std::uint32_t a) { return a >= 0x40100000 && a < 0x40110000; };
  const std::uint32_t load = le32(d + 8);
  return iram(le32(d + 4)) && (iram(load) || (load >= 0x3FFE8000 && load < 0x40000000));
}

Walk byTheFormat(const std::uint8_t* d, std::size_t n) {
  Walk w = asAnEsp32Image(d, n);
  if (!w.accepted && esp8266Header(d, n)) {
    w = Walk{};
    w.fault = ImageFault::WrongChip;
    w.esp8266 = true;
  }
  return w;
}

Walk asAnEsp32Image(const std::uint8_t* d, std::size_t n) {
  Walk w;
  // A merged image made for 0x0: 0x1000 bytes of 0xFF, the bootloader, its partition table.
  if (n > 0x1000 && d[0x1000] == 0xE9 && std::all_of(d, d + 0x1000, [](std::uint8_t b) { return b == 0xFF; }) &&
      partitionTableAt(d, n, 0x8000)) {
    w.fault = ImageFault::MergedImage;
    return w;
  }
  if (n < 24 || d[0] != 0xE9 || d[1] == 0 || d[1] > 16) return w;
  w.chip = static_cast<std::uint16_t>(d[12] | d[13] << 8);
  if (w.chip != 0) {
    w.fault = ImageFault::WrongChip;
    return w;
  }
  if (d[23] > 1) {
    w.fault = ImageFault::HeaderDamaged;
    return w;
  }
  w.fault = ImageFault::CutShort;
  std::size_t at = 24;
  std::uint8_t sum = 0xEF;
  for (int i = 1; i <= d[1]; ++i) {
    w.segment = i;
    if (n - at < 8) return w;
    const std::size_t len = le32(d + at + 4);
    at += 8;
    if (n - at < len) return w;
    for (std::size_t k = 0; k < len; ++k) sum ^= d[at + k];
    w.segments.push_back({at, len});
    w.loads.push_back(le32(d + at - 8));
    at += len;
  }
  w.segment = 0;
  while (at % 16 != 15) ++at;
  if (at >= n) return w;
  if (d[at] != sum) {
    w.fault = ImageFault::ChecksumMismatch;
    return w;
  }
  w.size = at + 1;
  if (d[23] == 1) {
    w.segment = -1;
    if (n - w.size < 32) return w;
    std::uint8_t digest[32];
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, w.size, d);
    sha256_digest(&ctx, 32, digest);
    if (std::memcmp(digest, d + w.size, 32) != 0) {
      w.segment = 0;
      w.fault = ImageFault::Sha256Mismatch;
      return w;
    }
    w.size += 32;
  }
  w.segment = 0;
  bool flash = false, bootloaderRam = true;
  for (std::uint32_t a : w.loads) {
    flash = flash || (a >= 0x3F400000 && a < 0x3F800000) || (a >= 0x400C2000 && a < 0x40C00000);
    bootloaderRam = bootloaderRam && ((a >= 0x3FFE0000 && a < 0x40000000) || (a >= 0x40070000 && a < 0x400A0000));
  }
  if (!flash) {
    w.fault = partitionTableAt(d, n, 0x7000) ? ImageFault::MergedImage
              : bootloaderRam                ? ImageFault::Bootloader
                                             : ImageFault::NotAnImage;
    return w;
  }
  w.accepted = true;
  return w;
}

std::string verdictText(const firmware::ImageVerdict& v) {
  if (v) return "accepted, " + std::to_string(v->imageSize) + " bytes";
  return v.error().Text() + esp32::textf(" (fault %d, chip %u, segment %d)", int(v.error().fault),
                                         unsigned(v.error().chipId), v.error().segment);
}

}  // namespace

int FuzzImage(const std::uint8_t* data, std::size_t size) {
  const Bytes file(data, data + size);
  const firmware::ImageVerdict got = firmware::JudgeFirmwareImage(file);
  const Walk want = byTheFormat(data, size);

  FUZZ_CHECK(bool(got) == want.accepted, verdictText(got));
  if (!got) {
    const firmware::ImageProblem& p = got.error();
    FUZZ_CHECK(p.fault == want.fault, verdictText(got) + esp32::textf(" but by the format fault %d", int(want.fault)));
    if (p.fault == ImageFault::WrongChip)
      FUZZ_CHECK(p.chipId == want.chip && p.esp8266 == want.esp8266, verdictText(got));
    if (p.fault == ImageFault::CutShort) FUZZ_CHECK(p.segment == want.segment, verdictText(got));
    FUZZ_CHECK(!p.Text().empty() && !p.Cause().empty(), verdictText(got));
    return 0;
  }

  const firmware::FirmwareImage& image = *got;
  FUZZ_CHECK(image.chipId == 0, verdictText(got));
  FUZZ_CHECK(image.imageSize == want.size && image.imageSize + image.trailingBytes == size, verdictText(got));
  FUZZ_CHECK(image.hashAppended == (data[23] == 1), verdictText(got));
  FUZZ_CHECK(image.segments.size() == want.segments.size(), verdictText(got));
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    FUZZ_CHECK(
        image.segments[i].offset == want.segments[i].first && image.segments[i].length == want.segments[i].second,
        esp32::textf("segment %zu", i + 1));
  }
  FUZZ_CHECK(!firmware::DescribeImage(image).empty(), verdictText(got));

  // Bytes after the image are not part of it.
  Bytes longer = file;
  longer.insert(longer.end(), {0xE9, 0x00, 0xFF});
  const firmware::ImageVerdict after = firmware::JudgeFirmwareImage(longer);
  FUZZ_CHECK(after && after->imageSize == image.imageSize && after->trailingBytes == image.trailingBytes + 3,
             verdictText(after));

  // A byte changed in a segment's data (the first segment that has any) is damage, never a firmware.
  for (const auto& [offset, length] : want.segments) {
    if (length == 0) continue;
    Bytes damaged = file;
    damaged[offset + length / 2] ^= 0x01;
    const firmware::ImageVerdict v = firmware::JudgeFirmwareImage(damaged);
    FUZZ_CHECK(!v && v.error().fault == ImageFault::ChecksumMismatch, verdictText(v));
    break;
  }
  return 0;
}

}  // namespace quennick::fuzz

#ifdef QUENNICK_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quennick::fuzz::FuzzImage(data, size);
}
#endif
