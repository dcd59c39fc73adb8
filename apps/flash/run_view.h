#pragma once
// A normal run's view: on a terminal one live line per port, redrawn at most every 100 ms; elsewhere
// the status lines as they come, prefixed with the port when there are several.
#include <string>
#include <vector>

#include "report.h"
#include "view.h"

namespace quennick::flash {

class RunView : public View {
 public:
  RunView(bool json, const std::vector<std::string>& ports);

  // Hides the cursor and draws the first lines, on a terminal.
  void Begin(std::vector<const PortReport*> reports);
  // A step of the whole run (compressing the image once for every port): a line of its own where
  // there is no terminal; on a terminal the ports' live lines show it, drawn at once.
  void Note(const std::string& line);
  // Draws what changed, at most every 100 ms until everything is done; flushes the plain lines.
  void Refresh(bool allDone);

 private:
  void draw();

  std::size_t portWidth_;
  std::vector<const PortReport*> reports_;
};

}  // namespace quennick::flash
