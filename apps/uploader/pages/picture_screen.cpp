#include "pages/picture_screen.h"

#include <cstddef>
#include <limits>
#include <utility>

#include "assets/decode.h"

namespace quennick::pages {

using namespace ui;

std::optional<Image> loadPicture(const assets::AssetSet& set, std::string_view name) {
  auto bytes = set.Read(name);
  if (!bytes) return std::nullopt;
  auto decoded = assets::Decode(*bytes);
  if (!decoded) return std::nullopt;
  return Image{.width = decoded->width, .height = decoded->height, .rgba = std::move(decoded->rgba)};
}

Dimensions layoutPictureScreen(Context& gtx, const std::optional<Image>& background, const Widget& front) {
  gtx.Constraints = Constraints::Exact(gtx.Constraints.Max);
  // Both layers are expanded to the window's size; no tint lies between them.
  return Stack(gtx, {
                        Expanded([&](Context& c) {
                          if (!background) return Dimensions{c.Constraints.Min};
                          return CoveringImage(c, *background);
                        }),
                        Expanded(front),
                    });
}

FlexChild spacerRow(float heightDp) {
  return Rigid([heightDp](Context& c) { return Spacer(c, 0, heightDp); });
}

FlexChild logoRow(const std::optional<Image>& logo) {
  return Rigid([&logo](Context& c) {
    if (!logo) return Dimensions{};
    return CenterH(c, [&](Context& k) { return FittedImage(k, *logo); });
  });
}

FlexChild centredText(LabelStyle style, std::string text) {
  return Rigid([style, text = std::move(text)](Context& c) {
    return CenterH(c, [&](Context& k) { return Label(k, style, text); });
  });
}

FlexChild fillerRow() {
  return Flexed(1, [](Context& c) { return Dimensions{c.Constraints.Min}; });
}

FlexChild buttonRow(Widget row) {
  return Rigid([row = std::move(row)](Context& c) {
    const Constraints cs = c.Constraints;
    const Constraints natural{cs.Min, {cs.Max.x, std::numeric_limits<int>::max() / 2}};
    const std::size_t start = c.Ops->Mark();
    const Dimensions d = LayoutWith(c, natural, [&](Context& k) { return Inset::Uniform(16).Layout(k, row); });
    const Size given = cs.Constrain(d.size);
    // Short of room, the row rises over the rows above it by what it lacks: its bottom stays at the
    // bottom of its place, which is then the window's bottom edge.
    c.Ops->Shift(start, {0, given.y - d.size.y});
    return Dimensions{given};
  });
}

}  // namespace quennick::pages
