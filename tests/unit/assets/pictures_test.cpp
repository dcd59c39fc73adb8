// The four embedded pictures: their PNG headers, and what the screens rely on in their pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <utility>

#include "assets/asset_set.h"
#include "assets/decode.h"

namespace quennick::assets {
namespace {

// ReadPngHeader fills this by position, so the order of the fields matters. The -1 defaults are
// values no header byte can give.
struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = -1;
  int colourType = -1;
  int interlace = -1;
};

// Each shifted byte is widened to unsigned first, since a high byte shifted by 24 as an int would
// reach the sign bit. The bytes 00 00 04 B0 give 0x4B0, which is 1200. The caller must make sure
// that four bytes follow the offset.
std::uint32_t BigEndian32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The signature and the IHDR chunk, which a PNG must begin with.
testing::AssertionResult ReadPngHeader(std::span<const std::uint8_t> b, PngHeader& out) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes cover the signature (8), the chunk's length and type (4 each), its 13 bytes of data
  // and its checksum (4). The size is tested first, as the comparison and the reads below do not
  // check bounds.
  if (b.size() < 33 || !std::equal(signature, signature + 8, b.begin())) {
    return testing::AssertionFailure() << "no PNG signature";
  }
  if (BigEndian32(b, 8) != 13 || std::string(b.begin() + 12, b.begin() + 16) != "IHDR") {
    return testing::AssertionFailure() << "first chunk is not a 13-byte IHDR";
  }
  // The chunk's data starts at 16: width, height, bit depth at 24, colour type at 25. Compression
  // and filter method at 26 and 27 are skipped.
  out = {BigEndian32(b, 16), BigEndian32(b, 20), b[24], b[25], b[28]};
  return testing::AssertionSuccess();
}

// On a failure this marks the test as failed but still returns a default image, so a caller that
// reads pixels at fixed places must check the size first.
DecodedImage DecodeEmbedded(const std::string& name) {
  auto bytes = FS.Read(name);
  EXPECT_TRUE(bytes.has_value()) << name;
  if (!bytes) return {};
  auto image = Decode(*bytes);
  EXPECT_TRUE(image.has_value()) << name << ": " << image.error().Text();
  return image ? std::move(*image) : DecodedImage{};
}

// Four bytes a pixel, alpha last: x 816, y 0 reads byte 3267. The point must lie inside the
// picture.
std::uint8_t Alpha(const DecodedImage& im, int x, int y) {
  return im.rgba[(static_cast<std::size_t>(y) * im.width + x) * 4 + 3];
}

