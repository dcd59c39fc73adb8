// The POSIX serial port over real pseudo-terminals.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "as_nobody.h"
#include "serial/fake_port.h"
#include "serial/port.h"

namespace quennick::serial {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The master side of a pseudo-terminal; the test plays the device on it.
struct Pty {
  int master = -1;
  std::string path;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    path = ::ptsname(master);
  }
  ~Pty() { closeMaster(); }
  void closeMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void send(const std::vector<std::uint8_t>& b) const {
    ASSERT_EQ(::write(master, b.data(), b.size()), (ssize_t)b.size());
  }
  std::vector<std::uint8_t> receive(std::size_t n) const {
    std::vector<std::uint8_t> out;
    while (out.size() < n) {
      std::uint8_t buf[512];
      ssize_t r = ::read(master, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
};

PortPtr openOrDie(const std::string& path, int baud = 115200) {
  auto p = Open(path, baud);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

TEST(PosixPort, OpenErrors) {
  const auto dir = std::filesystem::temp_directory_path() / ("quennick-serial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto plain = (dir / "not-a-tty").string();
  std::ofstream(plain) << "x";
  Pty pty;
  struct Case {
    std::string path;
    int baud;
    const char* error;
    core::ErrorKind kind;
    std::optional<int> code;
  };
  const Case cases[] = {
      {(dir / "missing").string(), 115200, "no such port", core::ErrorKind::NoDevice, ENOENT},
      {"/dev/null", 115200, "Invalid serial port: error getting term settings: not a serial port",
       core::ErrorKind::NotASerialPort, ENOTTY},
      {dir.string(), 115200, "is a directory", core::ErrorKind::SystemError, EISDIR},
      {plain, 115200, "Invalid serial port: error getting term settings: not a serial port",
       core::ErrorKind::NotASerialPort, ENOTTY},
      {pty.path, 12345, "Invalid serial port: error configuring port: Port speed invalid or not supported",
       core::ErrorKind::SpeedNotSupported, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = Open(c.path, c.baud);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.error);
    EXPECT_EQ(p.error().Kind(), c.kind);
    EXPECT_EQ(p.error().Code(), c.code);
  }
  std::filesystem::remove_all(dir);
}

// Exclusive mode does not hold root back, so the refusals are seen from an ordinary user's process.
TEST(PosixPort, BusyAndPermissionDeniedForAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Pty pty;
  auto held = openOrDie(pty.path);
  auto openAs = [&](mode_t mode) {
    ::chmod(pty.path.c_str(), mode);
    return test_support::RunAsNobody([&] {
             auto p = Open(pty.path, 115200);
             if (p) return std::string("opened");
             const auto k = p.error().Kind();
             return p.error().Text() + (k == core::ErrorKind::PortBusy           ? " (busy)"
                                        : k == core::ErrorKind::PermissionDenied ? " (permission denied)"
                                                                                 : " (another kind)");
           })
        .output;
  };
  EXPECT_EQ(openAs(0666), "Serial port busy (busy)");
  EXPECT_EQ(openAs(0600), "Permission denied (permission denied)");
}

// Exclusive for root too: whoever holds the device's lock (this program through another Open, or any
// other program with flock) keeps every other opener out, without its line being touched; Close and
// the holder's exit give the port back.
TEST(PosixPort, BusyForEveryoneWhileTheLockIsHeld) {
  Pty pty;
  auto held = openOrDie(pty.path, 460800);
  auto second = Open(pty.path, 115200);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "Serial port busy");
  EXPECT_EQ(second.error().Kind(), core::ErrorKind::PortBusy);
  const auto busy = [&] {
    auto p = Open(pty.path, 115200);
    return p ? std::string("opened") : p.error().Text();
  };
  termios t{};
  ASSERT_EQ(::tcgetattr(pty.master, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B460800);  // the refused opener left the line as it was
  if (::geteuid() == 0) {                 // root passes exclusive mode to look at it
    const int look = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int exclusive = -1;
    EXPECT_EQ(::ioctl(look, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);  // and the holder's exclusive mode too
    ::close(look);
  }
  ASSERT_TRUE(held->Close());
  auto third = openOrDie(pty.path);
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->Close());

  // Another program's lock: one taken with flock(1) by a script, then one held by a process that exits.
  int fd = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(busy(), "Serial port busy");
  ::close(fd);
  int ready[2], quit[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(quit), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(quit[1]);
    auto p = Open(pty.path, 115200);
    char c = p ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(quit[0], &c, 1);
    ::_exit(0);  // no Close: the lock goes with the process
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(busy(), "Serial port busy");
  ::close(quit[1]);
  ::waitpid(child, nullptr, 0);
  for (int f : {ready[0], ready[1], quit[0]}) ::close(f);
  // The child's exit leaves exclusive mode set on a pseudo-terminal whose master lives; root passes it.
  if (::geteuid() == 0) {
    EXPECT_TRUE(openOrDie(pty.path));
  }
}

TEST(PosixPort, RawBytesBothWays) {
  Pty pty;
  auto port = openOrDie(pty.path);
  ASSERT_TRUE(port->SetReadTimeout(500ms));
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  ASSERT_EQ(*port->Write(all), all.size());
  EXPECT_EQ(pty.receive(all.size()), all);  // no CR/LF translation, no XON/XOFF taken out

  pty.send(all);
  std::vector<std::uint8_t> got;
  std::array<std::uint8_t, 256> buf;
  while (got.size() < all.size()) {
    auto n = port->Read(std::span(buf).first(100));
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    ASSERT_LE(*n, 100u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, all);
}

TEST(PosixPort, ReadWaitsForTheTimeoutOrReturnsAsSoonAsBytesCome) {
  Pty pty;
  auto port = openOrDie(pty.path);
  ASSERT_TRUE(port->SetReadTimeout(300ms));
  std::array<std::uint8_t, 256> buf;

  auto start = Clock::now();
  auto n = port->Read(buf);
  auto took = Clock::now() - start;
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_GE(took, 300ms);
  // Returns at its timeout, not at some later one; the slack allows for a machine busy with builds.
  EXPECT_LT(took, 1500ms);

  ASSERT_TRUE(port->SetReadTimeout(2000ms));
  std::thread device([&] {
    std::this_thread::sleep_for(50ms);
    pty.send({1, 2, 3});
  });
  start = Clock::now();
  n = port->Read(buf);
  took = Clock::now() - start;
  device.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_LT(took, 1000ms);
}

// A line that takes no more bytes (nobody reads the other end: a hung adapter) fails the write once
// it has taken nothing for the stall limit, instead of holding the upload for ever; a reader that
// takes the bytes lets the next write through.
TEST(PosixPort, AWriteTheLineNeverTakesFailsAfterTheStallLimit) {
  Pty pty;
  auto port = openOrDie(pty.path);
  const std::vector<std::uint8_t> lots(1 << 20, 0x55);
  const auto start = Clock::now();
  auto n = port->Write(lots);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), WriteStalledText);
  EXPECT_EQ(n.error().Kind(), core::ErrorKind::WriteStalled);
  EXPECT_GE(took, WriteStallLimit);
  EXPECT_LT(took, WriteStallLimit + 5s);

  // Once the other end reads, the port is still usable: what it held comes out, then the new bytes.
  const std::vector<std::uint8_t> some{1, 2, 3};
  std::thread writer([&] { n = port->Write(some); });
  std::vector<std::uint8_t> got;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && !(got.size() >= 3 && std::equal(some.begin(), some.end(), got.end() - 3))) {
    pollfd p{pty.master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t r = ::read(pty.master, buf, sizeof buf);
    if (r > 0) got.insert(got.end(), buf, buf + r);
  }
  writer.join();
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_GE(got.size(), 3u);
  EXPECT_TRUE(std::equal(some.begin(), some.end(), got.end() - 3));
  EXPECT_TRUE(std::all_of(got.begin(), got.end() - 3, [](std::uint8_t b) { return b == 0x55; }));
}

// After a write that failed (the line stalled, or the device failed it) the port drops the output
// the driver still holds before it closes: close() would otherwise wait for it the driver's closing
// wait, 30 s on a USB adapter (a pseudo-terminal does not wait, hence the system calls in memory).
// After a write that went out whole nothing is dropped: the last command must reach the device.
TEST(PosixPort, AFailedWriteDropsTheUnsentOutputBeforeTheClose) {
  struct Case {
    const char* name;
    std::size_t accepts;
    int writeErrno;
    std::vector<std::size_t> writes;  // sizes, in order
    bool dropped;
  };
  const Case cases[] = {
      {"a write that stalls", 10, 0, {100}, true},
      {"a write the device fails", 10, EIO, {100}, true},
      {"a write that goes out", 1000, 0, {100}, false},
      {"a stalled write, then one the line takes", 150, 0, {200, 10}, false},
  };
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal term;
    term.accepts = c.accepts;
    term.writeErrno = c.writeErrno;
    auto port = AdoptTerminal(fd, term.Calls());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      if (i > 0) term.accepts = SIZE_MAX;  // the line moves again
      const std::vector<std::uint8_t> data(c.writes[i], 0x55);
      EXPECT_EQ(bool(port->Write(data)), i > 0 || c.accepts >= data.size());
    }
    ASSERT_TRUE(port->Close());
    ASSERT_FALSE(term.calls.empty());
    EXPECT_EQ(term.calls.back(), "close");
    const auto flush = std::find(term.calls.begin(), term.calls.end(), "tcflush output");
    EXPECT_EQ(flush != term.calls.end(), c.dropped);
    if (c.dropped) {
      EXPECT_EQ(flush + 1, term.calls.end() - 1) << "the output is dropped just before the close";
    }
  }
  ::close(fd);
}

TEST(PosixPort, FlushDropsWhatWasNotRead) {
  Pty pty;
  auto port = openOrDie(pty.path);
  ASSERT_TRUE(port->SetReadTimeout(100ms));
  pty.send({9, 9, 9});
  std::array<std::uint8_t, 16> buf;
  // Wait until the bytes are there, then drop them.
  for (auto deadline = Clock::now() + 2s; Clock::now() < deadline;) {
    int pending = 0;
    ::ioctl(pty.master, TIOCOUTQ, &pending);
    if (pending == 0) break;
  }
  ASSERT_TRUE(port->ResetInputBuffer());
  pty.send({7});
  auto n = port->Read(buf);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 7);
}

TEST(PosixPort, LineSettings) {
  Pty pty;
  auto port = openOrDie(pty.path);
  termios t{};
  ASSERT_EQ(::tcgetattr(pty.master, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));

  ASSERT_TRUE(port->SetBaudRate(460800));
  ASSERT_EQ(::tcgetattr(pty.master, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B460800);

  auto bad = port->SetBaudRate(12345);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Port speed invalid or not supported");
  EXPECT_EQ(bad.error().Kind(), core::ErrorKind::SpeedNotSupported);

  // A pseudo-terminal has no modem lines.
  for (auto r : {port->SetDTR(true), port->SetRTS(false)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "inappropriate ioctl for device");
    EXPECT_EQ(r.error().Kind(), core::ErrorKind::NotASerialPort);
    EXPECT_EQ(r.error().Code(), ENOTTY);
  }
}

// The line's settings as a comparable text: flags, control characters and speeds.
std::string settingsOf(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  std::string s = std::to_string(t.c_iflag) + " " + std::to_string(t.c_oflag) + " " + std::to_string(t.c_cflag) +
                  " " + std::to_string(t.c_lflag) + " " + std::to_string(::cfgetispeed(&t)) + " " +
                  std::to_string(::cfgetospeed(&t)) + " cc";
  for (cc_t c : t.c_cc) s += " " + std::to_string(c);
  return s;
}

// Whatever way the port ends, the line is given back as it was found: a terminal in cooked mode at
// 9600 with its own control characters is cooked at 9600 again. Hardware flow control alone stays off.
TEST(PosixPort, TheLineIsGivenBackAsItWasFound) {
  const struct {
    const char* name;
    bool flowControl;
    std::function<void(const std::string& path)> use;
  } cases[] = {
      {"used and closed", false,
       [](const std::string& path) {
         auto port = openOrDie(path);
         ASSERT_TRUE(port);
         ASSERT_TRUE(port->Write(std::vector<std::uint8_t>{0xc0, 0xc0}));
         ASSERT_TRUE(port->SetBaudRate(921600));
         ASSERT_TRUE(port->Close());
       }},
      {"dropped without a close (an upload cancelled)", false,
       [](const std::string& path) {
         auto port = openOrDie(path, 460800);
         ASSERT_TRUE(port);
       }},
      {"refused at the speed", false, [](const std::string& path) { ASSERT_FALSE(Open(path, 12345)); }},
      {"found with hardware flow control", true, [](const std::string& path) { ASSERT_TRUE(openOrDie(path)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.master, &t), 0);
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL | IXON;
    t.c_cflag |= HUPCL;
    t.c_cc[VINTR] = 7;
    t.c_cc[VMIN] = 3;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ASSERT_EQ(::tcsetattr(pty.master, TCSANOW, &t), 0);
    const std::string before = settingsOf(pty.master);
    if (c.flowControl) {
      t.c_cflag |= CRTSCTS;
      ASSERT_EQ(::tcsetattr(pty.master, TCSANOW, &t), 0);
    }
    c.use(pty.path);
    EXPECT_EQ(settingsOf(pty.master), before);
  }
}

TEST(PosixPort, DeviceGoneAndClosedPortReadAsClosed) {
  Pty pty;
  auto port = openOrDie(pty.path);
  ASSERT_TRUE(port->SetReadTimeout(2000ms));
  pty.closeMaster();
  std::array<std::uint8_t, 16> buf;
  auto start = Clock::now();
  auto r = port->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Port has been closed");
  EXPECT_EQ(r.error().Kind(), core::ErrorKind::PortClosed);
  EXPECT_LT(Clock::now() - start, 1s);
  auto w = port->Write(std::vector<std::uint8_t>{1});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "Port has been closed");
  EXPECT_EQ(w.error().Kind(), core::ErrorKind::PortClosed);

  Pty other;
  auto second = openOrDie(other.path);
  EXPECT_TRUE(second->Close());
  EXPECT_TRUE(second->Close());
  EXPECT_EQ(second->Read(buf).error().Text(), "Port has been closed");
  EXPECT_EQ(second->Write(std::vector<std::uint8_t>{1}).error().Text(), "Port has been closed");
  EXPECT_EQ(second->Read(buf).error().Kind(), core::ErrorKind::PortClosed);
}

}  // namespace
}  // namespace quennick::serial
