#include "ui/platform/x11_resources.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quennick::ui {

std::optional<std::string> X11ResourceDatabase() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  // The property as it stands now, from the first screen's root window as the toolkits read it.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(dpy, RootWindow(dpy, 0), XA_RESOURCE_MANAGER, 0, 1L << 24, False, XA_STRING, &type, &format,
                         &count, &after, &data) == Success &&
      data && type == XA_STRING && format == 8) {
    out = std::string(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  XCloseDisplay(dpy);
  return out;
}

}  // namespace quennick::ui
