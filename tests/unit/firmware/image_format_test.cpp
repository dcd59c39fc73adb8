// The image judgement as a table: what the receiver's bootloader would start, and the first reason
// it would refuse the rest.
#include "firmware/image_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "firmware_image.h"

namespace quennick::firmware {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::ChecksumOffset;
using test_support::ImageSpec;
using test_support::MakeFirmwareImage;
using test_support::SegmentDataOffset;

// 64 KiB is an exact multiple of 16 (16 * 4,096), so a case that wants an uneven end has to add to
// it, as the one with SmallImage + 7 does.
constexpr std::size_t SmallImage = 64 * 1024;

// Builds the image through the shared generator, but at 64 KiB when the spec leaves the size
// alone, so the many table rows stay quick. A spec that explicitly asks for the generator's
// default size is shrunk too, because the two cannot be told apart here; call MakeFirmwareImage
// directly when that size matters.
Bytes image(ImageSpec spec = {}) {
  if (spec.size == ImageSpec{}.size) spec.size = SmallImage;
  return MakeFirmwareImage(spec);
}

// Overwrites four bytes with v, lowest byte first, the order in which the image stores its
// numbers: 0x40100004 at 4 becomes 04 00 10 40 in bytes 4 to 7. Nothing checks the range, so at +
// 4 must not exceed d.size(). Checksum and SHA-256 are left as they were.
void put32(Bytes& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = std::uint8_t(v >> (8 * i));
}

// One row of the table. The bytes come from a function, so an image is built when its own test
// runs and not while the table is initialised. The name also becomes part of the test's name, so
// two rows must still differ once punctuation is replaced by underscores.
struct Case {
  const char* name;
  std::function<Bytes()> make;
  const char* verdict;  // nullptr: the receiver starts it
};

// Many broken rows have more than one fault, and the expected text then fixes which is reported
// first: a foreign chip before a cut end, a bad checksum before a bad SHA-256. Reordering the
// checks in JudgeFirmwareImage therefore fails rows here even if every image is still refused.
const Case ImageCases[] = {
    {"a good image", [] { return image(); }, nullptr},
    {"hash_appended 0 with a good checksum", [] { return image({.hashAppended = false}); }, nullptr},
    {"bytes after the SHA-256",
     [] {
       Bytes d = image();
       d.insert(d.end(), 4096, 0x5A);  // a signature block, say
       return d;
     },
     nullptr},
    {"a size that is no multiple of 16", [] { return image({.size = SmallImage + 7}); }, nullptr},
    {"one segment", [] { return image({.segments = 1}); }, nullptr},
    {"sixteen segments", [] { return image({.segments = 16}); }, nullptr},
    {"no application description", [] { return image({.description = false}); }, nullptr},

    {"random bytes",
     [] {
       Bytes d(SmallImage);
       // The fixed seed gives the same bytes on every run, so a failure can be repeated.
       std::mt19937 rng(3);
       for (auto& b : d) b = std::uint8_t(rng());
       // Keeps the first byte from being 0xE9, the magic, by chance; the row is about bytes that
       // do not even begin like an image.
       d[0] = 0x42;
       return d;
     },
     "✗ Not a firmware image for the receiver"},
    {"an empty file", [] { return Bytes{}; }, "✗ Not a firmware image for the receiver"},
    {"the magic alone",
     [] {
       // The right magic and a segment count of 4, but less than a header: this counts as no
       // image, not as one cut short.
       return Bytes{0xE9, 4};
     },
     "✗ Not a firmware image for the receiver"},
    {"no segment",
     [] {
       Bytes d = image();
       // Byte 1 is the segment count. The appended SHA-256 no longer matches either, so the
       // expected text also shows that the count is judged before the digest.
       d[1] = 0;
       return d;
     },
     "✗ Not a firmware image for the receiver"},
    {"17 segments",
     [] {
       Bytes d = image({.segments = 16});
       // Sixteen is the highest count taken, as a good row above shows, so 17 is the first one
       // refused. Only the count changes; no seventeenth segment is added.
       d[1] = 17;
       return d;
     },
     "✗ Not a firmware image for the receiver"},

    {"an image that loads nothing from flash, not into the bootloader's RAM either",
     [] {
       Bytes d = image({.hashAppended = false});
       // A segment's data follows an 8-byte header, load address first and length second, so data
       // offset - 8 is the address. The four segments get 0x3FFB0000, 0x3FFB4000, 0x3FFB8000 and
       // 0x3FFBC000. The image is built without a SHA-256, which these edits would otherwise
       // break.
       for (int i = 0; i < 4; ++i) put32(d, SegmentDataOffset(d, i) - 8, 0x3FFB0000 + 0x4000 * i);
       return d;
     },
     "✗ Not a firmware image for the receiver"},

    // The other files of a build folder, whole and sound, which the receiver would not start.
    {"the bootloader (bootloader.bin)", [] { return image({.bootloader = true}); },
     "✗ This is the bootloader (bootloader.bin), not the receiver's firmware"},
    {"a small bootloader without a SHA-256",
     [] { return image({.size = 4096, .hashAppended = false, .bootloader = true}); },
     "✗ This is the bootloader (bootloader.bin), not the receiver's firmware"},
    {"a merged image made for 0x1000", [] { return test_support::MakeMergedImage({.size = SmallImage}); },
     "✗ This is a merged image (bootloader, partition table and firmware): choose the firmware's own .bin"},
    {"a merged image made for 0x0", [] { return test_support::MakeMergedImage({.size = SmallImage}, true); },
     "✗ This is a merged image (bootloader, partition table and firmware): choose the firmware's own .bin"},
    {"the application without the partition table after 0x1000 of 0xFF",
     [] {
       // The padding of a merged image, but with an application where the bootloader would be. A
       // sound image at 0x1000 is not enough to be called merged.
       Bytes d(0x1000, 0xFF);
       const Bytes app = image();
       d.insert(d.end(), app.begin(), app.end());
       return d;
     },
     "✗ Not a firmware image for the receiver"},

    {"an application for an ESP32-S3", [] { return image({.chipId = 9}); },
     "✗ Firmware is for an ESP32-S3, not the receiver's ESP32"},
    {"an application for an ESP32-C3", [] { return image({.chipId = 5}); },
     "✗ Firmware is for an ESP32-C3, not the receiver's ESP32"},
    {"a chip id no chip has", [] { return image({.chipId = 7}); },
     "✗ Firmware is for chip id 7, not the receiver's ESP32"},
    // An ESP8266's 8-byte header: bytes 12-13 are its first segment's length (3,584 here), or 0 for
    // a length of 64 KB, never a chip id.
    {"an ESP8266's image", [] { return image({.esp8266 = true}); },
     "✗ Firmware is for an ESP8266, not the receiver's ESP32"},
    {"an ESP8266's image whose bytes 12-13 are 0",
     [] { return image({.size = 8 + 8 + 0x10000 + 16, .segments = 1, .esp8266 = true}); },
     "✗ Firmware is for an ESP8266, not the receiver's ESP32"},
    {"an ESP8266's image cut short",
     [] {
       Bytes d = image({.esp8266 = true});
       // Half the image is gone, yet the chip is what gets reported: a complete download of this
       // file would not help.
       d.resize(d.size() / 2);
       return d;
     },
     "✗ Firmware is for an ESP8266, not the receiver's ESP32"},
    // The entry alone names no ESP8266: an ESP32 image has its extended header where the ESP8266's
    // first segment would begin.
    {"an ESP32-S3's image with its entry where an ESP8266's lies",
     [] {
       Bytes d = image({.chipId = 9});
       // Bytes 4 to 7 hold the entry address. The chip id of 9 stays in place and has to decide
       // the verdict.
       put32(d, 4, 0x40100004);
       return d;
     },
     "✗ Firmware is for an ESP32-S3, not the receiver's ESP32"},

    {"hash_appended 2",
     [] {
       Bytes d = image();
       // Byte 23 is hash_appended, and only 0 and 1 are valid. Reading any other value as "yes"
       // would let this image through, since its SHA-256 is really there.
       d[23] = 2;
       return d;
     },
     "✗ Firmware image is damaged (header is not valid)"},
    {"hash_appended 0xFF on an image with no SHA-256",
     [] {
       Bytes d = image({.hashAppended = false});
       d[23] = 0xFF;
       return d;
     },
     "✗ Firmware image is damaged (header is not valid)"},

    {"a 1.6 MB image whose download stopped at 1.0 MB",
     [] {
       Bytes d = MakeFirmwareImage({.size = 1600 * 1024});
       // From 1,638,400 bytes to 1,024,000. Segments 1 and 2 still fit, and the third is the first
       // to run past the end; verdicts count segments from 1, SegmentDataOffset from 0.
       d.resize(1000 * 1024);
       return d;
     },
     "✗ Firmware image is cut short (segment 3 ends after the file)"},
    {"a header with nothing after it",
     [] {
       Bytes d = image();
       d.resize(IMAGE_HEADER_SIZE);
       return d;
     },
     "✗ Firmware image is cut short (segment 1 ends after the file)"},
    {"a segment length of 0xFFFFFFFF",
     [] {
       Bytes d = image();
       // Data offset - 4 is the length field. In 32-bit arithmetic, offset + 0xFFFFFFFF wraps
       // round to offset - 1, which would seem to lie inside the file, so this row guards the
       // end-of-segment comparison against overflow.
       put32(d, SegmentDataOffset(d, 1) - 4, 0xFFFFFFFF);
       return d;
     },
     "✗ Firmware image is cut short (segment 2 ends after the file)"},
    {"a segment's header cut in half",
     [] {
       Bytes d = image();
       // Leaves the third segment's load address and drops its length, so the judgement must see
       // that the whole segment header is there before reading it.
       d.resize(SegmentDataOffset(d, 2) - 4);
       return d;
     },
     "✗ Firmware image is cut short (segment 3 ends after the file)"},
    {"the checksum missing",
     [] {
       Bytes d = image();
       // The checksum byte and the SHA-256 behind it are both gone; the first missing part is
       // named.
       d.resize(ChecksumOffset(d));
       return d;
     },
     "✗ Firmware image is cut short (checksum ends after the file)"},
    {"the SHA-256 cut",
     [] {
       Bytes d = image();
       // One checksum byte and 31 of the 32 SHA-256 bytes remain.
       d.resize(ChecksumOffset(d) + 1 + 31);
       return d;
     },
     "✗ Firmware image is cut short (SHA-256 ends after the file)"},

    {"one bit flipped in a segment",
     [] {
       Bytes d = image();
       d[SegmentDataOffset(d, 2) + 1000] ^= 0x10;
       return d;
     },
     "✗ Firmware image is damaged (checksum does not match)"},
    {"one bit flipped, no SHA-256 appended",
     [] {
       Bytes d = image({.hashAppended = false});
       d[SegmentDataOffset(d, 0) + 500] ^= 0x01;
       return d;
     },
     "✗ Firmware image is damaged (checksum does not match)"},
    {"the checksum byte itself changed",
     [] {
       Bytes d = image();
       d[ChecksumOffset(d)] ^= 0x80;
       return d;
     },
     "✗ Firmware image is damaged (checksum does not match)"},
    {"two flips in the same bit, which the checksum cannot see",
     [] {
       Bytes d = image();
       // The checksum is an XOR over the segments' data, so flipping 0x04 in two bytes cancels out
       // (c ^ 0x04 ^ 0x04 = c), even across segments. Only the SHA-256 notices.
       d[SegmentDataOffset(d, 1) + 10] ^= 0x04;
       d[SegmentDataOffset(d, 3) + 20] ^= 0x04;
       return d;
     },
     "✗ Firmware image is damaged (SHA-256 does not match)"},
    {"a flipped bit in the header's flash settings",
     [] {
       Bytes d = image();
       // The checksum covers segment data and not the header, so this byte is protected by the
       // SHA-256 alone.
       d[3] ^= 0x01;
       return d;
     },
     "✗ Firmware image is damaged (SHA-256 does not match)"},
    {"a flipped bit in the SHA-256",
     [] {
       Bytes d = image();
       // The SHA-256 starts one byte after the checksum, so + 5 is its fifth byte.
       d[ChecksumOffset(d) + 5] ^= 0x01;
       return d;
     },
     "✗ Firmware image is damaged (SHA-256 does not match)"},
};

// The table's tests run as the suite Cases/Judgement, apart from the plain TEST(Judgement, ...)
// ones below, which do not use this fixture.
class Judgement : public ::testing::TestWithParam<Case> {};

TEST_P(Judgement, AsTheBootloaderWould) {
  const Case& c = GetParam();
  const Bytes data = c.make();
  const ImageVerdict v = JudgeFirmwareImage(data);
  if (c.verdict == nullptr) {
    EXPECT_TRUE(v.has_value()) << v.error().Text();
  } else {
    // Has to be an ASSERT: the next line reads error(), which exists only when there is no value.
    ASSERT_FALSE(v.has_value()) << "taken: " << (v ? v->Name() : "");
    EXPECT_EQ(v.error().Text(), c.verdict);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Judgement, ::testing::ValuesIn(ImageCases), [](const auto& param) {
  std::string n;
  // GoogleTest takes only letters, digits and underscores in these names, so "17 segments" becomes
  // "17_segments". The cast matters because isalnum is undefined for a negative char.
  for (const char* p = param.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

TEST(Judgement, DescribesWhatTheReceiverWouldStart) {
  // 1,000,000 is a multiple of 16, where the image with its SHA-256 ends; the 9 bytes left over
  // must be reported as trailing and not as part of the image.
  Bytes d = MakeFirmwareImage({.size = 1000000 + 9, .project = "quennick-receiver", .version = "2.4.1"});
  const auto v = JudgeFirmwareImage(d);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->chipId, 0);
  EXPECT_EQ(v->segments.size(), 4u);
  EXPECT_EQ(v->segments[0].loadAddress, 0x3F400020u);
  EXPECT_EQ(v->FlashModeName(), "DIO");
  EXPECT_EQ(v->FlashSizeName(), "4MB");
  EXPECT_EQ(v->FlashFreqName(), "40m");
  EXPECT_EQ(v->entry, 0x400805F0u);
  EXPECT_TRUE(v->hashAppended);
  EXPECT_EQ(v->imageSize, 1000000u);
  EXPECT_EQ(v->trailingBytes, 9u);
  EXPECT_EQ(v->project, "quennick-receiver");
  EXPECT_EQ(v->version, "2.4.1");
  EXPECT_EQ(v->buildDate, "Dec 15 2026");
  EXPECT_EQ(v->buildTime, "14:00:00");
  EXPECT_EQ(v->sdkVersion, "v5.1.2");
  EXPECT_EQ(v->Name(), "quennick-receiver 2.4.1");

  const std::string text = DescribeImage(*v);
  // Each piece is searched for by itself, so the order of the lines is not checked. The closing
  // newline pins the whole value: "chip: ESP32\n" would not match an ESP32-S3.
  for (const char* line : {"chip: ESP32\n", "project: quennick-receiver\n", "version: 2.4.1\n",
                           "build date: Dec 15 2026\n", "build time: 14:00:00\n", "sdk version: v5.1.2\n",
                           "entry: 0x400805f0\n", "flash mode: DIO\n", "flash size: 4MB\n", "flash frequency: 40m\n",
                           "sha-256: appended, matches\n", "segments: 4\n", "segment 1: load 0x3f400020"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
}

// The smallest image the generator makes still carries the whole description, with one segment or
// sixteen.
TEST(Judgement, SmallImagesKeepTheirDescription) {
  // 1 and 16 are the ends of the accepted range of segment counts; 4 is the generator's usual
  // number.
  for (int segments : {1, 4, 16}) {
    const auto v =
        JudgeFirmwareImage(MakeFirmwareImage({.size = test_support::MinImageSize(segments), .segments = segments}));
    ASSERT_TRUE(v.has_value()) << segments << ": " << v.error().Text();
    EXPECT_EQ(v->Name(), "quennick-receiver 1.0.0") << segments;
  }
}

// Builds that keep the description's project and version empty (Tasmota, WLED, MicroPython) read
// "(unnamed)" wherever the application is named, --info's project line among them.
TEST(Judgement, AnApplicationWithoutANameReadsUnnamed) {
  const auto v = JudgeFirmwareImage(image({.project = "", .version = ""}));
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE(v->hasDescription);
  EXPECT_EQ(v->Name(), "(unnamed)");
  const std::string text = DescribeImage(*v);
  // The leading newline makes the match start at a line of its own, and the single string also
  // checks that the version follows the project directly. An empty version prints as "-".
  EXPECT_TRUE(text.contains("\nproject: (unnamed)\nversion: -\n")) << text;
  EXPECT_EQ(ApplicationName("", "2.0"), "(unnamed) 2.0");
  EXPECT_EQ(ApplicationName("quennick-receiver", ""), "quennick-receiver");
  EXPECT_EQ(ApplicationName("quennick-receiver", "2.4.1"), "quennick-receiver 2.4.1");
}

// The line that tells a technician's files apart: the name and the build to its minute, whatever the
// build left empty.
TEST(Judgement, TheHeadlineNamesTheBuildToTheMinute) {
  struct Named {
    ImageSpec spec;
    const char* headline;
  };
  // Fields a spec leaves out keep the generator's defaults: version 1.0.0, Dec 15 2026, 14:00:00.
  // A time like 10:42:07 loses its seconds, while "late" is not of that form and is shown whole.
  // With date and time both empty, the "built" part disappears together with its separator.
  const Named cases[] = {
      {{.version = "2.4.1", .buildTime = "10:42:07"}, "quennick-receiver 2.4.1 · built Dec 15 2026 10:42"},
      {{.project = "", .version = ""}, "(unnamed) · built Dec 15 2026 14:00"},
      {{.buildTime = "late"}, "quennick-receiver 1.0.0 · built Dec 15 2026 late"},
      {{.buildDate = ""}, "quennick-receiver 1.0.0 · built 14:00"},
      {{.buildDate = "", .buildTime = ""}, "quennick-receiver 1.0.0"},
      {{.description = false}, "no application description"},
  };
  for (const auto& c : cases) {
    const auto v = JudgeFirmwareImage(image(c.spec));
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->Headline(), c.headline);
  }
}

TEST(Judgement, DescriptionTextIsPrintableAndStopsAtItsField) {
  // A 32-byte project name with no NUL, control and non-ASCII bytes in the version: shown, never
  // read past its field, nothing unprintable passed on.
  Bytes d = image({.project = std::string(32, 'p'), .version = "1.0\x1b[2J\xc3\xa9", .hashAppended = false});
  const auto v = JudgeFirmwareImage(d);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->project, std::string(32, 'p'));
  // One question mark per byte replaced: the escape byte gives one and the two-byte UTF-8 letter
  // gives two. "[2J" is printable and stays.
  EXPECT_EQ(v->version, "1.0?[2J??");
}

// Every prefix of an image short of its end is refused as cut short (or, shorter than a header, as
// no image), and the judgement reads nothing beyond the bytes it is given (each prefix is a buffer of
// exactly its length, so the sanitizer build sees any read past it).
TEST(Judgement, EveryPrefixIsRefusedWithoutReadingPastIt) {
  // Bytes after the image would break the loop below, since a prefix that lost only those would
  // still be a good image.
  const Bytes full = MakeFirmwareImage({.size = 320, .segments = 4});  // no byte after the image
  ASSERT_TRUE(JudgeFirmwareImage(full).has_value());
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + std::ptrdiff_t(n));
    const auto v = JudgeFirmwareImage(prefix);
    ASSERT_FALSE(v.has_value()) << n;
    // The kind of fault changes exactly at the header's size: one byte less is no image, while a
    // bare header is an image cut short. With 320 bytes the SHA-256 fills the last 32, so prefixes
    // of 288 to 319 bytes have their checksum and still must be refused.
    ASSERT_EQ(v.error().fault, n < IMAGE_HEADER_SIZE ? ImageFault::NotAnImage : ImageFault::CutShort) << n;
  }
}

TEST(Judgement, CauseIsTheVerdictWithoutItsMark) {
  const auto v = JudgeFirmwareImage(image({.chipId = 9}));
  ASSERT_FALSE(v.has_value());
  // Besides the mark, the capital goes too, so that the cause can follow other words in a
  // sentence.
  EXPECT_EQ(v.error().Cause(), "firmware is for an ESP32-S3, not the receiver's ESP32");
}

}  // namespace
}  // namespace quennick::firmware
