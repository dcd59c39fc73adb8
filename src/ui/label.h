#pragma once
// Text labels: wrapped between words (inside a word only when it alone does not fit a line), each
// line aligned within the label's width.
#include <string>
#include <string_view>
#include <vector>

#include "ui/color.h"
#include "ui/context.h"

namespace quennick::ui {

enum class TextAlign { Start, Middle, End };

struct LabelStyle {
  float sizeSp = 16;
  Color color = Rgb(0x000000);
  TextAlign align = TextAlign::Start;
};

// Lays the text out at most as wide as the constraints allow; the label is as wide as its widest
// line (at least the minimum width) and as tall as its lines.
Dimensions Label(Context& gtx, const LabelStyle& style, std::string_view text);

// The lines the text breaks into at `maxWidth` pixels, with a font of `px` pixels. Line breaks in the
// text always break.
std::vector<std::string> WrapText(const Context& gtx, float px, std::string_view text, float maxWidth);
float TextWidth(const Context& gtx, float px, std::string_view text);
float LineHeight(const Context& gtx, float px);

}  // namespace quennick::ui
