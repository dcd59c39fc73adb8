/*
 * Checks Decode on good PNG and JPEG bytes and on bytes it must refuse. The PNG is the embedded
 * logo and the JPEGs are encoded in memory, so no sample files are needed. Damaged inputs are cut
 * or spliced from these two, and the expected error depends on whether the leading signature is
 * still recognised.
 */
#include "assets/decode.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "assets/asset_set.h"

namespace quennick::assets {
namespace {

std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Returns empty bytes when the read fails, because ASSERT cannot be used in a function that
// returns a value and the result must not be dereferenced.
std::vector<std::uint8_t> EmbeddedLogo() {
  auto logo = FS.Read("logo.png");
  EXPECT_TRUE(logo.has_value());
  return logo ? Bytes(*logo) : std::vector<std::uint8_t>{};
}

// A small JPEG of one colour, written by stb_image_write.
std::vector<std::uint8_t> SolidJpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  std::vector<std::uint8_t> out;
  // The writer may call this several times with a piece of the file each time, so it appends to
  // the vector passed as context. It captures nothing, which lets it convert to the C function
  // pointer.
  auto append = [](void* context, void* data, int size) {
    auto* v = static_cast<std::vector<std::uint8_t>*>(context);
    auto* p = static_cast<std::uint8_t*>(data);
    v->insert(v->end(), p, p + size);
  };
  EXPECT_NE(stbi_write_jpg_to_func(append, &out, width, height, 3, rgb.data(), 95), 0);
  return out;
}

TEST(Decode, PngGivesRgbaPixelsOfItsSize) {
  auto image = Decode(EmbeddedLogo());
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  EXPECT_EQ(image->width, 817);
  EXPECT_EQ(image->height, 170);
  EXPECT_EQ(image->rgba.size(), 817u * 170u * 4u);
}

TEST(Decode, JpegIsRecognisedAndComesOutOpaque) {
  auto image = Decode(SolidJpeg(24, 10, 200, 40, 40));
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  EXPECT_EQ(image->width, 24);
  EXPECT_EQ(image->height, 10);
  ASSERT_EQ(image->rgba.size(), 24u * 10u * 4u);
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    // JPEG is lossy, so colours may stray by up to 12 from what was encoded. Alpha is compared
    // exactly: JPEG stores none, and the decoder has to fill in 255.
    EXPECT_NEAR(image->rgba[i], 200, 12);
    EXPECT_NEAR(image->rgba[i + 1], 40, 12);
    EXPECT_NEAR(image->rgba[i + 2], 40, 12);
    ASSERT_EQ(image->rgba[i + 3], 255);
  }
}

TEST(Decode, FormatComesFromTheBytesNotTheName) {
  // A PNG stored under a JPEG's name, and a JPEG under a PNG's: both decode as what they are.
  const auto png = EmbeddedLogo();
  const auto jpeg = SolidJpeg(8, 8, 0, 0, 255);
  // The set only views these vectors, so they must outlive it.
  const AssetSet set{{{"receiver.jpeg", png}, {"connection-diagram.png", jpeg}}};

  auto asJpeg = set.Read("receiver.jpeg");
  ASSERT_TRUE(asJpeg.has_value());
  auto decodedPng = Decode(*asJpeg);
  ASSERT_TRUE(decodedPng.has_value()) << decodedPng.error().Text();
  EXPECT_EQ(decodedPng->width, 817);

  auto asPng = set.Read("connection-diagram.png");
  ASSERT_TRUE(asPng.has_value());
  auto decodedJpeg = Decode(*asPng);
  ASSERT_TRUE(decodedJpeg.has_value()) << decodedJpeg.error().Text();
  EXPECT_EQ(decodedJpeg->width, 8);
}

TEST(Decode, DamagedOrUnknownBytesFail) {
  const auto png = EmbeddedLogo();
  const auto jpeg = SolidJpeg(16, 16, 10, 200, 10);
  std::vector<std::uint8_t> noise(4096);
  // A fixed seed makes the same noise on every run with the same C library.
  std::srand(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(std::rand());
  noise[0] = 0x00;  // whatever the seed gives, not a signature

  // The count must not exceed the vector's size. For the PNG, 8 keeps just the signature and 20
  // ends after the width: 8 bytes of signature, 8 of chunk length and type, 4 of width.
  auto prefix = [](const std::vector<std::uint8_t>& v, std::size_t n) {
    return std::vector<std::uint8_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // Takes the head by value, so the good image stays whole for the other rows.
  auto withTail = [](std::vector<std::uint8_t> head, std::size_t keep, const std::vector<std::uint8_t>& tail) {
    head.resize(keep);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "unknown image format"},
      {"random bytes", noise, "unknown image format"},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'p', 'n', 'g'}, "unknown image format"},
      {"PNG signature only", prefix(png, 8), "cannot decode image"},
      {"PNG cut in its header", prefix(png, 20), "cannot decode image"},
      {"PNG cut in its image data", prefix(png, png.size() / 2), "cannot decode image"},
      {"PNG signature then noise", withTail(png, 8, noise), "cannot decode image"},
      {"JPEG signature then noise", withTail(jpeg, 3, noise), "cannot decode image"},
      {"JPEG cut after its header", prefix(jpeg, 40), "cannot decode image"},
  };
  for (const auto& c : cases) {
    auto image = Decode(c.bytes);
    ASSERT_FALSE(image.has_value()) << c.name;
    // Own() compares the outermost words alone, leaving the decoder's reason free to vary; Text()
    // prints it on a failure.
    EXPECT_EQ(image.error().Own(), c.error) << c.name << ": " << image.error().Text();
  }
}

}  // namespace
}  // namespace quennick::assets
