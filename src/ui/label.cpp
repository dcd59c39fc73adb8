#include "ui/label.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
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

namespace {

// The advance of each character of `text`, in pixels.
struct Glyph {
  std::size_t begin, end;  // its bytes
  float advance;
  bool space;
};

std::vector<Glyph> Glyphs(ImFont* f, float scale, std::string_view text) {
  std::vector<Glyph> out;
  out.reserve(text.size());
  const char* s = text.data();
  const char* end = s + text.size();
  while (s < end) {
    unsigned int c = static_cast<unsigned char>(*s);
    int n = 1;
    if (c >= 0x80) n = std::max(1, ImTextCharFromUtf8(&c, s, end));
    const std::size_t at = std::size_t(s - text.data());
    out.push_back({at, at + std::size_t(n), f->GetCharAdvance(ImWchar(c)) * scale, c == ' ' || c == '\t'});
    s += n;
  }
  return out;
}

// One paragraph (no line break in it) broken into lines: between words, where the spaces between them
// belong to no line; inside a word only when the word alone is wider than a line, and then after as
// many characters as fit (at least one). Spaces before the first word stay on the first line.
void WrapParagraph(ImFont* f, float scale, std::string_view para, float maxWidth, std::vector<std::string>& lines) {
  // Most labels fit their line whole: measured without keeping each character's advance.
  std::string_view trimmed = para;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  float whole = 0;
  for (const char* s = trimmed.data(); s < trimmed.data() + trimmed.size();) {
    unsigned int c = static_cast<unsigned char>(*s);
    int n = 1;
    if (c >= 0x80) n = std::max(1, ImTextCharFromUtf8(&c, s, trimmed.data() + trimmed.size()));
    whole += f->GetCharAdvance(ImWchar(c)) * scale;
    s += n;
  }
  if (whole <= maxWidth) {
    lines.emplace_back(trimmed);
    return;
  }
  const std::vector<Glyph> g = Glyphs(f, scale, para);
  const std::size_t n = g.size();
  std::size_t lineStart = 0, lineEnd = 0;  // glyphs of the line being filled
  float lineWidth = 0;
  bool lineHasWord = false;
  auto emit = [&] { lines.emplace_back(para.substr(g[lineStart].begin, g[lineEnd - 1].end - g[lineStart].begin)); };

  std::size_t i = 0;
  while (i < n) {
    // The spaces before the next word, then the word.
    std::size_t wordStart = i;
    float spaceWidth = 0;
    while (wordStart < n && g[wordStart].space) spaceWidth += g[wordStart++].advance;
    if (wordStart == n) break;  // spaces at the end belong to no line
    std::size_t wordEnd = wordStart;
    float wordWidth = 0;
    while (wordEnd < n && !g[wordEnd].space) wordWidth += g[wordEnd++].advance;
    i = wordEnd;

    if (lineHasWord) {
      if (lineWidth + spaceWidth + wordWidth <= maxWidth) {
        lineWidth += spaceWidth + wordWidth;
        lineEnd = wordEnd;
        continue;
      }
      emit();
      lineStart = wordStart;
      lineWidth = 0;
    } else {
      lineWidth = spaceWidth;  // the paragraph's leading spaces
    }
    // The word begins the line; where it alone is too wide, lines end inside it.
    for (std::size_t k = wordStart; k < wordEnd; ++k) {
      if (k > wordStart && k > lineStart && lineWidth + g[k].advance > maxWidth) {
        lineEnd = k;
        emit();
        lineStart = k;
        lineWidth = 0;
      }
      lineWidth += g[k].advance;
    }
    lineEnd = wordEnd;
    lineHasWord = true;
  }
  if (lineHasWord)
    emit();
  else
    lines.emplace_back();
}

}  // namespace

std::vector<std::string> WrapText(const Context& gtx, float px, std::string_view text, float maxWidth) {
  std::vector<std::string> lines;
  ImFont* f = FontFor(gtx, px);
  const float scale = f ? px / f->FontSize : 1;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view para = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!f)
      lines.emplace_back(para);
    else
      WrapParagraph(f, scale, para, std::max(1.0f, maxWidth), lines);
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
