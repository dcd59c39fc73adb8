#pragma once
// The drop-down selector: a boxed trigger showing the chosen option and an arrow; a click opens the
// option list right under it, drawn over everything else in the window and taking pointer input
// first. The widget only reports an index (Selected); what it means is the owner's business.
#include <deque>
#include <string>
#include <vector>

#include "ui/context.h"
#include "ui/input.h"
#include "ui/list.h"
#include "ui/theme.h"

namespace quennick::widgets {

struct Dropdown {
  // The options in display order; the owner may replace the list between frames.
  std::vector<std::string> Options;
  // The chosen index, -1 for nothing. Any value is kept; one outside Options reads as nothing chosen.
  int Selected = -1;
  bool isOpen = false;
  ui::Clickable triggerBtn;
  // One click state per option row, grown on demand and never shrunk. A deque: the input router keeps
  // the addresses of click states between frames, so they must never move.
  std::deque<ui::Clickable> optionButtons;
  // The open list's scroll position, kept across closing and reopening.
  ui::ListState list;
  // The row the arrow keys point at while the list is open (-1: none); Return chooses it.
  int highlighted = -1;
  // What was typed to find a port by its last characters, and when the last character came.
  std::string typeAhead;
  double typedAt = -1e9;

  // Handles the clicks and keys registered since the last frame, then draws the trigger (and the open list on
  // top of everything). Returns the trigger's size alone, the same whether the list is open or not.
  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th);
};

// A closed dropdown with these options and nothing chosen.
Dropdown NewDropdown(std::vector<std::string> options);

}  // namespace quennick::widgets
