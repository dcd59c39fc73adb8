/*
 * Draws lines that are replaced in place on a terminal and prints plain lines elsewhere. Message
 * updates a report and marks the view dirty; Due and WakeBy turn that mark and the last drawing's
 * time into a pace for redrawing. Draw sends the text built by Redrawing and records the line
 * count and width, from which the next drawing finds its place or starts the screen anew.
 */
#include "view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quennick::flash {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto RedrawEvery = 100ms;
constexpr const char* ShowCursor = "\x1b[?25h";

}  // namespace

std::size_t PortWidth(const std::vector<std::string>& ports) {
  std::size_t width = 0;
  for (const auto& p : ports) width = std::max(width, Escaped(p).size());
  return width;
}

std::string Redrawing(Erase erase, std::size_t drawnLines, const std::vector<std::string>& above,
                      const std::vector<std::string>& live, bool whole) {
  std::string text;
  if (whole) {
    text = "\x1b[H\x1b[2J";
    for (const auto& l : above) text += l + "\n";
    for (const auto& l : live) text += l + "\n";
    return text;
  }
  // After 3 live lines this moves the cursor up 3 rows, onto the first of them. Zero is skipped
  // because terminals take a count of 0 as 1.
  if (drawnLines > 0) text += "\x1b[" + std::to_string(drawnLines) + "A";
  if (erase == Erase::Below) text += "\r\x1b[J";
  const std::string start = erase == Erase::EachLine ? "\r\x1b[2K" : "";
  for (const auto& l : above) text += start + l + "\n";
  for (const auto& l : live) text += start + l + "\n";
  // A drawing shorter than the last (a resized terminal) leaves no stale lines below it.
  if (erase == Erase::EachLine && above.size() + live.size() < drawnLines) text += "\x1b[J";
  return text;
}

View::View(bool json, Erase erase, PlainLines plain) : out_(json ? stderr : stdout), erase_(erase), plain_(plain) {
  const char* term = std::getenv("TERM");
  terminal_ = ::isatty(::fileno(out_)) == 1 && !(term && std::string(term) == "dumb");
}

void View::Message(PortReport& report, const core::UploadMessage& m, TimePoint now) {
  if (!terminal_ && plain_ != PlainLines::None) {
    if (auto line = report.PlainLine(m))
      std::fprintf(out_, "%s%s\n", plain_ == PlainLines::AfterPort ? (Escaped(report.port) + ": ").c_str() : "",
                   line->c_str());
  }
  // Applied after PlainLine, which therefore sees the report as it stood before this message.
  report.Apply(m, now);
  dirty_ = true;
}

TimePoint View::WakeBy() const { return terminal_ && dirty_ ? lastDraw_ + RedrawEvery : SteadyClock::now() + 1s; }

void View::End() {
  if (terminal_) std::fputs(ShowCursor, out_);
  std::fflush(out_);
}

void View::RestoreCursor() const {
  // A direct write needs no stdio lock, which another thread may hold in the middle of a drawing.
  if (terminal_) (void)!::write(::fileno(out_), ShowCursor, std::strlen(ShowCursor));
}

void View::HideCursor() {
  if (terminal_) std::fputs("\x1b[?25l", out_);  // no cursor blinking over the bars
}

bool View::Due(TimePoint now) const { return dirty_ && now - lastDraw_ >= RedrawEvery; }

bool View::Resized() const { return terminal_ && drawnColumns_ != 0 && Size().first != drawnColumns_; }

std::pair<std::size_t, std::size_t> View::Size() const {
  winsize ws{};
  if (::ioctl(::fileno(out_), TIOCGWINSZ, &ws) != 0) return {79, 24};
  return {ws.ws_col > 1 ? ws.ws_col - 1u : 79u, ws.ws_row > 0 ? ws.ws_row : 24u};
}

void View::Draw(const std::vector<std::string>& above, const std::vector<std::string>& live, std::size_t columns,
                std::size_t rows) {
  lastDraw_ = SteadyClock::now();
  dirty_ = false;
  // Compared before the new width is stored; 0 means nothing has been drawn yet.
  const bool whole = drawnColumns_ != 0 && columns != drawnColumns_;
  drawnColumns_ = columns;
  for (const auto& l : above) said_.push_back(l);
  // No more than a screen's worth is ever drawn again.
  while (said_.size() > std::max<std::size_t>(rows, 1)) said_.pop_front();
  std::vector<std::string> again;
  if (whole) {
    // One row is kept for the cursor below the drawing: 24 rows and 3 live lines leave room for 20
    // said lines. These already include the new ones, pushed above.
    const std::size_t room = rows > live.size() + 1 ? rows - live.size() - 1 : 0;
    again.assign(said_.end() - static_cast<long>(std::min(room, said_.size())), said_.end());
  }
  std::fputs(Redrawing(erase_, drawnLines_, whole ? again : above, live, whole).c_str(), out_);
  // Only live lines count, so the next drawing leaves the lines above them standing.
  drawnLines_ = live.size();
  std::fflush(out_);
}

void View::Print(const std::string& line) {
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void View::Flush() { std::fflush(out_); }

}  // namespace quennick::flash
