#pragma once
// Pictures on screen, and the two ways of scaling them into a space: fitted inside, and covering.
#include <cstdint>
#include <vector>

#include "ui/context.h"

namespace quennick::ui {

// A decoded picture, RGBA with 8 bits per channel, and the window's texture made from it once.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  mutable unsigned texture = 0;  // 0 until the window uploads it
};

// What a frame's draw data names a picture by until the window renders it: the picture's address.
inline void* TextureIdOf(const Image& img) { return const_cast<Image*>(&img); }

// Scaled uniformly until it touches the constraints' maximum width or height, whichever comes
// first; drawn size rounded down to whole pixels; the box is exactly the drawn size.
Dimensions FittedImage(Context& gtx, const Image& img);

// Scaled uniformly until it covers the whole area the constraints allow (their maximum), top-left
// corner on the area's top-left corner; what lies beyond the right or bottom edge is cut off.
Dimensions CoveringImage(Context& gtx, const Image& img);

}  // namespace quennick::ui
