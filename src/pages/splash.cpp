/*
 * Moves the application state forward on a click, then draws the screen.
 */
#include "pages/splash.h"

#include <cstdlib>

#include "pages/placeholder.h"

namespace quennick::pages {

std::unique_ptr<SplashPage> NewSplashPage() { return std::make_unique<SplashPage>(); }

ui::Dimensions SplashPage::Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state) {
  if (nextBtn.Clicked()) state.GoNext();
  // With a null back button the left slot stays empty.
  return PlaceholderLayout(gtx, th, "Splash", nullptr, "", &nextBtn, "Next >");
}

}  // namespace quennick::pages
