#pragma once
// Who draws a Wayland window's frame (title bar, close button): the compositor, when it offers
// server-side decorations (xdg-decoration: sway, KDE), or else the program through libdecor, which
// draws one only with a plugin (GNOME's mutter offers no server-side decorations). SDL takes the
// compositor's frame where offered and libdecor otherwise; without a plugin libdecor draws nothing and
// the window is a bare rectangle that cannot be moved or closed with the mouse.

namespace quennick::ui {

enum class WaylandFrame {
  Compositor,   // the compositor draws it
  Plugin,       // libdecor draws it with a plugin it will find
  None,         // nobody: a window without title bar
  Unreachable,  // no Wayland compositor to ask
};

// Asks the compositor of WAYLAND_DISPLAY whether it offers server-side decorations, and otherwise looks
// for a plugin where libdecor looks: the folders of LIBDECOR_PLUGIN_DIR (':' between them), or
// libdecor/plugins-1 beside the libdecor library itself. A plugin is a ".so" file there that loads and
// names itself a libdecor plugin, as libdecor judges one.
WaylandFrame FindWaylandFrame();

}  // namespace quennick::ui
