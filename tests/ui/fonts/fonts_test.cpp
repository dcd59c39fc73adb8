// Every character of a path is drawn with the desktop's fonts from the first frame that shows it; the
// fonts grow once per new character, not per frame; text follows the scale. Needs the CJK face that
// scripts/setup installs.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A character beyond U+FFFF (the folder emoji) survives an edit elsewhere in the path byte for byte,
// and so does a private-use character beside it; the field draws a stand-in, never U+FFFD in the text.
TEST(Fonts, CharactersBeyondU10000SurviveEveryEdit) {
  Counted c;
  EditorState ed;
  const std::string path = "/home/a/\U0001F4C1 Firmware/\uE001/fw.bin";
  ed.SetText(path);
  auto layout = [&](Context& gtx) { Editor(gtx, ed); };
  c.h.Frame(layout);
  c.h.Click(2, 5);  // the caret at the start
  c.h.Frame(layout);
  c.h.Frame(layout);
  c.h.Type("x");
  c.h.Frame(layout);
  c.h.Frame(layout);
  EXPECT_EQ(ed.text, "x" + path);
  EXPECT_FALSE(ed.text.contains("\uFFFD"));
  EXPECT_FALSE(ed.TakeEvents().empty());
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

namespace quennick::ui {
namespace {

std::vector<char> Bytes(std::initializer_list<int> b, std::size_t padTo = 0) {
  std::vector<char> d;
  for (int v : b) d.push_back(char(v));
  if (d.size() < padTo) d.resize(padTo, 0);
  return d;
}

TEST(Fonts, OnlySfntDataWithItsFaceReachesTheAtlas) {
  // An sfnt header with one table: signature, numTables 1, then room for the directory.
  const auto sfnt = [](int a, int b, int c, int d) { return Bytes({a, b, c, d, 0, 1}, 12 + 16); };
  // A collection of two faces, both at offset 20 (an sfnt with one table there).
  auto ttc = Bytes({'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 20, 0, 0, 0, 20, 0, 1, 0, 0, 0, 1}, 20 + 12 + 16);
  struct Case {
    const char* what;
    std::vector<char> data;
    int index;
    bool loads;
  };
  const Case cases[] = {
      {"TrueType", sfnt(0, 1, 0, 0), 0, true},
      {"OpenType with CFF", sfnt('O', 'T', 'T', 'O'), 0, true},
      {"old Apple TrueType", sfnt('t', 'r', 'u', 'e'), 0, true},
      {"a face beyond a single font", sfnt(0, 1, 0, 0), 1, false},
      {"WOFF", sfnt('w', 'O', 'F', 'F'), 0, false},
      {"WOFF2", sfnt('w', 'O', 'F', '2'), 0, false},
      {"a table directory cut short", Bytes({0, 1, 0, 0, 0, 9}, 12 + 16), 0, false},
      {"empty", {}, 0, false},
      {"collection, first face", ttc, 0, true},
      {"collection, second face", ttc, 1, true},
      {"collection, no third face", ttc, 2, false},
      {"collection cut before its offsets", std::vector<char>(ttc.begin(), ttc.begin() + 14), 0, false},
      {"collection pointing past its end", Bytes({'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 9, 0}), 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AtlasCanLoad(c.data, c.index), c.loads) << c.what;
}

// fontconfig offers a WOFF2 web font (as TrueType) for the characters only it has, and even as the
// best sans-serif face (its style is "Regular"): the default face is the next one in fontconfig's
// order, the text is drawn, those characters as replacement glyphs, and nothing aborts. The web font is made from the CJK face
// that scripts/setup installs, and fontconfig here knows only it and the default face.
TEST(Fonts, AWebFontOfferedForACharacterNeverReachesTheAtlas) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quennick-webfont-" + std::to_string(::getpid()));
  fs::create_directories(dir / "fonts");
  const std::string make = "/usr/bin/python3 -c \"from fontTools.ttLib import TTCollection; "
                           "TTCollection('/usr/share/fonts/truetype/wqy/wqy-microhei.ttc').fonts[0].save('" +
                           (dir / "fonts/web.ttf").string() + "')\" && woff2_compress " +
                           (dir / "fonts/web.ttf").string() + " >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  fs::remove(dir / "fonts/web.ttf");
  ASSERT_TRUE(fs::exists(dir / "fonts/web.woff2"));
  fs::create_symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir / "fonts/DejaVuSans.ttf");
  std::ofstream(dir / "fonts.conf") << "<?xml version=\"1.0\"?><fontconfig><dir>" << (dir / "fonts").string() << "</dir><cachedir>" << (dir / "cache").string()
                                    << "</cachedir><alias><family>sans-serif</family><prefer><family>DejaVu Sans</family>"
                                       "</prefer></alias></fontconfig>";
  ::setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);

  Headless h;
  EXPECT_TRUE(h.Driver().GetFonts().File().ends_with("DejaVuSans.ttf")) << h.Driver().GetFonts().File();
  const std::string path = "/home/李/固件/firmware.bin";
  EditorState ed;
  ed.SetText(path);
  for (int i = 0; i < 3; ++i) {
    h.Frame([&](Context& gtx) {
      Label(gtx, {}, path);
      Editor(gtx, ed);
    });
  }
  EXPECT_TRUE(h.HasText(path));
  EXPECT_EQ(Undrawable(h, 16, path), (std::vector<unsigned>{0x674E, 0x56FA, 0x4EF6}));  // replacement glyphs
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quennick::ui
