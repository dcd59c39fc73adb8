#include "ports/watcher.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace quennick::ports {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What changes the port list: names made, removed or renamed in the folder, and a node's owner or
// mode changed (udev giving a new node its group).
constexpr std::uint32_t DevEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;
constexpr std::uint32_t ClassEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads everything waiting on a non-blocking descriptor.
void drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// The ports as the port list names them, with the device behind each name. No ports at all, or none
// that passes the filter, is an empty map, not an error.
std::map<std::string, dev_t> listPorts(const Roots& roots) {
  std::map<std::string, dev_t> out;
  auto found = GetAvailablePorts(roots);
  if (!found) return out;
  for (auto& path : *found) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) out.emplace(std::move(path), st.st_rdev);
  }
  return out;
}

}  // namespace

struct PortWatcher::Impl {
  Roots roots;
  WatchOptions options;
  int inotify = -1;
  int wake = -1;
  udev* udevContext = nullptr;
  udev_monitor* monitor = nullptr;
  bool devWatched = false;
  int devWatch = -1;

  mutable std::mutex mu;
  // The ports reported (present, for Present()), and those listed but held back until this user may
  // open them, with when they were first seen.
  std::map<std::string, dev_t> known;
  std::map<std::string, std::pair<dev_t, SteadyClock::time_point>> held;
  SteadyClock::time_point nextRescan{};

  ~Impl() {
    if (monitor) udev_monitor_unref(monitor);
    if (udevContext) udev_unref(udevContext);
    closeFd(inotify);
    closeFd(wake);
  }

  bool rescanOnly() const { return !devWatched && monitor == nullptr; }

  void startUdev() {
    if (!options.udev || roots.dev != "/dev" || roots.sys != "/sys") return;
    udevContext = udev_new();
    if (!udevContext) return;
    // With udev running, its own events come once the node has its group and its links; without it
    // (a container, a board with a plain devtmpfs) the kernel's are all there is.
    const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    monitor = udev_monitor_new_from_netlink(udevContext, source);
    if (monitor && udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor) >= 0) {
      return;
    }
    if (monitor) udev_monitor_unref(monitor);
    monitor = nullptr;
  }

  // Takes every waiting inotify event; the device folder's names removed or moved away go to `gone`
  // as full paths.
  void readInotify(std::set<std::string>& gone) {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(inotify, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->wd == devWatch && e->len > 0 && (e->mask & (IN_DELETE | IN_MOVED_FROM)))
          gone.insert(roots.dev + (roots.dev.ends_with('/') ? "" : "/") + e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  void startInotify() {
    inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return;
    devWatch = ::inotify_add_watch(inotify, roots.dev.c_str(), DevEvents);
    devWatched = devWatch >= 0;
    // sysfs sends no events of its own; a test's tree does, and the udev monitor covers the machine's.
    (void)::inotify_add_watch(inotify, (roots.sys + "/class/tty").c_str(), ClassEvents);
  }

  // Lists the ports again and turns the difference into changes. `gone`: names seen removed since
  // the last look; one listed again has come back (a device node's number is reused: the same
  // adapter plugged in again, a new pseudo-terminal), so it vanished and appeared.
  std::vector<PortChange> rescan(const std::set<std::string>& gone = {}) {
    const auto now = SteadyClock::now();
    auto listed = listPorts(roots);
    std::lock_guard lock(mu);
    std::vector<PortChange> changes;
    for (auto it = known.begin(); it != known.end();) {
      const auto there = listed.find(it->first);
      if (there == listed.end() || there->second != it->second || gone.contains(it->first)) {
        changes.push_back({PortChange::Vanished, it->first, it->second});
        it = known.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(held, [&](const auto& h) {
      const auto there = listed.find(h.first);
      return there == listed.end() || there->second != h.second.first;
    });
    for (const auto& [path, device] : listed) {
      if (known.contains(path)) continue;
      auto h = held.find(path);
      const auto since = h == held.end() ? now : h->second.second;
      if (::access(path.c_str(), R_OK | W_OK) != 0 && now - since < options.accessGrace) {
        held.insert_or_assign(path, std::pair{device, since});
        continue;
      }
      if (h != held.end()) held.erase(h);
      known.emplace(path, device);
      changes.push_back({PortChange::Appeared, path, device});
    }
    return changes;
  }

  // How long a wait may last before something must be looked at again: a port held back, the slow
  // rescan.
  std::chrono::milliseconds nextLook(SteadyClock::time_point now, std::chrono::milliseconds timeout) {
    auto until = now + timeout;
    {
      std::lock_guard lock(mu);
      for (const auto& [path, h] : held) until = std::min(until, h.second + options.accessGrace);
      // A held node is looked at again now and then: its group may come without an event we see.
      if (!held.empty()) until = std::min(until, now + 100ms);
    }
    if (rescanOnly()) until = std::min(until, nextRescan);
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(until - now));
  }
};

PortWatcher::PortWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortWatcher::~PortWatcher() = default;

core::Result<std::unique_ptr<PortWatcher>> PortWatcher::Start(const Roots& roots, const WatchOptions& options) {
  // The device directory must be readable, as for the port list.
  if (auto all = listSerialPorts(roots); !all)
    return core::Fail(core::Wrap("failed to watch serial ports", std::move(all.error())));
  auto impl = std::make_unique<Impl>();
  impl->roots = roots;
  impl->options = options;
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake < 0) return core::Fail("failed to watch serial ports: no event descriptor");
  // The watches go first, so that nothing made while the ports are first listed is missed.
  impl->startUdev();
  impl->startInotify();
  {
    std::lock_guard lock(impl->mu);
    impl->known = listPorts(roots);
  }
  impl->nextRescan = SteadyClock::now() + options.rescanEvery;
  return std::unique_ptr<PortWatcher>(new PortWatcher(std::move(impl)));
}

std::vector<std::string> PortWatcher::Present() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [path, device] : impl_->known) out.push_back(path);
  return out;
}

