#pragma once
// Colours as 8-bit RGBA, and the two derivations of a button fill: the hover/focus fill and the
// disabled fill. Both use the luminance (0.2126 R + 0.7152 G + 0.0722 B) in 16-bit fixed point.
#include <cstdint>

namespace quennick::ui {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(Color, Color) = default;
};

constexpr Color Rgb(std::uint32_t rgb) {
  return {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb), 255};
}
constexpr Color Rgba(std::uint32_t rgba) {
  return {std::uint8_t(rgba >> 24), std::uint8_t(rgba >> 16), std::uint8_t(rgba >> 8), std::uint8_t(rgba)};
}

constexpr std::uint8_t Luminance(Color c) {
  return std::uint8_t((0x366Du * c.r + 0xB717u * c.g + 0x127Cu * c.b) >> 16);
}

// Each channel moved one eighth of the way towards white, or towards black for a light fill.
constexpr Color Hovered(Color c) {
  auto mix = [&](std::uint8_t v) -> std::uint8_t {
    if (Luminance(c) > 128) return std::uint8_t(v - v / 8);
    return std::uint8_t(v + (255 - v) / 8);
  };
  return {mix(c.r), mix(c.g), mix(c.b), c.a};
}

// Each channel 80/256 of itself plus 176/256 of the grey luminance; alpha times 160/255.
constexpr Color Disabled(Color c) {
  const unsigned lum = Luminance(c);
  auto mix = [&](std::uint8_t v) -> std::uint8_t { return std::uint8_t((80u * v + 176u * lum) / 256u); };
  return {mix(c.r), mix(c.g), mix(c.b), std::uint8_t(unsigned(c.a) * 160u / 255u)};
}

constexpr Color WithAlpha(Color c, std::uint8_t a) { return {c.r, c.g, c.b, a}; }
// Alpha multiplied by m/255.
constexpr Color MulAlpha(Color c, std::uint8_t m) { return {c.r, c.g, c.b, std::uint8_t(unsigned(c.a) * m / 255u)}; }

}  // namespace quennick::ui
