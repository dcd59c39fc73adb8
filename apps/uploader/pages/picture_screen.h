#pragma once
// What the picture screens (splash and completion, and the instructions' diagram) are made of: the
// pictures from the asset set, the two layers, and the rows of their front column.
#include <optional>
#include <string>
#include <string_view>

#include "assets/asset_set.h"
#include "ui/context.h"
#include "ui/image.h"
#include "ui/label.h"
#include "ui/layout.h"

namespace quennick::pages {

// The picture of that name read from the set and decoded, or nothing when either step fails.
std::optional<ui::Image> loadPicture(const assets::AssetSet& set, std::string_view name);

// The two layers of a picture screen, each the size of the window: the background covering it from
// its top-left corner (or nothing, so the window's white shows), and the front column over it.
ui::Dimensions layoutPictureScreen(ui::Context& gtx, const std::optional<ui::Image>& background,
                                   const ui::Widget& front);

// Children of a picture screen's column.
ui::FlexChild spacerRow(float heightDp);
// The logo fitted inside the width and the height still free, centred across; no height without it.
ui::FlexChild logoRow(const std::optional<ui::Image>& logo);
// A label at its natural width, centred across the column.
ui::FlexChild centredText(ui::LabelStyle style, std::string text);
// The empty space between the texts and the buttons.
ui::FlexChild fillerRow();
// The buttons at the foot, within a 16 dp inset. They are drawn at their natural height even when a
// short window under a tall logo leaves less room: then the row keeps its shape and rises over the
// rows above, so the buttons stay whole and 16 dp above the window's bottom edge instead of being
// squashed or pushed out of the window; the height it takes stays within what is free.
ui::FlexChild buttonRow(ui::Widget row);

}  // namespace quennick::pages
