// Every character of a path is drawn with the desktop's fonts from the first frame that shows it; the
// fonts grow once per new character, not per frame; text follows the scale. Needs the CJK face that
// scripts/setup installs.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "ui/editor.h"
#include "ui/headless.h"
#include "ui/label.h"
#include "ui/theme.h"

namespace {

using namespace quennick::ui;

std::vector<unsigned> Codepoints(const std::string& s) {
  std::vector<unsigned> out;
  for (const char* p = s.data(); p < s.data() + s.size();) {
    unsigned c = 0;
    p += ImTextCharFromUtf8(&c, p, s.data() + s.size());
    out.push_back(c);
  }
  return out;
}

// The characters of `text` the font of `px` pixels has no glyph for (it would draw "?").
std::vector<unsigned> Undrawable(Headless& h, float px, const std::string& text) {
  std::vector<unsigned> out;
  const ImFont* f = h.Driver().GetFonts().For(px);
  for (unsigned c : Codepoints(text)) {
    if (!f->FindGlyphNoFallback(ImWchar(c))) out.push_back(c);
  }
  return out;
}

struct Counted {
  Headless h;
  int rebuilds = 0;
  explicit Counted(float scale = 1) : h({800, 600}, scale) {
    h.Driver().OnAtlasChanged([this] { ++rebuilds; });
  }
};

TEST(Fonts, EveryCharacterOfAPathShowsFromItsFirstFrame) {
  const std::string paths[] = {
      "/home/李/固件/firmware.bin",        // Chinese, from a fallback face
      "/home/ユーザー/한국어/fw.bin",      // kana and Hangul
      "/tmp/Ελληνικά/ñandú-ÅØ/fw.bin",     // in the face from the start
      "/media/שלום/ملف/fw.bin",            // right to left: drawn, unshaped
      "/srv/↯⇄∑/fw.bin",                   // symbols outside the start ranges
  };
  for (const std::string& path : paths) {
    Counted c;
    c.h.Frame([&](Context& gtx) { Label(gtx, {}, path); });
    EXPECT_EQ(Undrawable(c.h, 16, path), std::vector<unsigned>()) << path;
    // The layout measured the text with the glyphs it is drawn with, not with replacement glyphs.
    const auto r = c.h.FindText(path);
    ASSERT_TRUE(r) << path;
    const ImFont* f = c.h.Driver().GetFonts().For(16);
    EXPECT_FLOAT_EQ(r->W(), f->CalcTextSizeA(16, 1e9f, 0, path.data(), path.data() + path.size()).x) << path;
  }
}

TEST(Fonts, GrowOncePerNewCharacter) {
  Counted c;
  std::string text = "/home/李/firmware.bin";
  auto layout = [&](Context& gtx) { Label(gtx, {}, text); };
  c.h.Frame(layout);
  EXPECT_EQ(c.rebuilds, 1);
  c.h.Frame(layout);
  c.h.Frame(layout);
  EXPECT_EQ(c.rebuilds, 1) << "the same characters again";
  text = "/home/李/固件/firmware.bin";
  c.h.Frame(layout);
  EXPECT_EQ(c.rebuilds, 2);
  EXPECT_EQ(Undrawable(c.h, 16, text), std::vector<unsigned>());
  EXPECT_EQ(Undrawable(c.h, 34, text), std::vector<unsigned>()) << "every text size grows";
  // A character no installed font has (unassigned) is drawn as a replacement, and is looked for once.
  text = "/home/\u0378/fw.bin";
  c.h.Frame(layout);
  c.h.Frame(layout);
  EXPECT_EQ(c.rebuilds, 2);
  EXPECT_TRUE(c.h.HasText(text));
}

TEST(Fonts, TypedAndPastedCharactersShowInTheFrameThatTakesThem) {
  Counted c;
  EditorState ed;
  auto layout = [&](Context& gtx) { Editor(gtx, ed); };
  c.h.Frame(layout);
  c.h.Click(10, 5);
  c.h.Frame(layout);
  c.h.Frame(layout);
  c.h.Type("固件é");
  c.h.Frame(layout);
  EXPECT_EQ(ed.text, "固件é");
  EXPECT_EQ(c.rebuilds, 1);
  EXPECT_EQ(Undrawable(c.h, 16, ed.text), std::vector<unsigned>());
}

TEST(Fonts, TextSizesFollowTheScale) {
  for (float scale : {1.0f, 1.5f, 2.0f}) {
    Headless h({800, 600}, scale);
    h.Frame([&](Context& gtx) { Label(gtx, {}, "body"); });
    const Op* text = nullptr;
    for (const Op& op : h.Ops()) {
      if (op.kind == OpKind::Text) text = &op;
    }
    ASSERT_TRUE(text);
    EXPECT_EQ(text->fontPx, 16 * scale);
    EXPECT_EQ(h.Driver().GetFonts().For(text->fontPx)->FontSize, 16 * scale);
    EXPECT_EQ(text->rect.H(), 16 * scale);
  }
}

}  // namespace
