#pragma once
// The desktop's clipboard, through the frame's ImGui context: the window puts the platform's own
// behind it (SDL's), the headless harness ImGui's in-memory one. Frame thread only, inside a frame.
#include <string>

namespace quennick::ui {

void SetClipboard(const std::string& text);
// The clipboard's text; empty when it holds none.
std::string Clipboard();

}  // namespace quennick::ui
