#pragma once
// What a person sees while ports are flashed, for a normal run and a station alike: on a terminal,
// live lines redrawn in place at most every 100 ms, the cursor hidden meanwhile; elsewhere lines as
// they come. With --json all of it goes to standard error, so that standard output carries the JSON
// alone. A run's view (run_view.h) draws its ports; a station's (station_view.h) adds the log lines
// above the live ones and a status line below them.
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/upload_message.h"
#include "report.h"

namespace quennick::flash {

// The widest port name: the column the lines line up on.
std::size_t PortWidth(const std::vector<std::string>& ports);

// How a drawing takes the last one's place: line over line (a run: one line per port, the lines
// staying where they are), or everything below cleared first (a station: lines said scroll up above
// the live ones, which come and go).
enum class Erase { EachLine, Below };

// The text that draws `live` where the last drawing (`drawnLines` long, the cursor on the row below
// it) was, `above` first: lines that stay, scrolling up as more come. `whole`: the terminal's width
// changed, and a terminal may have wrapped or rejoined what was on it, so nothing drawn can be
// found again by counting rows: the screen is cleared and drawn anew from its top.
std::string Redrawing(Erase erase, std::size_t drawnLines, const std::vector<std::string>& above,
                      const std::vector<std::string>& live, bool whole = false);

// What each upload message gives off a terminal: nothing (a station's log lines say what became of
// each unit), or its plain line, prefixed with the port when several are flashed.
enum class PlainLines { None, Bare, AfterPort };

class View {
 public:
  View(bool json, Erase erase, PlainLines plain);

  bool Terminal() const { return terminal_; }
  // One message of a port's upload, taken into its report (and its plain line printed off a terminal).
  void Message(PortReport& report, const core::UploadMessage& m, TimePoint now);
  // Something shown changed (a MAC, a port's end): a drawing is due once 100 ms have passed.
  void Changed() { dirty_ = true; }
  // When the main thread should wake at the latest to keep the live lines current.
  TimePoint WakeBy() const;
  // Shows the cursor again.
  void End();
  // The last resort on the way out from a signal's thread: shows the cursor with one write().
  void RestoreCursor() const;

 protected:
  void HideCursor();
  // Something changed and 100 ms have passed since the last drawing.
  bool Due(TimePoint now) const;
  // The terminal is no longer as wide as at the last drawing: the next one draws the screen whole.
  bool Resized() const;
  bool Dirty() const { return dirty_; }
  TimePoint LastDraw() const { return lastDraw_; }
  // Columns usable without wrapping (one spare, for terminals that wrap at the last) and rows, asked
  // afresh each time so that a resized terminal is followed.
  std::pair<std::size_t, std::size_t> Size() const;
  // Draws `live` (cut to `columns`) in place of the last drawing, `above` first; nothing is then due.
  // When the width is not the last drawing's, the whole screen is drawn again: the latest lines said
  // that fit above the live ones, then these.
  void Draw(const std::vector<std::string>& above, const std::vector<std::string>& live, std::size_t columns,
            std::size_t rows);
  // A line of its own, at once (off a terminal).
  void Print(const std::string& line);
  void Flush();

 private:
  std::FILE* out_;
  bool terminal_;
  Erase erase_;
  PlainLines plain_;
  std::size_t drawnLines_ = 0;
  std::size_t drawnColumns_ = 0;
  std::deque<std::string> said_;  // the latest lines drawn above, for a whole redraw
  bool dirty_ = false;
  TimePoint lastDraw_{};
};

}  // namespace quennick::flash
