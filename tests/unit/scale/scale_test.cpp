// The desktop's scale from GDK_SCALE and the X resource database.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ui/scale.h"

namespace {

using quennick::ui::DesktopScale;
using quennick::ui::XftDpi;

struct Case {
  const char* name;
  std::optional<std::string> gdkScale;
  std::optional<std::string> resources;
  float want;
};

TEST(DesktopScale, Table) {
  const std::string kde = "*customization:\t-color\nXft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n";
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, 1},
      {"a database without Xft.dpi", std::nullopt, "Xft.antialias:\t1\n*background:\tgrey\n", 1},
      {"96 dpi", std::nullopt, "Xft.dpi:\t96\n", 1},
      {"144 dpi among other entries", std::nullopt, kde, 1.5f},
      {"192 dpi", std::nullopt, "Xft.dpi: 192", 2},
      {"120 dpi is a quarter step", std::nullopt, "Xft.dpi:\t120\n", 1.25f},
      {"a fractional dpi rounds to the nearest quarter", std::nullopt, "Xft.dpi:\t110.5\n", 1.25f},
      {"below 96 stays at 1", std::nullopt, "Xft.dpi:\t72\n", 1},
      {"beyond 4 stops at 4", std::nullopt, "Xft.dpi:\t480\n", 4},
      {"no whitespace, CRLF", std::nullopt, "Xft.dpi:168\r\n", 1.75f},
      {"a loose binding", std::nullopt, "*dpi:\t192\n", 2},
      {"the exact name beats a loose binding in either order", std::nullopt, "Xft.dpi:\t144\n*dpi:\t192\n", 1.5f},
      {"the exact name beats a loose binding, reversed", std::nullopt, "*dpi:\t192\nXft.dpi:\t144\n", 1.5f},
      {"another program's dpi is not ours", std::nullopt, "Emacs.dpi:\t192\nXft.dpix:\t192\n", 1},
      {"a comment is skipped", std::nullopt, "! Xft.dpi:\t192\n", 1},
      {"garbage, zero and negative values are no setting", std::nullopt, "Xft.dpi:\tbig\nXft.dpi:\t0\nXft.dpi:\t-96\n",
       1},
      {"a later entry replaces an earlier one", std::nullopt, "Xft.dpi:\t96\nXft.dpi:\t144\n", 1.5f},
      {"GDK_SCALE wins over Xft.dpi", "2", "Xft.dpi:\t144\n", 2},
      {"GDK_SCALE 1 wins over a large Xft.dpi", "1", "Xft.dpi:\t192\n", 1},
      {"GDK_SCALE alone", "3", std::nullopt, 3},
      {"GDK_SCALE beyond 4 stops at 4", "8", std::nullopt, 4},
      {"GDK_SCALE not a whole number is ignored", "1.5", "Xft.dpi:\t192\n", 2},
      {"GDK_SCALE zero is ignored", "0", "Xft.dpi:\t144\n", 1.5f},
      {"GDK_SCALE empty", "", std::nullopt, 1},
      {"GDK_SCALE junk", "2x", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> gdk, res;
    if (c.gdkScale) gdk = *c.gdkScale;
    if (c.resources) res = *c.resources;
    EXPECT_EQ(DesktopScale(gdk, res), c.want) << c.name;
  }
}

TEST(XftDpi, ValueAsWritten) {
  EXPECT_EQ(XftDpi("Xft.dpi:\t 144.5 \n"), 144.5);
  EXPECT_EQ(XftDpi(""), std::nullopt);
  EXPECT_EQ(XftDpi("Xft.dpi:\n"), std::nullopt);
}

}  // namespace
