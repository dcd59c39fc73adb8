/*
 * Steps the application state back on a click of the back button, then draws the screen with that
 * button and Retry.
 */
#include "pages/upload.h"

#include <cstdlib>

#include "pages/placeholder.h"

namespace quennick::pages {

std::unique_ptr<UploadPage> NewUploadPage() { return std::make_unique<UploadPage>(); }

ui::Dimensions UploadPage::Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state) {
  if (backBtn.Clicked()) state.GoBack();
  (void)retryBtn.Clicked();
  return PlaceholderLayout(gtx, th, "Upload", &backBtn, "< Back", &retryBtn, "Retry");
}

}  // namespace quennick::pages
