#pragma once
// A list of text lines in a vertically scrolling area that always shows the newest lines.
#include <string>
#include <vector>

#include "ui/context.h"
#include "ui/list.h"
#include "ui/theme.h"

namespace quennick::widgets {

struct LogView {
  ui::ListState list;  // scroll position and scrollbar state; keeps its address for the input router

  // Lays out `lines` (oldest first) in the space the owner gives, scrolled to the last line.
  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th, const std::vector<std::string>& lines);
};

// A view standing at its top.
LogView NewLogView();

}  // namespace quennick::widgets
