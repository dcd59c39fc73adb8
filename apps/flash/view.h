#pragma once
// What a person sees while the ports are flashed: on a terminal one live line per port, redrawn at
// most every 100 ms; elsewhere the status lines as they come, prefixed with the port when there are
// several. With --json this goes to standard error, so that standard output carries the JSON alone.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/upload_message.h"
#include "report.h"

namespace quennick::flash {

// The widest port name: the column the lines line up on.
std::size_t PortWidth(const std::vector<std::string>& ports);

class View {
 public:
  View(bool json, const std::vector<std::string>& ports);

  bool Terminal() const { return terminal_; }
  // Hides the cursor and draws the first lines, on a terminal.
  void Begin(std::vector<const PortReport*> reports);
  // One message of a port's upload, taken into its report (and printed where there is no terminal).
  void Message(PortReport& report, const core::UploadMessage& m, TimePoint now);
  // A step of the whole run (compressing the image once for every port): a line of its own where
  // there is no terminal; on a terminal the ports' live lines show it, drawn at once.
  void Note(const std::string& line);
  // Something shown changed (a MAC, a port's end): the next Refresh draws.
  void Changed() { dirty_ = true; }
  // When the main thread should wake at the latest to keep the live lines current.
  TimePoint WakeBy() const;
  // Draws what changed, at most every 100 ms until everything is done; flushes the plain lines.
  void Refresh(bool allDone);
  // Shows the cursor again.
  void End();
  // The last resort on the way out from a signal's thread: shows the cursor with one write().
  void RestoreCursor() const;

 private:
  void draw();

  std::FILE* out_;
  bool terminal_;
  bool several_;
  std::size_t portWidth_;
  std::vector<const PortReport*> reports_;
  std::size_t drawnLines_ = 0;
  bool dirty_ = false;
  TimePoint lastDraw_{};
};

}  // namespace quennick::flash
