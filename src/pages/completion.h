/*
 * Holds the completion screen's two buttons between calls of Layout, which reads their clicks and
 * then draws them.
 */
#pragma once
#include <memory>

#include "app/app_state.h"
#include "ui/context.h"
#include "ui/input.h"
#include "ui/theme.h"

namespace quennick::pages {

struct CompletionPage {
  ui::Clickable flashAnotherBtn;
  ui::Clickable closeBtn;
  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state);
};

std::unique_ptr<CompletionPage> NewCompletionPage();

}  // namespace quennick::pages
