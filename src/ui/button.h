#pragma once
// The standard button: a rounded fill, its label, the hover/focus and disabled fills, and the ripple
// that each press draws inside the button's rounded shape.
#include <string>

#include "ui/color.h"
#include "ui/context.h"
#include "ui/input.h"
#include "ui/layout.h"

namespace quennick::ui {

struct Theme;

struct ButtonStyle {
  std::string text;
  Color background;
  Color color;
  float textSizeSp = 14;
  float cornerRadiusDp = 4;
  Inset inset{10, 12, 10, 12};
  bool disabled = false;
};

// The standard look: contrast colours of the theme, label at seven eighths of the text size.
ButtonStyle StandardButton(const Theme& th, std::string text);

// The keyboard focus mark: a ring 2 dp wide in the theme's contrast background, 2 dp outside the
// focused control, over the white around it (about 6.9:1 against white, well above 3:1).
inline const Color FocusRingColor = Rgb(0x3F51B5);
void FocusRing(Context& gtx, RectF box);

// Lays the button out at its natural size, or the constraints' minimum if that is larger. Clicks are
// registered in `state`; the owner reads them with state.Clicked() before laying the button out.
Dimensions Button(Context& gtx, Clickable& state, const ButtonStyle& style);

// The ripple of one press at time `now`: diameter in pixels and alpha (0 to 1); visible is false once
// it has faded out.
struct RippleShape {
  float diameter = 0;
  float alpha = 0;
  bool visible = false;
};
RippleShape Ripple(const Press& p, double now, float longerSide);

}  // namespace quennick::ui
