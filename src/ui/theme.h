#pragma once
// The shared look of every screen, and the fonts that draw its text.
#include <string>
#include <vector>

#include "ui/color.h"

struct ImFont;
struct ImFontAtlas;

namespace quennick::ui {

struct Theme {
  float TextSize = 16;  // sp
  Color Fg = Rgb(0x000000);
  Color Bg = Rgb(0xFFFFFF);
  Color ContrastFg = Rgb(0xFFFFFF);
  Color ContrastBg = Rgb(0x3F51B5);
  float FingerSize = 38;  // dp: the shortest a scrollbar's thumb gets
};

// The text sizes the screens use, in sp.
inline const std::vector<float> TextSizesSp = {14, 16, 24, 34};

// The desktop's default sans-serif face, rasterised at each text size the screens use.
class Fonts {
 public:
  // Loads the face into `atlas` for the given pixels per sp. Fails when no usable font file exists.
  bool Load(ImFontAtlas* atlas, float pxPerSp);
  // The font that draws text of `px` pixels (the loaded size closest to it).
  ImFont* For(float px) const;
  const std::string& File() const { return file_; }

 private:
  std::vector<ImFont*> fonts_;
  std::string file_;
};

// The file of the desktop's default sans-serif face, regular weight, as fontconfig chooses it; a face
// that lacks one of the glyphs the program shows (✓ ✗ ▲ ▼) gets a fallback that has them.
std::string DefaultSansSerifFile();
std::string FallbackFileFor(const std::vector<unsigned>& codepoints);

}  // namespace quennick::ui
