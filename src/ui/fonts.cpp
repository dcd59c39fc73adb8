#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "ui/theme.h"

namespace quennick::ui {
namespace {

// Every glyph the program shows besides ordinary text: check marks, crosses and the dropdown arrows.
const std::vector<unsigned> Symbols = {0x2713, 0x2717, 0x25B2, 0x25BC};

// What the face is rasterised with from the start: Latin with its extensions, Greek, Cyrillic and
// general punctuation, for file names. Any other character joins when it is first drawn.
const ImWchar TextRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F,
                              0x2000, 0x206F, 0x20A0, 0x20BF, 0x2100, 0x214F};

// The atlas holds 16-bit characters (Debian builds Dear ImGui so): beyond them nothing can be added.
constexpr unsigned LastDrawable = 0xFFFF;

struct PatternDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

Pattern SansSerif() { return Pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:style=Regular"))); }

// The formats the atlas's rasteriser reads.
bool Loadable(FcPattern* font) {
  FcChar8* format = nullptr;
  if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch || !format) return true;
  const std::string f = reinterpret_cast<char*>(format);
  return f == "TrueType" || f == "CFF";
}

std::uint32_t BigEndian32(const std::vector<char>& d, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

std::uint16_t BigEndian16(const std::vector<char>& d, std::size_t at) {
  return std::uint16_t((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}

// A table of an sfnt, as its directory gives it.
struct Table {
  std::size_t offset = 0, length = 0;
  bool found = false;
};

// Whether the sfnt whose table directory starts at `at` is one the rasteriser reads without leaving
// the data: every table lies inside the file; the tables it cannot do without are there (cmap, head,
// hhea, hmtx, and outlines as glyf with loca, or CFF); and each is long enough for what is read from
// it by index (the metrics, the glyph locations, the character map's subtables). A file cut short, or
// one with colour bitmaps in place of outlines, fails here, before anything is taken out of the atlas.
bool SfntAt(const std::vector<char>& d, std::size_t at) {
  if (at > d.size() || d.size() - at < 12) return false;
  const std::uint32_t tag = BigEndian32(d, at);
  if (tag != 0x00010000 && tag != 0x4F54544F /* OTTO */ && tag != 0x74727565 /* true */) return false;
  const std::size_t tables = BigEndian16(d, at + 4);
  if (tables == 0 || d.size() - at - 12 < tables * 16) return false;
  Table cmap, head, hhea, hmtx, maxp, glyf, loca, cff;
  const std::pair<std::uint32_t, Table*> wanted[] = {
      {0x636D6170, &cmap}, {0x68656164, &head}, {0x68686561, &hhea}, {0x686D7478, &hmtx},
      {0x6D617870, &maxp}, {0x676C7966, &glyf}, {0x6C6F6361, &loca}, {0x43464620, &cff},
  };
  for (std::size_t i = 0; i < tables; ++i) {
    const std::size_t entry = at + 12 + 16 * i;
    const std::size_t offset = BigEndian32(d, entry + 8), length = BigEndian32(d, entry + 12);
    if (offset > d.size() || length > d.size() - offset) return false;
    for (auto [t, table] : wanted) {
      if (BigEndian32(d, entry) == t && !table->found) *table = {offset, length, true};
    }
  }
  if (!cmap.found || !head.found || !hhea.found || !hmtx.found) return false;
  if (!(glyf.found && loca.found) && !cff.found) return false;
  // head: the glyph location format at 50; hhea: the number of full metrics at 34.
  if (head.length < 54 || hhea.length < 36) return false;
  // hmtx: a full metric for each of the first glyphs, an advance alone for each after them.
  const std::size_t metrics = BigEndian16(d, hhea.offset + 34);
  const std::size_t glyphs = maxp.found && maxp.length >= 6 ? BigEndian16(d, maxp.offset + 4) : 0xFFFF;
  if (hmtx.length < 4 * metrics + 2 * (glyphs > metrics ? glyphs - metrics : 0)) return false;
  if (glyf.found && loca.found) {
    const std::uint16_t format = BigEndian16(d, head.offset + 50);
    if (format > 1) return false;
    const std::size_t entry = format == 0 ? 2 : 4;
    if (loca.length < (glyphs + 1) * entry) return false;
    for (std::size_t g = 0; g <= glyphs; ++g) {
      const std::size_t where = loca.offset + g * entry;
      const std::size_t glyph = format == 0 ? 2 * std::size_t(BigEndian16(d, where)) : BigEndian32(d, where);
      if (glyph > glyf.length) return false;
    }
  }
  // cmap: its encoding records, and each subtable with its declared length inside the table.
  if (cmap.length < 4) return false;
  const std::size_t encodings = BigEndian16(d, cmap.offset + 2);
  if (cmap.length < 4 + 8 * encodings) return false;
  bool unicode = false;
  for (std::size_t i = 0; i < encodings; ++i) {
    const std::size_t record = cmap.offset + 4 + 8 * i;
    const std::uint16_t platform = BigEndian16(d, record), encoding = BigEndian16(d, record + 2);
    const std::size_t sub = BigEndian32(d, record + 4);
    if (sub > cmap.length || cmap.length - sub < 8) return false;
    const std::uint16_t format = BigEndian16(d, cmap.offset + sub);
    const std::size_t length = format >= 8 && format != 14 ? BigEndian32(d, cmap.offset + sub + 4)
                               : format == 14              ? BigEndian32(d, cmap.offset + sub + 2)
                                                           : BigEndian16(d, cmap.offset + sub + 2);
    if (length > cmap.length - sub) return false;
    unicode = unicode || platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
  }
  return unicode;  // the rasteriser maps characters through a Unicode subtable only
}

}  // namespace

// Whether the atlas's rasteriser can open face `index` of `data`: an sfnt (TrueType or OpenType), or
// a collection that holds the face. fontconfig reports other files it can read (WOFF and WOFF2 web
// fonts among them) as TrueType too, and the rasteriser aborts on them.
bool AtlasCanLoad(const std::vector<char>& data, int index) {
  if (index < 0 || data.size() < 12) return false;
  if (BigEndian32(data, 0) != 0x74746366 /* ttcf */) return index == 0 && SfntAt(data, 0);
  const std::uint32_t faces = BigEndian32(data, 8);
  if (std::uint32_t(index) >= faces || (data.size() - 12) / 4 < faces) return false;
  return SfntAt(data, BigEndian32(data, 12 + 4 * std::size_t(index)));
}

// One font file in the atlas, with the characters it was chosen for.
struct Fonts::Source {
  std::string file;
  int index = 0;                  // the face within a collection
  FcCharSet* charset = nullptr;   // what the face has
  std::vector<char> data;         // the file, read once
  std::set<unsigned> codepoints;  // the characters it draws beyond the start ranges
  std::vector<ImWchar> ranges;    // for the atlas: pairs, zero-terminated; alive until the next build

  ~Source() {
    if (charset) FcCharSetDestroy(charset);
  }
  bool Has(unsigned c) const { return charset && FcCharSetHasChar(charset, c); }
};

std::string DefaultSansSerifFile() {
  if (!FcInit()) return {};
  Pattern p = SansSerif();
  FcConfigSubstitute(nullptr, p.get(), FcMatchPattern);
  FcDefaultSubstitute(p.get());
  FcResult result;
  Pattern match(FcFontMatch(nullptr, p.get(), &result));
  FcChar8* file = nullptr;
  if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || !file) return {};
  return reinterpret_cast<char*>(file);
}

Fonts::Fonts() = default;
Fonts::~Fonts() = default;

namespace {

// Whether an atlas of this face alone builds: the rasteriser opens it and draws a character with it.
bool BuildsAlone(const Fonts::Source& s) {
  static const ImWchar Some[] = {0x0020, 0x007E, 0};
  ImFontAtlas scratch;
  ImFontConfig cfg;
  cfg.FontNo = s.index & 0xFFFF;
  cfg.FontDataOwnedByAtlas = false;
  scratch.AddFontFromMemoryTTF(const_cast<char*>(s.data.data()), int(s.data.size()), 13, &cfg, Some);
  return scratch.Build();
}

// A source for the font `font` (a pattern fontconfig returned), or null when it cannot be read.
std::unique_ptr<Fonts::Source> MakeSource(FcPattern* font) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file || !Loadable(font)) return nullptr;
  auto s = std::make_unique<Fonts::Source>();
  s->file = reinterpret_cast<char*>(file);
  FcPatternGetInteger(font, FC_INDEX, 0, &s->index);
  FcCharSet* cs = nullptr;
  if (FcPatternGetCharSet(font, FC_CHARSET, 0, &cs) == FcResultMatch && cs) s->charset = FcCharSetCopy(cs);
  std::ifstream in(s->file, std::ios::binary);
  s->data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Only what the rasteriser can open reaches the atlas, and only once a scratch atlas has been built
  // from it: the atlas in use is cleared for a rebuild only with faces known to load. A variable
  // font's named instance (the high bits of the index) is drawn as its default instance.
  if (!AtlasCanLoad(s->data, s->index & 0xFFFF) || !BuildsAlone(*s)) return nullptr;
  return s;
}

// The first font in fontconfig's order for the sans-serif family with `c` that has it and can be read.
std::unique_ptr<Fonts::Source> SourceFor(unsigned c) {
  Pattern p = SansSerif();
  FcCharSet* want = FcCharSetCreate();
  FcCharSetAddChar(want, c);
  FcPatternAddCharSet(p.get(), FC_CHARSET, want);
  FcCharSetDestroy(want);
  FcConfigSubstitute(nullptr, p.get(), FcMatchPattern);
  FcDefaultSubstitute(p.get());
  FcResult result;
  FcFontSet* set = FcFontSort(nullptr, p.get(), FcFalse, nullptr, &result);
  std::unique_ptr<Fonts::Source> found;
  for (int i = 0; set && i < set->nfont && !found; ++i) {
    FcCharSet* cs = nullptr;
    if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs) != FcResultMatch || !FcCharSetHasChar(cs, c)) continue;
    // The sorted patterns hold the font's own properties; the file is what counts.
    found = MakeSource(set->fonts[i]);
  }
  if (set) FcFontSetDestroy(set);
  return found;
}

}  // namespace

