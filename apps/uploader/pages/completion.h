#pragma once
// The last screen: the logo over the pale photograph, the good news, "Flash Another" and "Close".
#include <functional>
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "assets/asset_set.h"
#include "ui/context.h"
#include "ui/image.h"
#include "ui/input.h"
#include "ui/theme.h"

namespace quennick::pages {

// Ends the process at once with status 0: an upload or file chooser thread may still be running, so
// nothing waits for them and no destructor runs.
[[noreturn]] void exitNow();

struct CompletionPage {
  ui::Clickable flashAnotherBtn;
  ui::Clickable closeBtn;
  ui::Clickable copyBtn;  // "Copy details"
  bool copied = false;    // this visit's details are on the clipboard
  std::optional<ui::Image> logoImg;
  std::optional<ui::Image> backgroundImg;
  bool initialized = false;
  // Where the loaders read the pictures from; tests give a set of their own.
  const assets::AssetSet* assetSet = &assets::FS;
  // What "Close" does; tests replace it to see it called without the test process ending.
  std::function<void()> exitProcess = exitNow;

  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state);
  ui::Dimensions layoutContent(ui::Context& gtx, const ui::Theme& th, app::AppState& state);
  void loadLogo();
  void loadBackground();
};

std::unique_ptr<CompletionPage> NewCompletionPage();

}  // namespace quennick::pages
