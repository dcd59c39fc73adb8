#pragma once
// A machine's device tree in a temporary folder, for port discovery: root/dev for the nodes and
// root/sys/class/tty for the kernel's terminal devices. Nodes are links to real character devices:
// the slave of a pseudo-terminal that the tree holds open, one per device (a hardware node or a
// simulator's link), or /dev/null and the like for a node that no terminal is behind.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ports/ports.h"

namespace quennick::test_support {

class PortTree {
 public:
  // The root's own path holds neither "usb" nor "ttyacm", or every node would pass the name filter.
  PortTree() {
    for (;;) {
      std::string tmpl = std::filesystem::temp_directory_path() / "qports-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      std::string lower = tmpl;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.find("usb") == std::string::npos && lower.find("ttyacm") == std::string::npos) {
        root_ = tmpl;
        break;
      }
      std::filesystem::remove_all(tmpl);
    }
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_directories(TtyClass());
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    pts_ = ::ptsname(master_);
  }
  ~PortTree() {
    ::close(master_);
    for (int fd : terminals_) ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  PortTree(const PortTree&) = delete;
  PortTree& operator=(const PortTree&) = delete;

  ports::Roots Roots() const { return {.dev = root_ + "/dev", .sys = root_ + "/sys"}; }
  std::string Dev(const std::string& name) const { return root_ + "/dev/" + name; }
  std::string TtyClass() const { return root_ + "/sys/class/tty"; }
  const std::string& Pts() const { return pts_; }

  // A terminal device with hardware behind it (a USB adapter, a UART): its class/tty entry with a
  // `device` link and its node. `uartType` is the serial core's type ("" when the driver has none).
  // The node is a link to `terminal` (a simulator's pseudo-terminal), or else to a pseudo-terminal
  // of its own that the tree holds open: a device of its own whose number the class entry gives, as
  // the kernel's nodes are.
  void AddHardware(const std::string& name, const std::string& uartType = "", std::string terminal = "") {
    if (terminal.empty()) terminal = newTerminal();
    const std::string& slave = terminal;
    struct stat st {};
    if (::stat(slave.c_str(), &st) != 0) std::abort();
    const std::string entry = TtyClass() + "/" + name;
    std::filesystem::create_directories(entry);
    std::filesystem::create_directory_symlink("../../devices/adapter", entry + "/device");
    std::ofstream(entry + "/dev") << ::major(st.st_rdev) << ":" << ::minor(st.st_rdev) << "\n";
    if (!uartType.empty()) std::ofstream(entry + "/type") << uartType << "\n";
    Link(name, slave);
  }
  // A udev alias: a link in dev to another node by its name there (ttyUSB_slot1 -> ttyUSB0).
  void AddAlias(const std::string& name, const std::string& node) { Link(name, node); }
  // A terminal device the kernel has without hardware (a console): class/tty entry without `device`,
  // its device number that of `node`.
  void AddVirtualTerminal(const std::string& name, const std::string& node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) std::abort();
    std::filesystem::create_directories(TtyClass() + "/" + name);
    std::ofstream(TtyClass() + "/" + name + "/dev") << ::major(st.st_rdev) << ":" << ::minor(st.st_rdev) << "\n";
  }
  // A link directly in dev.
  void Link(const std::string& name, const std::string& target) { std::filesystem::create_symlink(target, Dev(name)); }
  // A link to a pseudo-terminal of its own, one per simulator: how a simulator shows up. Returns the
  // terminal's path, for a second link to the same one.
  std::string AddSimulator(const std::string& name) {
    std::string slave = newTerminal();
    Link(name, slave);
    return slave;
  }

 private:
  // A pseudo-terminal held open for the tree's life; its slave's path.
  std::string newTerminal() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
    terminals_.push_back(master);
    return ::ptsname(master);
  }

  std::string root_;
  std::string pts_;
  int master_ = -1;
  std::vector<int> terminals_;  // the masters of the hardware nodes' and simulators' pseudo-terminals
};

}  // namespace quennick::test_support
