// Every character of a path is drawn with the desktop's fonts from the first frame that shows it; the
// fonts grow once per new character, not per frame; text follows the scale. Needs the CJK face that
// scripts/setup installs.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
      "/home/李/固件/firmware.bin",     // Chinese, from a fallback face
      "/home/ユーザー/한국어/fw.bin",   // kana and Hangul
      "/tmp/Ελληνικά/ñandú-ÅØ/fw.bin",  // in the face from the start
      "/media/שלום/ملف/fw.bin",         // right to left: drawn, unshaped
      "/srv/↯⇄∑/fw.bin",                // symbols outside the start ranges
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

// Bytes that begin no UTF-8 character (a Latin-1 name from an old archive or USB stick) survive an
// edit elsewhere in the path, beside characters beyond U+FFFF; a private-use character the user pastes
// into the field stays itself, also the one that already stands in for another character. (The field
// takes no private-use character from the keyboard.)
TEST(Fonts, NamesThatAreNotUtf8SurviveEveryEdit) {
  struct Case {
    const char* what;
    std::string path, pasted;
  };
  const std::string folder = "/home/a/\U0001F4C1/fw.bin";  // the emoji takes the first stand-in, U+F8FF
  const Case cases[] = {
      {"Latin-1", "/media/usb/Jos\xe9/fw.bin", ""},
      {"bytes no character begins with", "/srv/\xff\xfe\x80\xbf/fw.bin", ""},
      {"a sequence cut short", "/srv/a\xe2\x82/fw.bin", ""},
      {"an overlong form and a surrogate", "/srv/\xc0\xaf\xed\xa0\x80/fw.bin", ""},
      {"beside an emoji and a private-use character", "/home/\U0001F4C1\xe9\uE001\xe9/fw.bin", ""},
      {"private-use characters pasted", folder, "\uF8FF\uE000"},
      {"private-use characters pasted beside Latin-1", "/media/Jos\xe9/fw.bin", "\uF8FF\uF8FE"},
  };
  for (const Case& c : cases) {
    Headless h;
    EditorState ed;
    ed.SetText(c.path);
    auto layout = [&](Context& gtx) { Editor(gtx, ed); };
    h.Frame(layout);
    h.Click(2, 5);  // the caret at the start
    h.Frame(layout);
    h.Frame(layout);
    h.Type("x");
    h.Frame(layout);
    h.Frame(layout);
    EXPECT_EQ(ed.text, "x" + c.path) << c.what;
    if (c.pasted.empty()) continue;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_V] = 'V';
    ImGui::SetClipboardText(c.pasted.c_str());
    io.KeyCtrl = io.KeysDown['V'] = true;
    h.Frame(layout);
    io.KeyCtrl = io.KeysDown['V'] = false;
    h.Frame(layout);
    EXPECT_EQ(ed.text, "x" + c.pasted + c.path) << c.what;
  }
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

std::vector<char> ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<char> Cut(std::vector<char> d, std::size_t size) {
  d.resize(std::min(d.size(), size));
  return d;
}

// The sfnt `d` with the directory entry of table `tag` renamed, so the face no longer has that table.
std::vector<char> Without(std::vector<char> d, const char* tag) {
  const std::size_t tables = (std::size_t(static_cast<unsigned char>(d[4])) << 8) | static_cast<unsigned char>(d[5]);
  for (std::size_t i = 0; i < tables; ++i) {
    char* entry = d.data() + 12 + 16 * i;
    if (std::memcmp(entry, tag, 4) == 0) std::memcpy(entry, "zzzz", 4);
  }
  return d;
}

// The sfnt `d` with the length of table `tag` in its directory set to `length`.
std::vector<char> WithLength(std::vector<char> d, const char* tag, std::uint32_t length) {
  const std::size_t tables = (std::size_t(static_cast<unsigned char>(d[4])) << 8) | static_cast<unsigned char>(d[5]);
  for (std::size_t i = 0; i < tables; ++i) {
    char* entry = d.data() + 12 + 16 * i;
    if (std::memcmp(entry, tag, 4) != 0) continue;
    for (int b = 0; b < 4; ++b) entry[12 + b] = char(length >> (24 - 8 * b));
  }
  return d;
}

