#pragma once
// A screen still to be drawn in full: its name, and the buttons that walk the sequence.
#include <string>

#include "app/app_state.h"
#include "ui/button.h"
#include "ui/theme.h"

namespace quennick::pages {

ui::Dimensions PlaceholderLayout(ui::Context& gtx, const ui::Theme& th, const std::string& title, ui::Clickable* back,
                                 const char* backText, ui::Clickable* next, const char* nextText);

}  // namespace quennick::pages
