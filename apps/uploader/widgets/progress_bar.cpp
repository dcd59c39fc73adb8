#include "widgets/progress_bar.h"

#include <algorithm>
#include <cstdio>

#include "ui/label.h"
#include "ui/layout.h"
#include "ui/ops.h"

namespace quennick::widgets {
namespace {

constexpr float DefaultHeightDp = 30;
constexpr ui::Color Track = ui::Rgb(0xC8C8C8);

}  // namespace

ui::Dimensions ProgressBar::Layout(ui::Context& gtx, const ui::Theme& th) {
  if (Height == 0) Height = DefaultHeightDp;
  // A working copy, kept within 0 to 1; a value that is not a number counts as nothing done.
  float p = Progress;
  if (!(p > 0)) p = 0;
  if (p > 1) p = 1;

  using namespace ui;
  return Column(gtx, {
                         Rigid([&](Context& c) {
                           const int w = std::max(0, c.Constraints.Max.x);
                           const int h = c.Dp(Height);
                           Fill(*c.Ops, {0, 0, float(w), float(h)}, Track);
                           // The fill's width is cut, never rounded up: 99.5% leaves a sliver of track.
                           const int filled = int(float(w) * p);
                           if (filled > 0) Fill(*c.Ops, {0, 0, float(filled), float(h)}, th.ContrastBg);
                           return Dimensions{c.Constraints.Constrain({w, h})};
                         }),
                         Rigid([&](Context& c) {
                           return Inset{8, 0, 0, 0}.Layout(c, [&](Context& c2) {
                             // printf rounds an exact half to the even neighbour: 12.5 reads 12%.
                             char text[16];
                             std::snprintf(text, sizeof text, "%.0f%%", double(100.0f * p));
                             // As wide as the bar, so that the text ends under the bar's right end.
                             Context k = c2.With({{c2.Constraints.Max.x, 0}, c2.Constraints.Max});
                             return Label(k, {.sizeSp = th.TextSize, .color = th.Fg, .align = TextAlign::End}, text);
                           });
                         }),
                     });
}

}  // namespace quennick::widgets
