#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <cmath>
#include <string>

#include "ui/theme.h"

namespace quennick::ui {
namespace {

// Every glyph the program shows besides ordinary text: check marks, crosses and the dropdown arrows.
const std::vector<unsigned> kSymbols = {0x2713, 0x2717, 0x25B2, 0x25BC};

// Latin with its extensions, Greek, Cyrillic and general punctuation, for file names; then the symbols.
const ImWchar kTextRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x2000, 0x206F, 0x20A0, 0x20BF,
                               0x2100, 0x214F, 0};
const ImWchar kSymbolRanges[] = {0x25B2, 0x25B2, 0x25BC, 0x25BC, 0x2713, 0x2713, 0x2717, 0x2717, 0};

std::string Match(FcPattern* pattern) {
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string out;
  if (match) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) out = reinterpret_cast<char*>(file);
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return out;
}

bool HasAll(const std::string& file, const std::vector<unsigned>& cps) {
  int count = 0;
  FcBlanks* blanks = nullptr;
  FcPattern* p = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, blanks, &count);
  if (!p) return false;
  FcCharSet* cs = nullptr;
  bool ok = FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) == FcResultMatch;
  for (unsigned c : cps) ok = ok && FcCharSetHasChar(cs, c);
  FcPatternDestroy(p);
  return ok;
}

}  // namespace

std::string DefaultSansSerifFile() {
  if (!FcInit()) return {};
  FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:style=Regular"));
  return Match(p);
}

std::string FallbackFileFor(const std::vector<unsigned>& codepoints) {
  if (!FcInit()) return {};
  FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:style=Regular"));
  FcCharSet* cs = FcCharSetCreate();
  for (unsigned c : codepoints) FcCharSetAddChar(cs, c);
  FcPatternAddCharSet(p, FC_CHARSET, cs);
  FcCharSetDestroy(cs);
  return Match(p);
}

bool Fonts::Load(ImFontAtlas* atlas, float pxPerSp) {
  file_ = DefaultSansSerifFile();
  if (file_.empty()) return false;
  std::string symbols = HasAll(file_, kSymbols) ? std::string() : FallbackFileFor(kSymbols);
  fonts_.clear();
  for (float sp : TextSizesSp) {
    const float px = std::round(sp * pxPerSp);
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    ImFont* f = atlas->AddFontFromFileTTF(file_.c_str(), px, &cfg, kTextRanges);
    if (!f) return false;
    ImFontConfig merge;
    merge.MergeMode = true;
    atlas->AddFontFromFileTTF((symbols.empty() ? file_ : symbols).c_str(), px, &merge, kSymbolRanges);
    fonts_.push_back(f);
  }
  return atlas->Build();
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
