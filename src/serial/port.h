#pragma once
// The serial port as the bootloader client sees it: an open line with a read timeout, reads that
// return whatever has arrived, writes, an input flush, the two modem-control lines and a speed change.
// Open() gives the POSIX implementation; FakePort (fake_port.h) is an in-memory one for tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace quennick::serial {

// The text of every operation on a port that was closed or whose device went away (unplugged
// adapter, hung-up line).
inline constexpr const char* PortClosedText = "Port has been closed";
// A write the line took no byte of for WriteStallLimit: the adapter hangs, or its line is held.
inline constexpr const char* WriteStalledText = "timeout writing to port (no data taken for 3 s)";
inline constexpr std::chrono::milliseconds WriteStallLimit{3000};
// Open error causes (kinds PortBusy, PermissionDenied, NoDevice, NotASerialPort, SpeedNotSupported).
inline constexpr const char* PortBusyText = "Serial port busy";
inline constexpr const char* PermissionDeniedText = "Permission denied";
inline constexpr const char* NoSuchPortText = "no such port";
inline constexpr const char* NotASerialPortText = "not a serial port";
inline constexpr const char* InvalidPortText = "Invalid serial port";
inline constexpr const char* SpeedNotSupportedText = "Port speed invalid or not supported";

class Port {
 public:
  virtual ~Port() = default;

  // Waits until at least one byte is there or the read timeout passes. Returns the count delivered at
  // once (1 to buf.size()), or 0 when the timeout passed without data (an end-of-file counts as 0).
  virtual core::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Writes every byte; returns how many went out. Fails with WriteStalledText when the line takes no
  // byte for WriteStallLimit, so a hung adapter never holds a write for ever.
  virtual core::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  virtual core::Status SetReadTimeout(std::chrono::milliseconds timeout) = 0;
  // Discards every byte received and not yet read.
  virtual core::Status ResetInputBuffer() = 0;
  // Discards both ways: every byte received and not yet read, and every byte written and not yet
  // sent. A port with no output queue of its own only drops its input.
  virtual core::Status ResetBuffers() { return ResetInputBuffer(); }
  // Assert (true) or release (false) one modem-control line, leaving the other alone.
  virtual core::Status SetDTR(bool on) = 0;
  virtual core::Status SetRTS(bool on) = 0;
  // Changes the speed of the open port, 8 data bits, no parity, one stop bit. The read timeout stays.
  virtual core::Status SetBaudRate(int baud) = 0;
  // Closing twice is harmless; every other operation on a closed port fails with PortClosedText.
  virtual core::Status Close() = 0;
};

using PortPtr = std::unique_ptr<Port>;

// Opens a terminal device for exclusive use at `baud`, 8N1, raw, with no flow control. Exclusive for
// root too: an advisory lock (flock) on the device is taken before the line is touched and given back
// on Close(); a lock another opener holds fails with PortBusyText, like exclusive mode does. Close(),
// and an Open() that fails once it has touched the line, give the line back with the settings it was
// found with (but for hardware flow control, which would take the RTS line: left off).
core::Result<PortPtr> Open(const std::string& path, int baud);

// Whether the speed is one of the terminal's standard speeds (50 to 4000000), the only ones a port
// can be set to.
bool IsStandardSpeed(int baud);

// How the upload driver gets its port; tests hand in one that returns a fake.
using PortOpener = std::function<core::Result<PortPtr>(const std::string& path, int baud)>;

// The calls a POSIX port makes to write and to close, and its clock: the system's own unless a test
// hands in others to see what a port does with a line that stalls or fails.
struct TerminalCalls {
  std::function<long(int fd, const void* data, std::size_t size)> write;
  std::function<int(int fd, short events, int timeoutMs)> poll;  // > 0 when the event came
  std::function<int(int fd, int queue)> tcflush;
  std::function<int(int fd)> close;
  std::function<std::chrono::steady_clock::time_point()> now;
};
TerminalCalls SystemTerminalCalls();

// A port over an open terminal `fd`, already set up as Open() sets it up, making its writes and its
// close through `calls`.
PortPtr AdoptTerminal(int fd, TerminalCalls calls);

// The system's text for an errno value, lower case as our error texts are ("no such file or
// directory").
std::string SystemErrorText(int err);

// The errors of the serial layer, each with the kind callers switch on. SystemError is the one place
// errno becomes a kind (EACCES PermissionDenied, EBUSY PortBusy, ENOENT, ENODEV and ENXIO NoDevice,
// ENOTTY NotASerialPort, any other SystemError), with the system's text and errno as its code; ClosedError is
// PortClosedText, of a closed port or a device gone while in use.
core::Error SystemError(int err);
core::Error ClosedError();

}  // namespace quennick::serial
