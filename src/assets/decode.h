#pragma once
// Decoding a picture's bytes into pixels.
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace quennick::assets {

// Pixels row by row from the top-left, four bytes each: red, green, blue, alpha (not premultiplied).
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG or a JPEG, recognised by the signature its bytes begin with (never by a file name), into
// 8-bit RGBA; a picture without alpha comes out opaque. Anything else, or a damaged picture, fails.
core::Result<DecodedImage> Decode(std::span<const std::uint8_t> data);

}  // namespace quennick::assets
