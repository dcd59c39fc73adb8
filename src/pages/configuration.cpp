/*
 * Turns clicks on the two buttons into steps back or forward in the application state, then draws
 * both with the shared placeholder layout.
 */
#include "pages/configuration.h"

#include <cstdlib>

#include "pages/placeholder.h"

namespace quennick::pages {

std::unique_ptr<ConfigurationPage> NewConfigurationPage() { return std::make_unique<ConfigurationPage>(); }

ui::Dimensions ConfigurationPage::Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state) {
  if (backBtn.Clicked()) state.GoBack();
  if (nextBtn.Clicked()) state.GoNext();
  return PlaceholderLayout(gtx, th, "Configuration", &backBtn, "< Back", &nextBtn, "Next >");
}

}  // namespace quennick::pages
