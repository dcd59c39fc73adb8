#pragma once
// A single-line text editor: typing, pasting and selecting as in any text field. The Return key
// submits instead of breaking the line. Notifications wait in the state until the owner takes them.
#include <string>
#include <vector>

#include "ui/color.h"
#include "ui/context.h"

namespace quennick::ui {

enum class EditorEvent { Change, Submit };

struct EditorStyle {
  float sizeSp = 16;
  Color color = Rgb(0x000000);
  std::string hint;
  Color hintColor = Rgb(0x000000);
  Color selectionColor = Rgb(0x000000);
};

struct EditorState {
  std::string text;
  std::vector<EditorEvent> events;  // since the owner last took them, oldest first
  EditorStyle style;                // set by the owner before each layout
  bool replaced = false;            // the owner set the text; the editing in progress starts over

  // Sets the text from outside, as when a file is chosen; no change notification follows.
  void SetText(std::string t) {
    text = std::move(t);
    replaced = true;
  }
  std::vector<EditorEvent> TakeEvents() {
    std::vector<EditorEvent> out;
    out.swap(events);
    return out;
  }
};

// Takes all the width the constraints allow and one line of height.
Dimensions Editor(Context& gtx, EditorState& state);

}  // namespace quennick::ui
