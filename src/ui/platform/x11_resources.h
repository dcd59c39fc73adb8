#pragma once
// The X resource database of the display SDL uses: the root window's RESOURCE_MANAGER property, which
// the desktop fills (xrdb) and every toolkit reads its Xft.dpi from. Kept apart from the window code:
// the X headers' macros (Status, None, Bool) clash with ours.
#include <optional>
#include <string>

namespace quennick::ui {

// The database's text, or nothing when no X display can be opened or the property is not set. Opens
// a connection of its own for the moment it takes.
std::optional<std::string> X11ResourceDatabase();

}  // namespace quennick::ui
