/*
 * Copies clipboard text through ImGui, turning a null result into an empty string.
 */
#include "ui/clipboard.h"

#include <imgui.h>

namespace quennick::ui {

void SetClipboard(const std::string& text) { ImGui::SetClipboardText(text.c_str()); }

std::string Clipboard() {
  const char* text = ImGui::GetClipboardText();
  return text ? text : "";
}

}  // namespace quennick::ui