struct Picture {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Picture's namespace; a
// failure then shows the file name instead of raw bytes.
void PrintTo(const Picture& p, std::ostream* os) { *os << p.name; }

class EmbeddedPicture : public testing::TestWithParam<Picture> {};

// The header is read directly because decoded pixels come out as RGBA even from a JPEG and would
// not show how the file stores them.
TEST_P(EmbeddedPicture, IsAnRgbaPngOfItsSize) {
  const Picture p = GetParam();
  auto bytes = FS.Read(p.name);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  PngHeader h;
  ASSERT_TRUE(ReadPngHeader(*bytes, h));
  EXPECT_EQ(h.width, p.width);
  EXPECT_EQ(h.height, p.height);
  EXPECT_EQ(h.bitDepth, 8);
  EXPECT_EQ(h.colourType, 6);  // red, green, blue and alpha
  EXPECT_EQ(h.interlace, 0);

  auto image = Decode(*bytes);
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  EXPECT_EQ(image->width, static_cast<int>(p.width));
  EXPECT_EQ(image->height, static_cast<int>(p.height));
}

INSTANTIATE_TEST_SUITE_P(Assets, EmbeddedPicture,
                         testing::Values(Picture{"background.png", 1200, 846},
                                         Picture{"connection-diagram.png", 1200, 700}, Picture{"icon.png", 256, 256},
                                         Picture{"logo.png", 817, 170}),
                         [](const testing::TestParamInfo<Picture>& p) {
                           // Test names may hold only letters, digits and underscores, so logo.png
                           // becomes logo_png.
                           std::string n = p.param.name;
                           std::replace_if(
                               n.begin(), n.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
                           return n;
                         });

// Brightness is the Rec. 601 luma. Black text must read on every part of the background: every pixel
// lies in 200..255, and half of them are under 208 (but not far under: the median is at least 204).
TEST(Background, IsOpaqueAndPaleWithItsMedianJustUnder208) {
  const DecodedImage im = DecodeEmbedded("background.png");
  ASSERT_EQ(im.rgba.size(), 1200u * 846u * 4u);
  std::size_t below208 = 0, below204 = 0, notOpaque = 0;
  double darkest = 255, lightest = 0;
  for (std::size_t i = 0; i < im.rgba.size(); i += 4) {
    // The weights add up to 1, so a grey pixel keeps its own value.
    const double y = 0.299 * im.rgba[i] + 0.587 * im.rgba[i + 1] + 0.114 * im.rgba[i + 2];
    darkest = std::min(darkest, y);
    lightest = std::max(lightest, y);
    below208 += y < 208;
    below204 += y < 204;
    notOpaque += im.rgba[i + 3] != 255;
  }
  const std::size_t pixels = im.rgba.size() / 4;
  EXPECT_EQ(notOpaque, 0u);
  EXPECT_GE(darkest, 200.0);
  EXPECT_LE(lightest, 255.0);
  // Doubling the count avoids rounding half the pixels. Of 1015200 pixels, at least 507600 must be
  // under 208, and the next check wants fewer than that under 204, which puts the median between
  // the two.
  EXPECT_GE(below208 * 2, pixels) << "fewer than half the pixels are darker than 208";
  EXPECT_LT(below204 * 2, pixels) << "the median is under 204: too dark";
}

TEST(TransparentPictures, CornersAreClearAndSomethingIsDrawn) {
  for (const char* name : {"logo.png", "connection-diagram.png", "icon.png"}) {
    const DecodedImage im = DecodeEmbedded(name);
    ASSERT_GT(im.width, 0) << name;
    for (auto [x, y] : {std::pair{0, 0}, {im.width - 1, 0}, {0, im.height - 1}, {im.width - 1, im.height - 1}}) {
      EXPECT_EQ(Alpha(im, x, y), 0) << name << " at " << x << "," << y;
    }
    std::size_t opaque = 0;
    for (std::size_t i = 3; i < im.rgba.size(); i += 4) opaque += im.rgba[i] == 255;
    // Only fully opaque pixels count. The icon has 65536 pixels, and a twentieth is 3276 after
    // rounding down, so it needs at least 3277.
    EXPECT_GT(opaque, im.rgba.size() / 4 / 20) << name << ": less than 5% of it is drawn";
  }
}

TEST(Logo, LettersAreOpaqueBlack) {
  const DecodedImage im = DecodeEmbedded("logo.png");
  std::size_t letters = 0;
  for (std::size_t i = 0; i < im.rgba.size(); i += 4) {
    // Partly transparent pixels, such as smoothed edges, are left out of the colour check.
    if (im.rgba[i + 3] != 255) continue;
    ++letters;
    // The OR is 0 only when all three channels are 0. ASSERT stops at the first wrong pixel
    // instead of reporting thousands.
    ASSERT_EQ(im.rgba[i] | im.rgba[i + 1] | im.rgba[i + 2], 0) << "pixel " << i / 4 << " is not black";
  }
  // Without this a logo with no opaque pixel would pass the loop; more than 27778 are needed.
  EXPECT_GT(letters, 817u * 170u / 5);
}

// The page fits the diagram by its whole canvas; the drawing itself keeps to about x 91-1195, y 19-622.
TEST(Diagram, DrawingKeepsToItsAreaWithTheHeadingInDarkSlate) {
  const DecodedImage im = DecodeEmbedded("connection-diagram.png");
  // The bounds start inside out, so the first drawn pixel sets all four. A blank picture leaves
  // left at its width and right at -1, and the checks below fail.
  int left = im.width, right = -1, top = im.height, bottom = -1;
  std::size_t slate = 0;
  for (int y = 0; y < im.height; ++y) {
    for (int x = 0; x < im.width; ++x) {
      const std::uint8_t* p = &im.rgba[(static_cast<std::size_t>(y) * im.width + x) * 4];
      // Even the faintest pixel widens the bounds, while the heading's count below takes only
      // opaque pixels of the exact colour in the top 100 rows.
      if (p[3] == 0) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
      if (y < 100 && p[3] == 255 && p[0] == 0x2C && p[1] == 0x3E && p[2] == 0x50) ++slate;
    }
  }
  EXPECT_NEAR(left, 91, 10);
  EXPECT_NEAR(right, 1195, 10);
  EXPECT_NEAR(top, 19, 10);
  EXPECT_NEAR(bottom, 622, 20);
  EXPECT_GT(slate, 2000u) << "the heading is not in #2C3E50";
}

}  // namespace
}  // namespace quennick::assets
