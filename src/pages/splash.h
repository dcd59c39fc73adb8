/*
 * Keeps the splash screen's one button between calls of Layout, which reads its click and draws
 * it.
 */
#pragma once
#include <memory>

#include "app/app_state.h"
#include "ui/context.h"
#include "ui/input.h"
#include "ui/theme.h"

namespace quennick::pages {

struct SplashPage {
  ui::Clickable nextBtn;
  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state);
};

std::unique_ptr<SplashPage> NewSplashPage();

}  // namespace quennick::pages
