#pragma once
// The shared look of every screen, and the fonts that draw its text.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The desktop's default sans-serif face, rasterised at each text size the screens use. A character
// the face lacks is drawn with the font fontconfig offers for it: `Add` finds that font and rebuilds
// the atlas, once per new character.
class Fonts {
 public:
  Fonts();
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  // Loads the face into `atlas` for the given pixels per sp. Fails when no usable font file exists.
  bool Load(ImFontAtlas* atlas, float pxPerSp);
  // Rebuilds the atlas for another number of pixels per sp, with every character found so far.
  bool Rescale(ImFontAtlas* atlas, float pxPerSp);
  // The font that draws text of `px` pixels (the loaded size closest to it).
  ImFont* For(float px) const;
  const std::string& File() const { return file_; }

  // Appends to `out` the characters of the UTF-8 `text` that the atlas cannot draw yet and that no
  // font has been looked for. Cheap: a table look-up per character.
  void CollectMissing(std::string_view text, std::vector<unsigned>& out) const;
  // Looks up a font for each of `codepoints` and rebuilds the atlas with them. True when the atlas
  // changed; a character no installed font has is not looked for again.
  bool Add(ImFontAtlas* atlas, const std::vector<unsigned>& codepoints);

  struct Source;  // one font file in the atlas

 private:
  bool Build(ImFontAtlas* atlas);
  // Assigns each character to the first source that has it, looking new ones up; false when none got one.
  bool Assign(const std::vector<unsigned>& codepoints);

  std::vector<ImFont*> fonts_;
  std::vector<std::unique_ptr<Source>> sources_;  // the face first, then the fallbacks in order found
  std::unordered_set<unsigned> searched_;
  std::string file_;
  float pxPerSp_ = 1;
  bool asciiComplete_ = false;  // the face draws every printable ASCII character
};

// Whether the atlas can open face `index` of the font file `data`: an sfnt, or a collection that holds
// the face, whose tables all lie inside the file, with the tables the rasteriser cannot do without
// (cmap, head, hhea, hmtx, and glyf with loca or CFF), each long enough for what is looked up in it by
// index. A web font, a file cut short and a face of colour bitmaps without outlines fail it. Damage
// inside a glyph's own outline is not looked for: a face that passes is then built into an atlas of
// its own, and joins the atlas in use only when that build succeeds.
bool AtlasCanLoad(const std::vector<char>& data, int index);

// The file of the desktop's default sans-serif face, regular weight, as fontconfig chooses it.
std::string DefaultSansSerifFile();

}  // namespace quennick::ui
