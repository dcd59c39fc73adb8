#include "ui/label.h"

#include <imgui.h>

#include <cmath>

#include "ui/theme.h"

namespace quennick::ui {

namespace {
ImFont* FontFor(const Context& gtx, float px) { return gtx.Fonts ? gtx.Fonts->For(px) : nullptr; }
}  // namespace

float TextWidth(const Context& gtx, float px, std::string_view text) {
  ImFont* f = FontFor(gtx, px);
  if (!f) return 0;
  return f->CalcTextSizeA(px, 1e9f, 0, text.data(), text.data() + text.size()).x;
}

float LineHeight(const Context& gtx, float px) {
  (void)gtx;
  return std::ceil(px);
}

std::vector<std::string> WrapText(const Context& gtx, float px, std::string_view text, float maxWidth) {
  std::vector<std::string> lines;
  ImFont* f = FontFor(gtx, px);
  const float scale = f ? px / f->FontSize : 1;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    std::string_view para = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const char* s = para.data();
    const char* end = para.data() + para.size();
    if (s == end || !f) lines.emplace_back(para);
    while (f && s < end) {
      const char* brk = f->CalcWordWrapPositionA(scale, s, end, std::max(1.0f, maxWidth));
      if (brk == s) brk = s + 1;  // always make progress, even when one glyph is wider than the line
      // Break positions fall on the start of a word; the spaces before it belong to no line.
      std::string_view line(s, std::size_t(brk - s));
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      lines.emplace_back(line);
      s = brk;
      while (s < end && (*s == ' ' || *s == '\t')) ++s;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

Dimensions Label(Context& gtx, const LabelStyle& style, std::string_view text) {
  const float px = gtx.Sp(style.sizeSp);
  const Constraints cs = gtx.Constraints;
  auto lines = WrapText(gtx, px, text, float(cs.Max.x));
  const float lh = LineHeight(gtx, px);
  float widest = 0;
  std::vector<float> widths;
  for (const auto& l : lines) {
    widths.push_back(TextWidth(gtx, px, l));
    widest = std::max(widest, widths.back());
  }
  const Size size = cs.Constrain({int(std::ceil(widest)), int(std::ceil(lh * float(lines.size())))});
  for (std::size_t i = 0; i < lines.size(); ++i) {
    float x = 0;
    if (style.align == TextAlign::Middle) x = std::floor((float(size.x) - widths[i]) / 2);
    if (style.align == TextAlign::End) x = float(size.x) - widths[i];
    const float y = lh * float(i);
    gtx.Ops->Add({.kind = OpKind::Text,
                  .rect = {x, y, x + widths[i], y + lh},
                  .color = style.color,
                  .text = lines[i],
                  .fontPx = px});
  }
  return {size};
}

}  // namespace quennick::ui
