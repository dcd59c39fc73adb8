/*
 * Holds the upload screen's two buttons, so that they outlast each call of the Layout that draws
 * them.
 */
#pragma once
#include <memory>

#include "app/app_state.h"
#include "ui/context.h"
#include "ui/input.h"
#include "ui/theme.h"

namespace quennick::pages {

struct UploadPage {
  ui::Clickable backBtn;
  ui::Clickable retryBtn;
  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state);
};

std::unique_ptr<UploadPage> NewUploadPage();

}  // namespace quennick::pages
