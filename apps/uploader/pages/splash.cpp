/*
 * Draws the opening screen and moves on when its button is clicked. Layout loads both pictures on
 * its first call, handles the click, then passes layoutContent to layoutPictureScreen as the front
 * layer. A picture that fails to load stays empty and the rest is still drawn.
 */
#include "pages/splash.h"

#include "pages/picture_screen.h"
#include "ui/button.h"

namespace quennick::pages {

using namespace ui;

std::unique_ptr<SplashPage> NewSplashPage() { return std::make_unique<SplashPage>(); }

void SplashPage::loadLogo() { logoImg = loadPicture(*assetSet, "logo.png"); }

void SplashPage::loadBackground() { backgroundImg = loadPicture(*assetSet, "background.png"); }

Dimensions SplashPage::Layout(Context& gtx, const Theme& th, app::AppState& state) {
  if (!initialized) {
    // Set before loading, so a picture that fails is not tried again every frame.
    initialized = true;
    loadLogo();
    loadBackground();
  }
  // The screen changes from the next frame on; this one still shows the splash page.
  if (nextBtn.Clicked()) state.GoNext();
  if (gtx.Appeared) nextBtn.wantFocus = true;

  return layoutPictureScreen(gtx, backgroundImg, [&](Context& c) { return layoutContent(c, th, state); });
}

Dimensions SplashPage::layoutContent(Context& gtx, const Theme& th, app::AppState& state) {
  // A text size of 16 gives a title of 34.
  const LabelStyle title{.sizeSp = th.TextSize * 34 / 16, .color = th.Fg};
  const LabelStyle body{.sizeSp = th.TextSize, .color = th.Fg};
  // "Next >" at the right end of the row.
  auto buttons = [&](Context& c) {
    return Flex{Axis::Horizontal}.Layout(
        c, {fillerRow(), Rigid([&](Context& k) { return Button(k, nextBtn, StandardButton(th, "Next >")); })});
  };
  // Without a logo its row has no height, so the title starts 50 + 30 = 80 dp down.
  return Column(gtx, {
                         spacerRow(50),
                         logoRow(logoImg),
                         spacerRow(30),
                         centredText(title, "Receiver Firmware Uploader"),
                         spacerRow(10),
                         centredText(body, "Version " + state.Version),
                         fillerRow(),
                         buttonRow(buttons),
                     });
}

}  // namespace quennick::pages
