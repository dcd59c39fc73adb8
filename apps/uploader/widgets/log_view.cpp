#include "widgets/log_view.h"

#include <limits>

#include "ui/label.h"
#include "ui/layout.h"

namespace quennick::widgets {

LogView NewLogView() { return LogView{}; }

ui::Dimensions LogView::Layout(ui::Context& gtx, const ui::Theme& th, const std::vector<std::string>& lines) {
  using namespace ui;
  // Stand beyond the end, which the list cannot: it stops with the last line at the bottom, or at the
  // top when the lines fit. Wheel and thumb moves are undone here at every frame.
  if (!lines.empty()) list.offset = std::numeric_limits<float>::max();
  return LayoutList(gtx, th, list, int(lines.size()), [&](Context& c, int i) {
    return Inset::Uniform(4).Layout(
        c, [&](Context& c2) { return Label(c2, {.sizeSp = 14, .color = th.Fg}, lines[std::size_t(i)]); });
  });
}

}  // namespace quennick::widgets