const std::string DejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string Emoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// A font whose outlines are CFF (as the desktop faces of some systems are), made with fontTools.
std::vector<char> MakeCffFont(const std::filesystem::path& file) {
  const std::string make =
      "/usr/bin/python3 -c \""
      "from fontTools.fontBuilder import FontBuilder\n"
      "from fontTools.pens.t2CharStringPen import T2CharStringPen\n"
      "fb = FontBuilder(1000, isTTF=False)\n"
      "fb.setupGlyphOrder(['.notdef', 'space', 'A'])\n"
      "fb.setupCharacterMap({0x20: 'space', 0x41: 'A'})\n"
      "pen = T2CharStringPen(600, None)\n"
      "pen.moveTo((100, 0)); pen.lineTo((500, 0)); pen.lineTo((300, 700)); pen.closePath()\n"
      "empty = T2CharStringPen(600, None).getCharString()\n"
      "fb.setupCFF('QuennickCff', {}, {'.notdef': empty, 'space': empty, 'A': pen.getCharString()}, {})\n"
      "fb.setupHorizontalMetrics({'.notdef': (600, 0), 'space': (600, 0), 'A': (600, 100)})\n"
      "fb.setupHorizontalHeader(ascent=800, descent=-200)\n"
      "fb.setupNameTable({'familyName': 'Quennick Cff', 'styleName': 'Regular'})\n"
      "fb.setupOS2(); fb.setupPost(); fb.save('" +
      file.string() + "')\"";
  EXPECT_EQ(std::system(make.c_str()), 0) << make;
  return ReadAll(file);
}

