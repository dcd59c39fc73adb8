#pragma once
// The first screen: the logo over the pale railway photograph, the title and version, and "Next >".
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "assets/asset_set.h"
#include "ui/context.h"
#include "ui/image.h"
#include "ui/input.h"
#include "ui/layout.h"
#include "ui/theme.h"

namespace quennick::pages {

struct SplashPage {
  ui::Clickable nextBtn;
  std::optional<ui::Image> logoImg;
  std::optional<ui::Image> backgroundImg;
  bool initialized = false;
  // Where the loaders read the pictures from; tests give a set of their own.
  const assets::AssetSet* assetSet = &assets::FS;

  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state);
  ui::Dimensions layoutContent(ui::Context& gtx, const ui::Theme& th, app::AppState& state);
  void loadLogo();
  void loadBackground();
};

std::unique_ptr<SplashPage> NewSplashPage();

}  // namespace quennick::pages
