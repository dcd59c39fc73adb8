#pragma once
// Ports appearing and vanishing, as the port list sees them: one entry per device, under the same
// names, aliases folded. The watcher wakes on the system's own events and lists the ports again only
// then: libudev's monitor of the "tty" subsystem for real devices, and inotify on the folders the list
// reads, which also sees links made by hand or by a udev rule (a simulator's pseudo-terminal linked
// into /dev). Only when neither can be had does it fall back on a slow rescan.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "ports/ports.h"

namespace quennick::ports {

struct PortChange {
  enum Kind { Appeared, Vanished };
  Kind kind = Appeared;
  std::string path;  // as the port list names it: /dev/ttyUSB0
  dev_t device = 0;  // the device number behind the name
};

struct WatchOptions {
  // The last resort: how often the ports are listed again when no event source could be had.
  std::chrono::milliseconds rescanEvery{2000};
  // A device node that this user may not yet open (udev is still giving it its group) is held back
  // until it may, or until this long has passed; then it is reported all the same, so a lasting
  // refusal is seen as the port's failure instead of a receiver silently ignored.
  std::chrono::milliseconds accessGrace{2000};
  // libudev's monitor; used only for the machine's own /dev and /sys.
  bool udev = true;
};

class PortWatcher {
 public:
  // Starts watching `roots`; the ports present now are Present(), and only changes from here on are
  // reported. An error when the device directory cannot be read.
  static core::Result<std::unique_ptr<PortWatcher>> Start(const Roots& roots, const WatchOptions& options = {});
  ~PortWatcher();
  PortWatcher(const PortWatcher&) = delete;
  PortWatcher& operator=(const PortWatcher&) = delete;

  // The USB serial ports known now, in the port list's order.
  std::vector<std::string> Present() const;

  // Blocks until ports appeared or vanished, Wake() was called, or `timeout` passed; the changes seen,
  // a port's vanishing before its coming back. A port whose name now leads to another device vanished
  // and appeared. Called from one thread at a time.
  std::vector<PortChange> Wait(std::chrono::milliseconds timeout);

  // Ends a Wait() now; safe from any thread and from a signal handler.
  void Wake();

  // How changes are learnt: "udev, inotify", "inotify", or "rescan every 2 s".
  std::string Sources() const;

 private:
  struct Impl;
  explicit PortWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quennick::ports
