#include "ui/image.h"

#include <algorithm>
#include <cmath>

namespace quennick::ui {

Dimensions FittedImage(Context& gtx, const Image& img) {
  if (img.width <= 0 || img.height <= 0) return {};
  const Size max = gtx.Constraints.Max;
  const double factor = std::min(double(max.x) / img.width, double(max.y) / img.height);
  const Size drawn{int(std::floor(img.width * factor)), int(std::floor(img.height * factor))};
  gtx.Ops->Add({.kind = OpKind::Image, .rect = {0, 0, float(drawn.x), float(drawn.y)}, .image = &img});
  return {drawn};
}

Dimensions CoveringImage(Context& gtx, const Image& img) {
  const Size area = gtx.Constraints.Max;
  if (img.width <= 0 || img.height <= 0) return {area};
  const double factor = std::max(double(area.x) / img.width, double(area.y) / img.height);
  const float w = float(img.width * factor), h = float(img.height * factor);
  // Only the part of the picture inside the area is drawn: the rest is cut off, which is the same as
  // drawing the whole of it clipped to the area.
  const float u = std::min(1.0f, float(area.x) / w), v = std::min(1.0f, float(area.y) / h);
  gtx.Ops->Add({.kind = OpKind::Image,
                .rect = {0, 0, std::min(w, float(area.x)), std::min(h, float(area.y))},
                .image = &img,
                .uv = {0, 0, u, v}});
  return {area};
}

}  // namespace quennick::ui
