#pragma once
// The desktop's scale factor: how many pixels one dp is, as the desktop's own toolkits choose it.
#include <optional>
#include <string_view>

namespace quennick::ui {

// The scale from the desktop's settings on X11: `gdkScale` is the GDK_SCALE variable (a whole number
// wins when it is one), `resources` the X resource database (the root window's RESOURCE_MANAGER
// property), whose Xft.dpi over 96 gives the scale in quarter steps. Always 1 to 4; 1 when neither says.
float DesktopScale(std::optional<std::string_view> gdkScale, std::optional<std::string_view> resources);

// The Xft.dpi setting of an X resource database, if it holds a usable one.
std::optional<double> XftDpi(std::string_view resources);

}  // namespace quennick::ui
