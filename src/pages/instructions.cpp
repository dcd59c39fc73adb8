/*
 * Passes a click on either button to the application state as a step back or forward, then has
 * PlaceholderLayout draw the titled screen.
 */
#include "pages/instructions.h"

#include <cstdlib>

#include "pages/placeholder.h"

namespace quennick::pages {

std::unique_ptr<InstructionsPage> NewInstructionsPage() { return std::make_unique<InstructionsPage>(); }

ui::Dimensions InstructionsPage::Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state) {
  if (backBtn.Clicked()) state.GoBack();
  if (nextBtn.Clicked()) state.GoNext();
  return PlaceholderLayout(gtx, th, "Instructions", &backBtn, "< Back", &nextBtn, "Next >");
}

}  // namespace quennick::pages
