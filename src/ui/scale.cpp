#include "ui/scale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace quennick::ui {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// How closely a resource name matches the query Xft.dpi: 3 for Xft.dpi itself, 2 for Xft*dpi, 1 for
// *dpi (any class), 0 when it does not match. The more specific entry wins, as in the X resource
// manager.
int Specificity(std::string_view name) {
  if (name == "Xft.dpi" || name == "*Xft.dpi") return 3;
  if (name == "Xft*dpi" || name == "*Xft*dpi") return 2;
  if (name == "*dpi" || name == "?.dpi") return 1;
  return 0;
}

std::optional<double> Number(std::string_view s) {
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> XftDpi(std::string_view resources) {
  std::optional<double> best;
  int bestRank = 0;
  while (!resources.empty()) {
    const std::size_t nl = resources.find('\n');
    std::string_view line = resources.substr(0, nl);
    resources = nl == std::string_view::npos ? std::string_view() : resources.substr(nl + 1);
    line = Trim(line);
    if (line.empty() || line.front() == '!' || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const int rank = Specificity(Trim(line.substr(0, colon)));
    if (rank == 0 || rank < bestRank) continue;
    const auto v = Number(Trim(line.substr(colon + 1)));
    if (!v || *v <= 0) continue;
    best = v;  // a later entry of the same rank replaces an earlier one, as a merge does
    bestRank = rank;
  }
  return best;
}

float DesktopScale(std::optional<std::string_view> gdkScale, std::optional<std::string_view> resources) {
  if (gdkScale) {
    int n = 0;
    const std::string_view s = Trim(*gdkScale);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty() && n >= 1) return float(std::min(n, 4));
  }
  if (resources) {
    if (const auto dpi = XftDpi(*resources)) {
      const double quarters = std::round(*dpi / 96.0 * 4);
      return float(std::clamp(quarters / 4, 1.0, 4.0));
    }
  }
  return 1;
}

}  // namespace quennick::ui
