#include "pages/instructions.h"

#include <array>
#include <string_view>

#include "pages/picture_screen.h"
#include "ui/button.h"

namespace quennick::pages {

std::unique_ptr<InstructionsPage> NewInstructionsPage() { return std::make_unique<InstructionsPage>(); }

void InstructionsPage::loadDiagram() {
  // The drawn diagram first; a photograph of the wiring stands in for it when it cannot be used.
  constexpr std::array<std::string_view, 2> filenames{"connection-diagram.png", "receiver.jpeg"};
  for (std::string_view name : filenames) {
    diagramImg = loadPicture(*assetSet, name);
    if (diagramImg) return;
  }
}

ui::Dimensions InstructionsPage::Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state) {
  if (!initialized) {
    initialized = true;
    loadDiagram();
  }
  // "< Back" is looked at first; the screen changes from the next frame on.
  if (backBtn.Clicked()) state.GoBack();
  if (nextBtn.Clicked()) state.GoNext();
  if (gtx.Appeared) nextBtn.wantFocus = true;

  using namespace ui;
  gtx.Constraints = Constraints::Exact(gtx.Constraints.Max);
  const LabelStyle body{.sizeSp = th.TextSize, .color = th.Fg};
  return Column(
      gtx, {
               // The diagram area takes whatever height the navigation row leaves; the page has no
               // background of its own, so the window's white shows around the diagram.
               Flexed(1,
                      [&](Context& c) {
                        return Inset::Uniform(16).Layout(c, [&](Context& area) {
                          return Center(area, [&](Context& k) {
                            if (diagramImg) return FittedImage(k, *diagramImg);
                            return Label(k, body, "[Connection Diagram - Image not found]");
                          });
                        });
                      }),
               Rigid([&](Context& c) {
                 return Inset::Uniform(16).Layout(c, [&](Context& row) {
                   return Flex{Axis::Horizontal, Spacing::End, Alignment::Start}.Layout(
                       row, {
                                Rigid([&](Context& k) { return Button(k, backBtn, StandardButton(th, "< Back")); }),
                                fillerRow(),
                                Rigid([&](Context& k) { return Button(k, nextBtn, StandardButton(th, "Next >")); }),
                            });
                 });
               }),
           });
}

}  // namespace quennick::pages
