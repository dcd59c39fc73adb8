#pragma once
// Port discovery: the machine's serial devices, narrowed to the ones that look like USB serial
// adapters, which is how the receiver is connected.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quennick::ports {

// Where the kernel shows its devices. Tests point both at a tree of their own.
struct Roots {
  std::string dev = "/dev";  // the device nodes
  std::string sys = "/sys";  // sysfs: class/tty holds one entry per terminal device
};

// The USB serial ports of the machine as full device paths (/dev/ttyUSB0), in ascending name order,
// each device once (under its kernel name where that passes the filter, else under the first link
// that does). Never empty on success. Errors: "failed to enumerate serial ports: %w", "no serial ports found",
// "no suitable serial ports found (looking for USB ports on Linux/Mac)".
core::Result<std::vector<std::string>> GetAvailablePorts();
core::Result<std::vector<std::string>> GetAvailablePorts(const Roots& roots);

// True when the path, lower-cased, contains "usb" or "ttyacm" (directory part included).
bool shouldIncludePort(std::string_view port);

// Every serial device present, unfiltered, each once, as full paths in ascending byte order of the
// names; a device with several names is listed under its kernel name where it has one, else under the
// first of its links:
//  - each terminal device with hardware behind it: an entry of class/tty with a `device` link whose
//    node exists under the device directory (ttyUSB0, ttyACM0, ttyCH343USB0, ...); a ttyS line whose
//    serial core reports no UART (type 0) is left out;
//  - each symbolic link directly in the device directory that leads to a terminal device: one of
//    class/tty's devices, or a pseudo-terminal's slave (a simulator linked as /dev/ttyUSB9).
// Anything else is no serial port, whatever its name: /dev/usbmon0, a link to /dev/null, the links
// into /proc (/dev/stdin). An error only when the device directory, or an existing class/tty, cannot
// be read; a machine without class/tty has only the links.
core::Result<std::vector<std::string>> listSerialPorts(const Roots& roots);

}  // namespace quennick::ports
