#pragma once
// Port discovery: the machine's serial devices, narrowed to the ones that look like USB serial
// adapters, which is how the receiver is connected.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quennick::ports {

// The USB serial ports of the machine as full device paths (/dev/ttyUSB0), in ascending name order.
// Never empty on success. Errors: "failed to enumerate serial ports: %w", "no serial ports found",
// "no suitable serial ports found (looking for USB ports on Linux/Mac)".
core::Result<std::vector<std::string>> GetAvailablePorts();
// The same over another device directory (tests use a directory of their own).
core::Result<std::vector<std::string>> GetAvailablePorts(const std::string& devDir);

// True when the path, lower-cased, contains "usb" or "ttyacm" (directory part included).
bool shouldIncludePort(std::string_view port);

// Every serial device in devDir, unfiltered: the entries whose names start with one of the serial
// prefixes below and that are character devices (a symbolic link counts when it leads to one).
// Full paths in ascending byte order of the names; an error only when the directory cannot be read.
core::Result<std::vector<std::string>> listSerialPorts(const std::string& devDir);

// Whether a directory entry's name is one of the usual serial device names: one of the prefixes
// ttyUSB, ttyACM, ttyS, ttyAMA, rfcomm, ttyO, ttymxc, ttyHS, ttyTHS, ttyGS, ttyXRUSB, ttyMFD, ttyPS,
// ttyLP, followed by anything (ttyUSB0, ttyS12, ttySAC0, ttyUSB-receiver).
bool isSerialName(std::string_view name);

}  // namespace quennick::ports
