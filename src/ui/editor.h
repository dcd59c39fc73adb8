#pragma once
// A single-line text editor: typing, pasting and selecting as in any text field. The Return key
// submits instead of breaking the line. Notifications wait in the state until the owner takes them.
//
// The editor takes its keys and pointer at the start of a frame, before the page is laid out, where
// the last frame drew it (TakeEditorInput): the page's layout then sees the text that this same frame
// shows. Every way the text changes is a change notification: typing, deleting, cutting, pasting,
// undoing and redoing, and Escape, which puts back the text from before the editing began.
#include <string>
#include <utility>
#include <vector>

#include "ui/color.h"
#include "ui/context.h"
#include "ui/ops.h"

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
  bool inputTaken = false;          // this frame's input has been taken (TakeEditorInput)
  bool wantFocus = false;           // take the keyboard when next drawn (Tab, a screen that appears)
  bool wantBlur = false;            // give the keyboard up when next drawn (Tab out of the field)
  bool active = false;              // being edited: it has the keyboard (as of its last drawing)
  // The text field under it holds 16-bit characters of well-formed UTF-8: each character beyond
  // U+FFFF, each byte that begins no UTF-8 character (a Latin-1 name) and each of the private-use
  // characters the stand-ins are taken from, in the text or typed, gets a private-use stand-in for as
  // long as the editor lives, so every byte the user did not touch comes back as it was. Keys: the
  // stand-in.
  std::vector<std::pair<unsigned, std::string>> standIns;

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

// Inside the frame's ImGui window, before the layout: each editor of `last` (the operations of the
// frame before) that is being edited, or that the pointer's button is down on, takes this frame's
// input where it was drawn. Nothing is drawn.
void TakeEditorInput(const Ops& last, const Fonts& fonts);

// Draws the editor of `op`. An editor whose input was taken this frame is drawn without taking it
// again; any other takes it here.
void DrawEditor(const Op& op, const Fonts& fonts);

}  // namespace quennick::ui
