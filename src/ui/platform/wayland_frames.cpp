/*
 * Finds out who will draw a window's frame, on a short connection of its own. One roundtrip
 * collects the compositor's globals, and the decoration manager among them settles the answer.
 * Only without it are libdecor's plugin folders searched, each candidate being loaded to see
 * whether it describes itself as a plugin.
 */
#include "ui/platform/wayland_frames.h"

#include <dlfcn.h>
#include <link.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quennick::ui {
namespace {

namespace fs = std::filesystem;

// `data` is the serverSide flag in FindWaylandFrame, which outlives the registry.
void OnGlobal(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  if (std::strcmp(interface, "zxdg_decoration_manager_v1") == 0) *static_cast<bool*>(data) = true;
}
void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener Registry{OnGlobal, OnGlobalRemove};

// The folders libdecor reads its plugins from.
std::vector<fs::path> PluginFolders() {
  std::vector<fs::path> out;
  // Once set, the variable replaces the built-in folder, even when it is empty.
  if (const char* env = std::getenv("LIBDECOR_PLUGIN_DIR"); env) {
    std::string_view rest(env);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      // Empty entries are skipped: "a::b" gives a and b.
      if (colon != 0) out.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return out;
  }
  // Built in: <libdir>/libdecor/plugins-1, libdir being where the library itself lies (the one SDL
  // loaded, or would load).
  void* lib = dlopen("libdecor-0.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return out;
  link_map* map = nullptr;
  if (dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) {
    std::error_code ec;
    // Links are resolved first, since the plugins are sought beside the real file; if that fails,
    // the path as loaded serves.
    const fs::path real = fs::canonical(map->l_name, ec);
    out.push_back((ec ? fs::path(map->l_name) : real).parent_path() / "libdecor" / "plugins-1");
  }
  // Drops only the reference taken here; a library already in use stays loaded.
  dlclose(lib);
  return out;
}

bool IsPlugin(const fs::path& file) {
  if (file.extension() != ".so") return false;
  void* lib = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return false;
  const bool described = dlsym(lib, "libdecor_plugin_description") != nullptr;
  dlclose(lib);
  return described;
}

bool PluginInstalled() {
  for (const fs::path& folder : PluginFolders()) {
    std::error_code ec;
    // A folder that is missing or cannot be read sets `ec`, which ends this loop and lets the next
    // folder have its turn.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (IsPlugin(it->path())) return true;
    }
  }
  return false;
}

}  // namespace

WaylandFrame FindWaylandFrame() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return WaylandFrame::Unreachable;
  bool serverSide = false;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &Registry, &serverSide);
  // The roundtrip returns once the compositor has handled the registry request, so every global of
  // that moment has reached OnGlobal.
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!answered) return WaylandFrame::Unreachable;
  if (serverSide) return WaylandFrame::Compositor;
  return PluginInstalled() ? WaylandFrame::Plugin : WaylandFrame::None;
}

}  // namespace quennick::ui