bool Fonts::Load(ImFontAtlas* atlas, float pxPerSp) {
  sources_.clear();
  searched_.clear();
  file_.clear();
  if (!FcInit()) return false;
  Pattern p = SansSerif();
  FcConfigSubstitute(nullptr, p.get(), FcMatchPattern);
  FcDefaultSubstitute(p.get());
  FcResult result;
  Pattern match(FcFontMatch(nullptr, p.get(), &result));
  auto face = match ? MakeSource(match.get()) : nullptr;
  if (!face) {
    // The best match is no font the atlas can open (a web font): the next one in fontconfig's order.
    FcFontSet* set = FcFontSort(nullptr, p.get(), FcFalse, nullptr, &result);
    for (int i = 0; set && i < set->nfont && !face; ++i) face = MakeSource(set->fonts[i]);
    if (set) FcFontSetDestroy(set);
  }
  if (!face) return false;
  file_ = face->file;
  sources_.push_back(std::move(face));
  Assign(Symbols);
  return Rescale(atlas, pxPerSp);
}

bool Fonts::Rescale(ImFontAtlas* atlas, float pxPerSp) {
  pxPerSp_ = pxPerSp;
  return Build(atlas);
}

bool Fonts::Assign(const std::vector<unsigned>& codepoints) {
  bool any = false;
  for (unsigned c : codepoints) {
    if (c > LastDrawable || !searched_.insert(c).second) continue;
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s->Has(c); });
    if (it == sources_.end()) {
      auto s = SourceFor(c);
      if (!s) continue;  // no installed font has it: it stays a replacement glyph
      // A face found for an earlier character may come again for this one.
      it = std::find_if(sources_.begin(), sources_.end(),
                        [&](const auto& o) { return o->file == s->file && o->index == s->index; });
      if (it == sources_.end()) it = sources_.insert(sources_.end(), std::move(s));
    }
    (*it)->codepoints.insert(c);
    any = true;
  }
  return any;
}