std::vector<PortChange> PortWatcher::Wait(std::chrono::milliseconds timeout) {
  Impl& w = *impl_;
  const auto deadline = SteadyClock::now() + timeout;
  std::set<std::string> gone;
  for (;;) {
    const auto now = SteadyClock::now();
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {w.wake, POLLIN, 0};
    if (w.inotify >= 0) fds[n++] = {w.inotify, POLLIN, 0};
    if (w.monitor) fds[n++] = {udev_monitor_get_fd(w.monitor), POLLIN, 0};
    const auto wait = w.nextLook(now, std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    const int ready = ::poll(fds, n, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return {};

    bool woken = false, look = false;
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (fds[i].fd == w.wake) {
        drain(w.wake);
        woken = true;
      } else if (fds[i].fd == w.inotify) {
        // The list is read again, once for the whole burst; only the names removed matter here.
        w.readInotify(gone);
        look = true;
      } else {
        while (udev_device* d = udev_monitor_receive_device(w.monitor)) {
          const char* action = udev_device_get_action(d);
          const char* node = udev_device_get_devnode(d);
          if (action && node && std::string_view(action) == "remove") gone.insert(node);
          udev_device_unref(d);
        }
        look = true;
      }
    }
    const auto after = SteadyClock::now();
    bool heldBack;
    {
      std::lock_guard lock(w.mu);
      heldBack = !w.held.empty();
    }
    if (w.rescanOnly() && after >= w.nextRescan) {
      look = true;
      w.nextRescan = after + w.options.rescanEvery;
    }
    if (look || heldBack) {
      auto changes = w.rescan(gone);
      gone.clear();
      if (!changes.empty()) return changes;
    }
    if (woken || after >= deadline) return {};
  }
}

void PortWatcher::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

std::string PortWatcher::Sources() const {
  if (impl_->rescanOnly()) {
    char text[48];
    std::snprintf(text, sizeof text, "rescan every %g s", impl_->options.rescanEvery.count() / 1000.0);
    return text;
  }
  std::string s = impl_->monitor ? "udev" : "";
  if (impl_->devWatched) s += s.empty() ? "inotify" : ", inotify";
  return s;
}

}  // namespace quennick::ports
