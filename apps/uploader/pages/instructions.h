#pragma once
// The second screen: the wiring diagram, and "< Back" / "Next >".
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "assets/asset_set.h"
#include "ui/context.h"
#include "ui/image.h"
#include "ui/input.h"
#include "ui/theme.h"

namespace quennick::pages {

struct InstructionsPage {
  ui::Clickable backBtn;
  ui::Clickable nextBtn;
  std::optional<ui::Image> diagramImg;
  bool initialized = false;
  // Where the loader reads the diagram from; tests give a set of their own.
  const assets::AssetSet* assetSet = &assets::FS;

  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state);
  void loadDiagram();
};

std::unique_ptr<InstructionsPage> NewInstructionsPage();

}  // namespace quennick::pages