// The check before a font file reaches the atlas, on real faces and damaged copies of them. Every
// table must lie inside the file; the ones the rasteriser reads must be there and long enough.
TEST(Fonts, OnlyFacesTheRasteriserCanReadReachTheAtlas) {
  namespace fs = std::filesystem;
  const auto dejavu = ReadAll(DejaVu);
  const auto emoji = ReadAll(Emoji);
  const auto cjk = ReadAll("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
  ASSERT_EQ(dejavu.size(), 759720u);
  ASSERT_FALSE(emoji.empty()) << "scripts/setup installs fonts-noto-color-emoji";
  const fs::path dir = fs::temp_directory_path() / ("quennick-cff-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto cff = MakeCffFont(dir / "cff.otf");
  fs::remove_all(dir);
  // The same header with another signature: numTables 1, then room for the directory.
  const auto header = [](int a, int b, int c, int d) { return Bytes({a, b, c, d, 0, 1}, 12 + 16); };
  struct Case {
    const char* what;
    std::vector<char> data;
    int index;
    bool loads;
  };
  const Case cases[] = {
      {"TrueType", dejavu, 0, true},
      {"OpenType with CFF outlines", cff, 0, true},
      {"collection, first face", cjk, 0, true},
      {"collection, second face", cjk, 1, true},
      {"collection, no third face", cjk, 2, false},
      {"a face beyond a single font", dejavu, 1, false},
      {"cut to 2048 bytes: the directory is whole, the tables are not", Cut(dejavu, 2048), 0, false},
      {"cut in its last tables, the ones the rasteriser reads whole", Cut(dejavu, 700000), 0, false},
      {"cut by one byte", Cut(dejavu, dejavu.size() - 1), 0, false},
      {"a table longer than the file", WithLength(dejavu, "glyf", 0x7FFFFFFF), 0, false},
      {"colour bitmaps, no outlines", emoji, 0, false},
      {"no cmap", Without(dejavu, "cmap"), 0, false},
      {"no head", Without(dejavu, "head"), 0, false},
      {"no hhea", Without(dejavu, "hhea"), 0, false},
      {"no hmtx", Without(dejavu, "hmtx"), 0, false},
      {"glyf without loca", Without(dejavu, "loca"), 0, false},
      {"loca too short for the glyphs", WithLength(dejavu, "loca", 100), 0, false},
      {"hmtx too short for the metrics", WithLength(dejavu, "hmtx", 100), 0, false},
      {"head too short for the location format", WithLength(dejavu, "head", 50), 0, false},
      {"collection, a face cut short", Cut(cjk, cjk.size() / 2), 0, false},
      {"WOFF", header('w', 'O', 'F', 'F'), 0, false},
      {"WOFF2", header('w', 'O', 'F', '2'), 0, false},
      {"a table directory cut short", Bytes({0, 1, 0, 0, 0, 9}, 12 + 16), 0, false},
      {"empty", {}, 0, false},
      {"collection cut before its offsets", Cut(cjk, 14), 0, false},
      {"collection pointing past its end", Bytes({'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 9, 0}), 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AtlasCanLoad(c.data, c.index), c.loads) << c.what;
}

// Damaged fonts on a desk, where fontconfig offers them first: a copy of DejaVu Sans cut short in its
// last tables (fontconfig still lists it, under its name) and the colour-emoji face, both preferred
// for sans-serif in the user's own configuration, and the emoji face the only one with U+231A. The
// intact DejaVu Sans serves as the face, the path is drawn, U+231A as a replacement glyph, and every
// atlas the frames drew with still holds the face.
TEST(Fonts, DamagedFontsOnTheDeskGiveWayToTheNextFace) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("quennick-desk-" + std::to_string(::getpid()));
  fs::create_directories(home / ".local/share/fonts");
  fs::create_directories(home / ".config/fontconfig");
  // The cut copy under a family name of its own, so the user's configuration can prefer it: the name
  // written over "DejaVu Sans" where it stands, in single bytes and in UTF-16.
  std::string cut(ReadAll(DejaVu).data(), 700000);
  const auto rename = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = cut.find(from); at != std::string::npos; at = cut.find(from, at + 1))
      cut.replace(at, to.size(), to);
  };
  const auto utf16 = [](const std::string& a) {
    std::string w;
    for (char c : a) w += {'\0', c};
    return w;
  };
  rename("DejaVu Sans", "Cut Sans XY");
  rename(utf16("DejaVu Sans"), utf16("Cut Sans XY"));
  std::ofstream(home / ".local/share/fonts/CutSans.ttf", std::ios::binary) << cut;
  std::ofstream(home / ".local/share/fonts/Tiny.ttf", std::ios::binary).write(ReadAll(DejaVu).data(), 2048);
  std::ofstream(home / ".config/fontconfig/fonts.conf")
      << "<?xml version=\"1.0\"?><fontconfig><alias><family>sans-serif</family><prefer>"
         "<family>Noto Color Emoji</family><family>Cut Sans XY</family><family>DejaVu Sans</family>"
         "</prefer></alias></fontconfig>";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  // fontconfig does list the damaged copy, so the check is what keeps it out.
  ASSERT_EQ(std::system("fc-list 'Cut Sans XY' file | grep -q CutSans.ttf"), 0);

  Headless h;
  EXPECT_EQ(h.Driver().GetFonts().File(), DejaVu);
  const std::string path = "/home/jo/\u231A \u2207\u21AF/fw.bin";  // U+2207 and U+21AF: DejaVu Sans has them
  for (int i = 0; i < 3; ++i) h.Frame([&](Context& gtx) { Label(gtx, {}, path); });
  EXPECT_TRUE(h.HasText(path));
  EXPECT_EQ(Undrawable(h, 16, path), std::vector<unsigned>{0x231A});
  for (float px : {14.f, 16.f, 24.f, 34.f}) EXPECT_TRUE(h.Driver().GetFonts().For(px)->FindGlyphNoFallback('A')) << px;
  fs::remove_all(home);
}

// fontconfig offers a WOFF2 web font (as TrueType) for the characters only it has, and even as the
// best sans-serif face (its style is "Regular"): the default face is the next one in fontconfig's
// order, the text is drawn, those characters as replacement glyphs, and nothing aborts. The web font is made from the
// CJK face that scripts/setup installs, and fontconfig here knows only it and the default face.
TEST(Fonts, AWebFontOfferedForACharacterNeverReachesTheAtlas) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quennick-webfont-" + std::to_string(::getpid()));
  fs::create_directories(dir / "fonts");
  const std::string make =
      "/usr/bin/python3 -c \"from fontTools.ttLib import TTCollection; "
      "TTCollection('/usr/share/fonts/truetype/wqy/wqy-microhei.ttc').fonts[0].save('" +
      (dir / "fonts/web.ttf").string() + "')\" && woff2_compress " + (dir / "fonts/web.ttf").string() + " >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  fs::remove(dir / "fonts/web.ttf");
  ASSERT_TRUE(fs::exists(dir / "fonts/web.woff2"));
  fs::create_symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir / "fonts/DejaVuSans.ttf");
  std::ofstream(dir / "fonts.conf")
      << "<?xml version=\"1.0\"?><fontconfig><dir>" << (dir / "fonts").string() << "</dir><cachedir>"
      << (dir / "cache").string()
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
