#include "ports/ports.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

namespace quennick::ports {
namespace {

// The kernel's names for serial lines: USB adapters (ttyUSB, ttyACM, ttyXRUSB), the PC's own UARTs
// (ttyS), the UARTs of ARM boards (ttyAMA, ttyO, ttymxc, ttyHS, ttyTHS, ttyMFD, ttyPS, ttyLP), USB
// gadget lines (ttyGS) and Bluetooth serial links (rfcomm).
constexpr std::array<std::string_view, 14> kSerialPrefixes = {
    "ttyUSB", "ttyACM", "ttyS",   "ttyAMA", "rfcomm", "ttyO",   "ttymxc",
    "ttyHS",  "ttyTHS", "ttyGS",  "ttyXRUSB", "ttyMFD", "ttyPS", "ttyLP",
};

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

}  // namespace

bool isSerialName(std::string_view name) {
  return std::ranges::any_of(kSerialPrefixes, [&](std::string_view p) { return name.starts_with(p); });
}

core::Result<std::vector<std::string>> listSerialPorts(const std::string& devDir) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(devDir.c_str()));
  if (!dir) return core::Fail("open " + devDir + ": " + errnoText(errno));

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return core::Fail("read " + devDir + ": " + errnoText(errno));
      break;
    }
    std::string name = e->d_name;
    if (!isSerialName(name)) continue;
    // stat follows a symbolic link, so a link to a character device counts as one; an entry that
    // vanished meanwhile or a dangling link is left out.
    struct stat st {};
    if (::stat(joinPath(devDir, name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  std::ranges::sort(names);

  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& n : names) paths.push_back(joinPath(devDir, n));
  return paths;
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

core::Result<std::vector<std::string>> GetAvailablePorts(const std::string& devDir) {
  auto all = listSerialPorts(devDir);
  if (!all) return core::Fail(core::Wrap("failed to enumerate serial ports", std::move(all.error())));
  if (all->empty()) return core::Fail("no serial ports found");

  std::vector<std::string> kept;
  for (auto& p : *all) {
    if (shouldIncludePort(p)) kept.push_back(std::move(p));
  }
  if (kept.empty()) return core::Fail("no suitable serial ports found (looking for USB ports on Linux/Mac)");
  return kept;
}

core::Result<std::vector<std::string>> GetAvailablePorts() { return GetAvailablePorts("/dev"); }

}  // namespace quennick::ports
