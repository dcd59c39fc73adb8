#include "run_view.h"

namespace quennick::flash {

RunView::RunView(bool json, const std::vector<std::string>& ports)
    : View(json, Erase::EachLine, ports.size() > 1 ? PlainLines::AfterPort : PlainLines::Bare),
      portWidth_(PortWidth(ports)) {}

void RunView::Begin(std::vector<const PortReport*> reports) {
  reports_ = std::move(reports);
  if (!Terminal()) return;
  HideCursor();
  draw();
}

void RunView::Note(const std::string& line) {
  if (Terminal()) {
    draw();
  } else {
    Print(line);
  }
}

void RunView::Refresh(bool allDone) {
  if (!Terminal()) {
    Flush();
  } else if (Resized() || (allDone ? Dirty() : Due(std::chrono::steady_clock::now()))) {
    // A resized terminal is drawn again at once, even while no port has news (a long erase).
    draw();
  }
}

void RunView::draw() {
  const auto [columns, rows] = Size();
  Draw({}, LiveView(reports_, portWidth_, columns, rows), columns, rows);
}

}  // namespace quennick::flash
