#include "ports/ports.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <system_error>

namespace quennick::ports {
namespace {

// The pseudo-terminal slaves (/dev/pts/N) have majors 136 to 143 and no entry in class/tty.
constexpr unsigned PtySlaveMajorFirst = 136;
constexpr unsigned PtySlaveMajorLast = 143;

// The system's description of errno, with a lower-case first letter like every error text here.
std::string errnoText(int err) {
  std::string s = std::system_category().message(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in a directory, "." and ".." left out. *missing tells a directory that is not there.
core::Result<std::vector<std::string>> readDir(const std::string& path, bool* missing = nullptr) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    if (missing) *missing = errno == ENOENT;
    return core::Fail("open " + path + ": " + errnoText(errno));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return core::Fail("read " + path + ": " + errnoText(errno));
      return names;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

// The first line of a small sysfs attribute; empty when there is none.
std::string readAttribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool isCharDevice(const std::string& path, dev_t* rdev = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  if (rdev) *rdev = st.st_rdev;
  return true;
}

bool isPtySlave(dev_t d) { return ::major(d) >= PtySlaveMajorFirst && ::major(d) <= PtySlaveMajorLast; }

}  // namespace

namespace {

// A serial device found under one of its names.
struct Found {
  std::string name;  // relative to the device directory
  dev_t device = 0;
  bool kernelName = false;  // the kernel's own name, not a link
};

// Every name of every serial device, in ascending byte order of the names.
core::Result<std::vector<Found>> findSerialDevices(const Roots& roots) {
  std::map<std::string, Found> found;

  // The kernel's terminal devices: those with hardware behind them are serial ports; the device
  // numbers of all of them tell which links lead to a terminal.
  std::set<dev_t> terminals;
  std::set<std::string> kernelNodes;  // the kernel's own names, whether serial ports or not
  const std::string classDir = joinPath(roots.sys, "class/tty");
  bool noClass = false;
  auto ttys = readDir(classDir, &noClass);
  if (!ttys && !noClass) return core::Fail(std::move(ttys.error()));
  for (const std::string& entry : ttys.value_or(std::vector<std::string>{})) {
    const std::string at = joinPath(classDir, entry);
    unsigned maj = 0, min = 0;
    if (std::sscanf(readAttribute(at + "/dev").c_str(), "%u:%u", &maj, &min) == 2)
      terminals.insert(::makedev(maj, min));
    std::string node = entry;  // a device in a folder under /dev is named with "!" for "/"
    std::ranges::replace(node, '!', '/');
    kernelNodes.insert(node);

    struct stat link {};
    if (::lstat((at + "/device").c_str(), &link) != 0) continue;  // a console or a pty: no hardware
    // The serial core keeps a line for every possible UART; type 0 means no UART answered there.
    if (readAttribute(at + "/type") == "0") continue;
    dev_t rdev = 0;
    if (isCharDevice(joinPath(roots.dev, node), &rdev)) found[node] = {node, rdev, true};
  }

  // Links straight under the device directory that lead to a terminal.
  auto entries = readDir(roots.dev);
  if (!entries) return core::Fail(std::move(entries.error()));
  for (std::string& name : *entries) {
    const std::string path = joinPath(roots.dev, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || kernelNodes.contains(name)) continue;
    // /dev/stdin and its kin lead through /proc to whatever terminal the program was started from.
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0 || std::string_view(target, std::size_t(n)).starts_with("/proc/")) continue;
    dev_t rdev = 0;
    if (!isCharDevice(path, &rdev)) continue;
    if (terminals.contains(rdev) || isPtySlave(rdev)) found[name] = {name, rdev, false};
  }

  std::vector<Found> out;
  out.reserve(found.size());
  for (auto& [name, f] : found) out.push_back(std::move(f));
  return out;
}

// Each device once, as full paths in the order of `found`: under its kernel name where that is among
// them, else under its first link (a udev alias such as ttyUSB_slot1 beside its ttyUSB0 names the same
// device, and two uploads through both would fight over it).
std::vector<std::string> onePerDevice(const std::vector<Found>& found, const Roots& roots) {
  std::set<dev_t> named;
  for (const auto& f : found)
    if (f.kernelName) named.insert(f.device);
  std::set<dev_t> linked;
  std::vector<std::string> paths;
  for (const auto& f : found) {
    if (!f.kernelName && (named.contains(f.device) || !linked.insert(f.device).second)) continue;
    paths.push_back(joinPath(roots.dev, f.name));
  }
  return paths;
}

}  // namespace

core::Result<std::vector<std::string>> listSerialPorts(const Roots& roots) {
  auto found = findSerialDevices(roots);
  if (!found) return core::Fail(std::move(found.error()));
  return onePerDevice(*found, roots);
}

bool shouldIncludePort(std::string_view port) {
  std::string lower(port);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view needle : {"usb", "ttyusb", "cu.usb", "ttyacm"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

core::Result<std::vector<std::string>> GetAvailablePorts(const Roots& roots) {
  auto all = findSerialDevices(roots);
  if (!all) return core::Fail(core::Wrap("failed to enumerate serial ports", std::move(all.error())));
  if (all->empty()) return core::Fail("no serial ports found");

  // The names are filtered before each device is taken once, so a device whose kernel name the
  // filter drops stays reachable through a link that passes it.
  std::vector<Found> kept;
  for (auto& f : *all) {
    if (shouldIncludePort(joinPath(roots.dev, f.name))) kept.push_back(std::move(f));
  }
  if (kept.empty()) return core::Fail("no suitable serial ports found (looking for USB ports on Linux/Mac)");
  return onePerDevice(kept, roots);
}

core::Result<std::vector<std::string>> GetAvailablePorts() { return GetAvailablePorts(Roots{}); }

}  // namespace quennick::ports
