/*
 * Acts on clicks of its two buttons, then draws them through PlaceholderLayout.
 */
#include "pages/completion.h"

#include <cstdlib>

#include "pages/placeholder.h"

namespace quennick::pages {

std::unique_ptr<CompletionPage> NewCompletionPage() { return std::make_unique<CompletionPage>(); }

ui::Dimensions CompletionPage::Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state) {
  if (flashAnotherBtn.Clicked()) state.DoAgain();
  // _Exit ends the process at once, without running destructors or atexit handlers.
  if (closeBtn.Clicked()) std::_Exit(0);
  return PlaceholderLayout(gtx, th, "Completion", &flashAnotherBtn, "Flash Another", &closeBtn, "Close");
}

}  // namespace quennick::pages
