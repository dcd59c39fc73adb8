/*
 * Draws the screen the pages share: a centred title, a filler, and a row with up to two buttons.
 * It only draws; each page reads the clicks of its own buttons before calling it.
 */
#include "pages/placeholder.h"

#include "ui/label.h"
#include "ui/layout.h"

namespace quennick::pages {

ui::Dimensions PlaceholderLayout(ui::Context& gtx, const ui::Theme& th, const std::string& title, ui::Clickable* back,
                                 const char* backText, ui::Clickable* next, const char* nextText) {
  using namespace ui;
  // The middle child draws nothing and returns its minimum constraint as its size, so it serves
  // purely as space between title and buttons.
  return Column(gtx, {
                         Rigid([&](Context& c) {
                           return Inset::Uniform(16).Layout(c, [&](Context& c2) {
                             return CenterH(c2, [&](Context& c3) { return Label(c3, {.sizeSp = 24, .color = th.Fg}, title); });
                           });
                         }),
                         Flexed(1, [](Context& c) { return Dimensions{c.Constraints.Min}; }),
                         Rigid([&](Context& c) {
                           return Inset::Uniform(16).Layout(c, [&](Context& c2) {
                             return Flex{Axis::Horizontal, Spacing::SpaceBetween}.Layout(
                                 c2, {Rigid([&](Context& c3) {
                                        // A null button gives empty dimensions but keeps its place
                                        // as a child, so the other button stays at its end of the
                                        // row; backText is then not read.
                                        return back ? Button(c3, *back, StandardButton(th, backText)) : Dimensions{};
                                      }),
                                      Flexed(1, [](Context& c3) { return Dimensions{c3.Constraints.Min}; }),
                                      Rigid([&](Context& c3) {
                                        return next ? Button(c3, *next, StandardButton(th, nextText)) : Dimensions{};
                                      })});
                           });
                         }),
                     });
}

}  // namespace quennick::pages