bool Fonts::Add(ImFontAtlas* atlas, const std::vector<unsigned>& codepoints) {
  if (!Assign(codepoints)) return false;
  return Build(atlas);
}

bool Fonts::Build(ImFontAtlas* atlas) {
  if (sources_.empty()) return false;
  atlas->Clear();
  fonts_.clear();
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    Source& s = *sources_[i];
    s.ranges.clear();
    if (i == 0) s.ranges.assign(std::begin(TextRanges), std::end(TextRanges));
    for (unsigned c : s.codepoints) {
      if (!s.ranges.empty() && s.ranges.back() + 1u == c)
        s.ranges.back() = ImWchar(c);
      else
        s.ranges.insert(s.ranges.end(), {ImWchar(c), ImWchar(c)});
    }
    s.ranges.push_back(0);
  }
  for (float sp : TextSizesSp) {
    const float px = std::round(sp * pxPerSp_);
    ImFont* font = nullptr;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      Source& s = *sources_[i];
      if (s.ranges.size() < 3) continue;  // chosen for nothing
      ImFontConfig cfg;
      cfg.OversampleH = 2;
      cfg.OversampleV = 1;
      cfg.FontNo = s.index & 0xFFFF;
      cfg.FontDataOwnedByAtlas = false;  // the source keeps the file for the next build
      cfg.MergeMode = font != nullptr;
      ImFont* f = atlas->AddFontFromMemoryTTF(s.data.data(), int(s.data.size()), px, &cfg, s.ranges.data());
      if (!font) font = f;
    }
    if (!font) return false;
    fonts_.push_back(font);
  }
  if (!atlas->Build()) return false;
  asciiComplete_ = true;
  for (unsigned c = 0x20; c < 0x7F; ++c)
    asciiComplete_ = asciiComplete_ && fonts_.front()->FindGlyphNoFallback(ImWchar(c));
  return true;
}

void Fonts::CollectMissing(std::string_view text, std::vector<unsigned>& out) const {
  if (fonts_.empty()) return;
  const ImFont* font = fonts_.front();
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (asciiComplete_) {
      // Most text is plain ASCII, which the face has: skip it eight bytes at a time.
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) break;
        p += 8;
      }
      while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
      if (p == end) break;
    }
    unsigned c = static_cast<unsigned char>(*p);
    if (c < 0x80)
      ++p;
    else
      p += std::max(1, ImTextCharFromUtf8(&c, p, end));
    if (c < 0x20 || c > LastDrawable) continue;
    if (font->FindGlyphNoFallback(ImWchar(c))) continue;
    if (searched_.count(c) || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(c);
  }
}

ImFont* Fonts::For(float px) const {
  ImFont* best = nullptr;
  float bestDiff = 1e9f;
  for (ImFont* f : fonts_) {
    float d = std::fabs(f->FontSize - px);
    if (d < bestDiff) {
      bestDiff = d;
      best = f;
    }
  }
  return best;
}

}  // namespace quennick::ui
