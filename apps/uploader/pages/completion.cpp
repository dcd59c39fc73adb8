#include "pages/completion.h"

#include <cstdio>
#include <cstdlib>

#include "app/details.h"
#include "app/version_change.h"
#include "pages/picture_screen.h"
#include "ui/button.h"
#include "ui/clipboard.h"

namespace quennick::pages {

using namespace ui;

void exitNow() {
  std::fflush(nullptr);
  std::_Exit(0);
}

std::unique_ptr<CompletionPage> NewCompletionPage() { return std::make_unique<CompletionPage>(); }

// The completion page decodes copies of its own, apart from the splash page's.
void CompletionPage::loadLogo() { logoImg = loadPicture(*assetSet, "logo.png"); }

void CompletionPage::loadBackground() { backgroundImg = loadPicture(*assetSet, "background.png"); }

Dimensions CompletionPage::Layout(Context& gtx, const Theme& th, app::AppState& state) {
  if (!initialized) {
    initialized = true;
    loadLogo();
    loadBackground();
  }
  // "Flash Another" first, so a frame with clicks on both starts over and then ends the program.
  if (flashAnotherBtn.Clicked()) state.DoAgain();
  if (closeBtn.Clicked()) {
    exitProcess();
    return {gtx.Constraints.Max};  // only reached when a test has replaced the exit
  }

  // "Copy details": what a support desk asks for, on the clipboard.
  if (copyBtn.Clicked()) {
    ui::SetClipboard(app::SupportDetails(state));
    copied = true;
  }

  if (gtx.Appeared) {
    flashAnotherBtn.wantFocus = true;
    copied = false;
  }
  return layoutPictureScreen(gtx, backgroundImg, [&](Context& c) { return layoutContent(c, th, state); });
}

Dimensions CompletionPage::layoutContent(Context& gtx, const Theme& th, app::AppState& state) {
  const LabelStyle heading{.sizeSp = th.TextSize * 34 / 16, .color = th.Fg};
  const LabelStyle message{.sizeSp = th.TextSize, .color = th.Fg, .align = TextAlign::Middle};
  // What the receiver ran before and runs now: "quennick-receiver 2.3.0 → 2.4.1".
  const std::string change = state.LastAttempt ? app::VersionChange(state.LastAttempt->receiver) : std::string();
  // The message within a 40 dp inset, each line centred on the window's centre line; the change 12 dp
  // under it.
  auto messageRow = Rigid([&](Context& c) {
    return Inset::Uniform(40).Layout(c, [&](Context& in) {
      return Column(
          in, {
                  Rigid([&](Context& r) {
                    return CenterH(r, [&](Context& k) {
                      return Label(k, message, "Your Quennick Receiver\nhas been successfully updated and reset.");
                    });
                  }),
                  Rigid([&](Context& r) {
                    if (change.empty()) return Dimensions{};
                    return Column(r, {spacerRow(12), Rigid([&](Context& s) {
                                        return CenterH(s, [&](Context& k) { return Label(k, message, change); });
                                      })});
                  }),
              });
    });
  });
  // "Flash Another" at the left end, "Close" at the right end, tops aligned; "Copy details" in the
  // middle of the space between them.
  auto buttons = [&](Context& c) {
    return Flex{Axis::Horizontal, Spacing::End, Alignment::Start}.Layout(
        c, {
               Rigid([&](Context& k) { return Button(k, flashAnotherBtn, StandardButton(th, "Flash Another")); }),
               fillerRow(),
               Rigid([&](Context& k) {
                 return Button(k, copyBtn,
                               StandardButton(th, copied ? app::DetailsCopiedLabel : app::CopyDetailsLabel));
               }),
               fillerRow(),
               Rigid([&](Context& k) { return Button(k, closeBtn, StandardButton(th, "Close")); }),
           });
  };
  return Column(gtx, {
                         spacerRow(80),
                         logoRow(logoImg),
                         spacerRow(30),
                         centredText(heading, "Upload Complete!"),
                         spacerRow(20),
                         messageRow,
                         fillerRow(),
                         buttonRow(buttons),
                     });
}

}  // namespace quennick::pages
