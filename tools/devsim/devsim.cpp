#include "devsim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <nettle/md5.h>

namespace quennick::devsim {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t END = 0xC0, ESC = 0xDB, ESC_END = 0xDC, ESC_ESC = 0xDD;
constexpr std::uint8_t OP_FLASH_BEGIN = 0x02, OP_FLASH_DATA = 0x03, OP_FLASH_END = 0x04, OP_SYNC = 0x08,
                       OP_SPI_ATTACH = 0x0D, OP_CHANGE_BAUDRATE = 0x0F;
constexpr std::uint32_t SECTOR = 4096;
constexpr int ROM_BAUD = 115200;

// What the ROM prints after a reset into download mode, before any frame.
constexpr const char* BOOT_TEXT =
    "ets Jun  8 2016 00:22:57\r\n\r\n"
    "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n"
    "waiting for download\r\n";
constexpr const char* NOISE_TEXT = "\r\n~noise~\x01\xfe\r\n";

struct Speed {
  int baud;
  speed_t constant;
};
constexpr Speed SPEEDS[] = {{9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
                            {115200, B115200},   {230400, B230400},   {460800, B460800},   {921600, B921600},
                            {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000}};

std::optional<speed_t> speedConstant(int baud) {
  for (auto s : SPEEDS)
    if (s.baud == baud) return s.constant;
  return std::nullopt;
}

std::uint32_t word(const Bytes& d, std::size_t at) {
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (std::uint32_t{d[at + 3]} << 24);
}

Bytes slipFrame(const Bytes& packet) {
  Bytes out{END};
  for (auto b : packet) {
    if (b == END) {
      out.insert(out.end(), {ESC, ESC_END});
    } else if (b == ESC) {
      out.insert(out.end(), {ESC, ESC_ESC});
    } else {
      out.push_back(b);
    }
  }
  out.push_back(END);
  return out;
}

std::string errnoText(int err) { return std::strerror(err); }

// What the ROM answers SPI_FLASH_MD5 with: the digest as 32 lower-case hex digits.
std::string md5Hex(const std::uint8_t* data, std::size_t size) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, size, data);
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  std::string hex;
  for (std::uint8_t b : digest) {
    static constexpr char digits[] = "0123456789abcdef";
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xF]);
  }
  return hex;
}

// A fresh pseudo-terminal in packet mode (so the host's input flushes show), raw at the ROM's speed
// until the host sets the line up itself. Returns the master and the slave's path.
core::Result<std::pair<int, std::string>> openPty() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0) return core::Fail("cannot create a pseudo-terminal: " + errnoText(errno));
  char name[128];
  int one = 1;
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0 ||
      ::ioctl(m, TIOCPKT, &one) != 0) {
    int err = errno;
    ::close(m);
    return core::Fail("cannot set up the pseudo-terminal: " + errnoText(err));
  }
  termios t{};
  if (::tcgetattr(m, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    ::tcsetattr(m, TCSANOW, &t);
  }
  return std::pair{m, std::string(name)};
}

}  // namespace

struct Simulator::Impl {
  Options opt;
  Faults faults;
  int master = -1;
  int stopFd = -1;
  std::string ptyPath;   // under `mu`: a replug changes it
  std::thread thread;
  std::mutex stopMu;
  bool stopped = false;

  mutable std::mutex mu;  // the flash and the statistics, read from other threads
  Bytes flash;
  Stats stats;

  // The simulator thread's own state.
  bool hostGone = false;      // no process has the slave side open
  bool hostReopened = true;   // the slave was (re)opened since the last reset
  bool inLoader = false;      // a fresh device runs its application until it is reset
  bool synced = false;
  bool dead = false;          // a stop fault struck: nothing more is answered until a reset
  bool faultStruck = false;
  int line = 0;               // counts the lines made: a replug starts a new one
  struct Extra {              // what the delay and junk faults add to the answer being made
    std::chrono::milliseconds delay{0};
    Bytes junk;
    bool halfData = false;
  } extra;
  int baud = ROM_BAUD;
  int syncsSeen = 0;
  struct FlashJob {
    bool active = false;
    std::uint32_t eraseSize = 0, numBlocks = 0, blockSize = 0, offset = 0, nextSeq = 0;
  } job;
  // SLIP decoder state; frames may span reads.
  bool inFrame = false, escaped = false, badFrame = false;
  Bytes frame;
  std::size_t rawLen = 0;
  // Answers waiting for their modelled release time, in order.
  struct Out {
    Clock::time_point at;
    Bytes bytes;
    std::function<void()> after;
  };
  std::deque<Out> outs;

  void run();
  void onFlush();
  void onBytes(const std::uint8_t* p, std::size_t n);
  void onFrame(const Bytes& f, std::size_t wireLen);
  void reset();
  void hangup();
  void hostClosed();
  void writeLine(const std::uint8_t* p, std::size_t n);
  void answer(std::uint8_t op, std::size_t requestWire, Bytes payload, std::uint8_t status, std::uint8_t error,
              double deviceMs = 0, std::function<void()> after = {}, int copies = 1);
  void fail(std::uint8_t op, std::size_t requestWire, std::uint8_t error) { answer(op, requestWire, {}, 1, error); }
  std::optional<speed_t> hostSpeed() const;
  void handleFlashBegin(const Bytes& d, std::size_t wire);
  void handleFlashData(const Bytes& d, std::uint8_t chk, std::size_t wire);
};

std::optional<speed_t> Simulator::Impl::hostSpeed() const {
  termios t{};
  // On a pseudo-terminal's master side, the terminal settings are the slave's: the host's line.
  if (master < 0 || ::tcgetattr(master, &t) != 0) return std::nullopt;
  return ::cfgetospeed(&t);
}

void Simulator::Impl::writeLine(const std::uint8_t* p, std::size_t n) {
  const auto giveUp = Clock::now() + std::chrono::milliseconds(200);
  while (n > 0 && master >= 0) {
    ssize_t w = ::write(master, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // The host does not read (or is gone): wait a little for room, then drop the rest as a line would.
    if (w < 0 && errno == EAGAIN && Clock::now() < giveUp) {
      pollfd pf{master, POLLOUT, 0};
      ::poll(&pf, 1, 10);
      continue;
    }
    return;
  }
}

void Simulator::Impl::reset() {
  if (faults.once && faultStruck) faults = Faults{};
  faultStruck = false;
  inLoader = true;
  synced = false;
  dead = false;
  baud = ROM_BAUD;
  job = {};
  inFrame = escaped = badFrame = false;
  frame.clear();
  {
    std::lock_guard lock(mu);
    ++stats.resets;
    stats.inLoader = true;
    stats.baud = baud;
  }
  writeLine(reinterpret_cast<const std::uint8_t*>(BOOT_TEXT), std::strlen(BOOT_TEXT));
}

void Simulator::Impl::hangup() {
  ::close(master);
  master = -1;
  outs.clear();
  {
    std::lock_guard lock(mu);
    stats.hungUp = true;
  }
  if (!opt.replug) return;

  // Plugged in again: a new line, a device that starts in its application.
  auto pty = openPty();
  if (!pty) return;  // stays unplugged
  master = pty->first;
  ++line;
  if (!opt.linkPath.empty()) {
    // Moved in one step, so the host never finds the link missing.
    const std::string tmp = opt.linkPath + ".replug";
    ::unlink(tmp.c_str());
    if (::symlink(pty->second.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), opt.linkPath.c_str());
  }
  if (faults.once && faultStruck) faults = Faults{};
  faultStruck = false;
  hostGone = false;
  hostReopened = true;
  inLoader = synced = dead = false;
  baud = ROM_BAUD;
  job = {};
  inFrame = escaped = badFrame = false;
  frame.clear();
  std::lock_guard lock(mu);
  ptyPath = pty->second;
  ++stats.replugs;
  stats.inLoader = false;
  stats.baud = baud;
}

void Simulator::Impl::hostClosed() {
  if (hostGone) return;
  hostGone = true;
  std::lock_guard lock(mu);
  ++stats.hostCloses;
}

void Simulator::Impl::onFlush() {
  const auto host = hostSpeed();
  const bool otherSpeed = host && *host != speedConstant(baud).value_or(B0);
  if (hostReopened || !inLoader || otherSpeed) reset();
  hostReopened = false;
}

void Simulator::Impl::onBytes(const std::uint8_t* p, std::size_t n) {
  const int thisLine = line;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    if (!inFrame) {
      if (b == END) {
        inFrame = true;
        escaped = badFrame = false;
        frame.clear();
        rawLen = 1;
      }
      continue;
    }
    ++rawLen;
    if (b == END) {
      if (frame.empty() && !badFrame) {  // two delimiters in a row: the second opens the frame
        rawLen = 1;
        continue;
      }
      inFrame = false;
      if (!badFrame) onFrame(frame, rawLen);
      if (master < 0 || line != thisLine) return;  // hung up: the rest never reached the device
      continue;
    }
    if (badFrame) continue;
    if (escaped) {
      escaped = false;
      if (b == ESC_END) {
        frame.push_back(END);
      } else if (b == ESC_ESC) {
        frame.push_back(ESC);
      } else {
        badFrame = true;  // the ROM drops a frame it cannot decode
      }
      continue;
    }
    if (b == ESC) {
      escaped = true;
    } else {
      frame.push_back(b);
    }
  }
}

void Simulator::Impl::answer(std::uint8_t op, std::size_t requestWire, Bytes payload, std::uint8_t status,
                             std::uint8_t error, double deviceMs, std::function<void()> after, int copies) {
  if (extra.halfData) payload.resize(payload.size() / 2);
  Bytes packet{0x01, op};
  const std::size_t size = payload.size() + 4;
  packet.push_back(static_cast<std::uint8_t>(size));
  packet.push_back(static_cast<std::uint8_t>(size >> 8));
  packet.insert(packet.end(), 4, 0);  // value: only READ_REG uses it
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.insert(packet.end(), {status, error, 0, 0});  // the ESP32 ROM sends four status bytes
  const Bytes one = slipFrame(packet);

  Out out;
  if (faults.noise) out.bytes.assign(NOISE_TEXT, NOISE_TEXT + std::strlen(NOISE_TEXT));
  out.bytes.insert(out.bytes.end(), extra.junk.begin(), extra.junk.end());
  for (int i = 0; i < copies; ++i) out.bytes.insert(out.bytes.end(), one.begin(), one.end());
  out.after = std::move(after);

  auto start = Clock::now();
  if (!outs.empty()) start = std::max(start, outs.back().at);
  out.at = start + extra.delay;
  extra = {};
  if (opt.line.enabled) {
    // 8N1: ten bits on the wire for every byte, at the speed the line runs at now.
    const double wireSecs = static_cast<double>(requestWire + out.bytes.size()) * 10.0 / baud;
    const auto busy = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(wireSecs + deviceMs / 1000.0));
    out.at += busy;
    std::lock_guard lock(mu);
    stats.busy += busy;
  }
  outs.push_back(std::move(out));
}

void Simulator::Impl::handleFlashBegin(const Bytes& d, std::size_t wire) {
  if (d.size() != 16) return fail(OP_FLASH_BEGIN, wire, ERR_INVALID_MESSAGE);
  const std::uint32_t eraseSize = word(d, 0), numBlocks = word(d, 4), blockSize = word(d, 8), offset = word(d, 12);
  if (blockSize == 0 || blockSize > 0x4000 || std::uint64_t{offset} + eraseSize > opt.flashSize ||
      std::uint64_t{numBlocks} * blockSize < eraseSize)
    return fail(OP_FLASH_BEGIN, wire, ERR_INVALID_MESSAGE);
  // The ROM erases whole sectors covering the region before it answers.
  const std::uint64_t first = offset / SECTOR * SECTOR;
  const std::uint64_t last =
      std::min<std::uint64_t>((std::uint64_t{offset} + eraseSize + SECTOR - 1) / SECTOR * SECTOR, opt.flashSize);
  {
    std::lock_guard lock(mu);
    std::fill(flash.begin() + static_cast<std::ptrdiff_t>(first), flash.begin() + static_cast<std::ptrdiff_t>(last),
              0xFF);
  }
  job = {true, eraseSize, numBlocks, blockSize, offset, 0};
  answer(OP_FLASH_BEGIN, wire, {}, 0, 0, static_cast<double>((last - first) / SECTOR) * opt.line.sectorEraseMs);
}

void Simulator::Impl::handleFlashData(const Bytes& d, std::uint8_t chk, std::size_t wire) {
  if (!job.active) return fail(OP_FLASH_DATA, wire, ERR_FAILED_TO_ACT);
  if (d.size() < 16) return fail(OP_FLASH_DATA, wire, ERR_INVALID_MESSAGE);
  const std::uint32_t len = word(d, 0), seq = word(d, 4);
  if (d.size() - 16 != len || len > job.blockSize) return fail(OP_FLASH_DATA, wire, ERR_INVALID_MESSAGE);
  std::uint8_t sum = 0xEF;
  for (std::size_t i = 16; i < d.size(); ++i) sum ^= d[i];
  if (sum != chk) return fail(OP_FLASH_DATA, wire, ERR_INVALID_CHECKSUM);
  if (seq != job.nextSeq || seq >= job.numBlocks) return fail(OP_FLASH_DATA, wire, ERR_INVALID_MESSAGE);
  const std::uint64_t addr = std::uint64_t{job.offset} + std::uint64_t{seq} * job.blockSize;
  if (addr + len > opt.flashSize) return fail(OP_FLASH_DATA, wire, ERR_INVALID_MESSAGE);
  Bytes received(d.begin() + 16, d.end());
  if (faults.corruptBlock == seq && len >= 2) {
    // The same bit of two bytes flipped on the way: the XOR checksum cannot tell.
    received[len / 2] ^= 0x10;
    received[len / 2 + 1] ^= 0x10;
    faultStruck = true;
  }
  bool verified = true;
  {
    std::lock_guard lock(mu);
    // NOR flash only clears bits; the ROM reads the block back and compares it with what it received.
    for (std::uint32_t i = 0; i < len; ++i) {
      auto& cell = flash[addr + i];
      cell &= received[i];
      verified = verified && cell == received[i];
    }
  }
  if (!verified) return fail(OP_FLASH_DATA, wire, ERR_FLASH_WRITE);
  ++job.nextSeq;
  {
    std::lock_guard lock(mu);
    ++stats.blocksWritten;
  }
  answer(OP_FLASH_DATA, wire, {}, 0, 0, opt.line.blockWriteMs * len / 1024.0);
}

void Simulator::Impl::onFrame(const Bytes& f, std::size_t wire) {
  if (!inLoader || master < 0) return;  // the application ignores the loader's protocol
  if (auto host = hostSpeed(); host && *host != speedConstant(baud).value_or(B0)) {
    std::lock_guard lock(mu);
    ++stats.garbledFrames;  // at another speed the device would see only garbage
    return;
  }
  if (f.size() < 8 || f[0] != 0x00) return;
  const std::uint8_t op = f[1];
  const std::size_t len = f[2] | (f[3] << 8);
  const std::uint8_t chk = f[4];
  const Bytes d(f.begin() + 8, f.end());
  {
    std::lock_guard lock(mu);
    ++stats.requests;
    if (op == OP_SYNC) ++stats.syncRequests;
  }
  if (op == OP_SYNC) ++syncsSeen;
  if (faults.silent || dead) return;
  if (faults.stopAtCommand == op) {
    dead = faultStruck = true;
    return;
  }
  // Faults that change how the answer travels, whatever it says.
  const auto block = op == OP_FLASH_DATA && d.size() >= 16 ? std::optional(word(d, 4)) : std::nullopt;
  auto targeted = [&](std::optional<std::uint8_t> command, std::optional<std::uint32_t> at) {
    return command == op || (block && at == block);
  };
  extra = {};
  if (targeted(faults.delayCommand, faults.delayBlock) && faults.delay.count() > 0) {
    extra.delay = faults.delay;
    faultStruck = true;
  }
  if (targeted(faults.junkCommand, faults.junkBlock) && !faults.junk.empty()) {
    extra.junk = faults.junk;
    faultStruck = true;
  }
  if (faults.shortCommand == op) {
    extra.halfData = true;
    faultStruck = true;
  }

  if (op == OP_SYNC) {
    if (syncsSeen <= faults.ignoreSyncs) {
      faultStruck = true;  // the ROM was still measuring the line speed
      return;
    }
    Bytes expected{0x07, 0x07, 0x12, 0x20};
    expected.insert(expected.end(), 32, 0x55);
    if (d != expected) return;
    synced = true;
    if (faults.failCommand == op) {
      faultStruck = true;
      return fail(op, wire, faults.error);
    }
    // One SYNC, several identical answers, all at once.
    answer(op, wire, {}, 0, 0, 0, {}, 1 + opt.surplusSyncResponses);
    return;
  }
  if (!synced) return;

  if (op == OP_FLASH_DATA && d.size() >= 16) {
    const std::uint32_t seq = word(d, 4);
    if (faults.stopAtBlock == seq) {
      dead = faultStruck = true;
      return;
    }
    if (faults.hangupAtBlock == seq) {
      faultStruck = true;
      return hangup();
    }
    if (faults.failBlock == seq) {
      faultStruck = true;
      return fail(op, wire, faults.error);
    }
  }
  if (faults.failCommand == op) {
    faultStruck = true;
    return fail(op, wire, faults.error);
  }
  if (len != d.size()) return fail(op, wire, ERR_INVALID_MESSAGE);

  switch (op) {
    case OP_SPI_ATTACH:
      if (d.size() != 8) return fail(op, wire, ERR_INVALID_MESSAGE);  // the ROM takes two words
      return answer(op, wire, {}, 0, 0);
    case OP_CHANGE_BAUDRATE: {
      if (d.size() != 8) return fail(op, wire, ERR_INVALID_MESSAGE);
      const int newBaud = static_cast<int>(word(d, 0));
      if (!speedConstant(newBaud)) return fail(op, wire, ERR_INVALID_MESSAGE);
      // Answered at the old speed; the switch follows the answer.
      return answer(op, wire, {}, 0, 0, 0, [this, newBaud] {
        baud = newBaud;
        std::lock_guard lock(mu);
        stats.baud = baud;
      });
    }
    case OP_FLASH_BEGIN:
      return handleFlashBegin(d, wire);
    case OP_FLASH_DATA:
      return handleFlashData(d, chk, wire);
    case OP_FLASH_END:
      if (d.size() != 4) return fail(op, wire, ERR_INVALID_MESSAGE);
      // After its answer the ROM leaves the loader (rebooting or running the application).
      return answer(op, wire, {}, 0, 0, 0, [this] {
        inLoader = false;
        synced = false;
        job = {};
        std::lock_guard lock(mu);
        ++stats.flashEnds;
        stats.inLoader = false;
      });
    case OP_SPI_FLASH_MD5: {
      if (d.size() != 16) return fail(op, wire, ERR_INVALID_MESSAGE);
      const std::uint64_t addr = word(d, 0), size = word(d, 4);
      if (addr + size > opt.flashSize) return fail(op, wire, ERR_INVALID_MESSAGE);
      std::string hex;
      {
        std::lock_guard lock(mu);
        hex = md5Hex(flash.data() + addr, size);
      }
      // The ROM reads the region back and hashes it before it answers.
      return answer(op, wire, Bytes(hex.begin(), hex.end()), 0, 0, opt.line.md5MsPerMB * size / 1e6);
    }
    default:
      return fail(op, wire, ERR_INVALID_MESSAGE);
  }
}

void Simulator::Impl::run() {
  // Answers held back by the line model go out on time, not up to the default 50 µs late.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  std::uint8_t buf[4097];
  for (;;) {
    // Send what is due.
    const auto now = Clock::now();
    while (!outs.empty() && outs.front().at <= now) {
      Out out = std::move(outs.front());
      outs.pop_front();
      writeLine(out.bytes.data(), out.bytes.size());
      if (out.after) out.after();
    }

    pollfd fds[2] = {{stopFd, POLLIN, 0}, {master, POLLIN, 0}};
    nfds_t nfds = 2;
    timespec ts{};
    timespec* timeout = nullptr;
    if (!outs.empty()) {
      // Busy: the device reads nothing more until its answer is out.
      nfds = 1;
      auto left = std::max(outs.front().at - Clock::now(), Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      timeout = &ts;
    } else if (master < 0) {
      nfds = 1;  // hung up: wait for the end
    } else if (hostGone) {
      // The master reports a hang-up for as long as nobody has the slave open: look again shortly.
      nfds = 1;
      ts = {0, 2'000'000};
      timeout = &ts;
    }
    int r = ::ppoll(fds, nfds, timeout, nullptr);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) return;
    if (master < 0 || !outs.empty()) continue;
    if (hostGone) {
      pollfd pf{master, POLLIN, 0};
      if (::poll(&pf, 1, 0) >= 0 && !(pf.revents & POLLHUP)) {
        hostGone = false;
        hostReopened = true;
      }
      continue;
    }
    if (nfds < 2) continue;
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        // Packet mode: a leading 0 means data; anything else is a status such as an input flush.
        if (buf[0] == TIOCPKT_DATA) {
          onBytes(buf + 1, static_cast<std::size_t>(n - 1));
        } else if (buf[0] & TIOCPKT_FLUSHREAD) {
          onFlush();
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      hostClosed();  // EIO: the slave side was closed
      continue;
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) hostClosed();
  }
}

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Simulator::~Simulator() { Stop(); }

core::Result<std::unique_ptr<Simulator>> Simulator::Start(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = options;
  impl->faults = options.faults;
  impl->flash.assign(options.flashSize, 0xFF);

  auto pty = openPty();
  if (!pty) return core::Fail(pty.error());
  const int m = pty->first;
  impl->master = m;
  impl->ptyPath = pty->second;

  if (!options.linkPath.empty()) {
    struct stat st{};
    if (::lstat(options.linkPath.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        ::close(m);
        return core::Fail("cannot link " + options.linkPath + ": a file of that name exists");
      }
      ::unlink(options.linkPath.c_str());
    }
    if (::symlink(impl->ptyPath.c_str(), options.linkPath.c_str()) != 0) {
      int err = errno;
      ::close(m);
      return core::Fail("cannot link " + options.linkPath + ": " + errnoText(err));
    }
  }

  impl->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stopFd < 0) {
    int err = errno;
    ::close(m);
    if (!options.linkPath.empty()) ::unlink(options.linkPath.c_str());
    return core::Fail("cannot create an event: " + errnoText(err));
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

void Simulator::Stop() {
  std::lock_guard lock(impl_->stopMu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  std::uint64_t v = 1;
  (void)!::write(impl_->stopFd, &v, sizeof v);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->master >= 0) ::close(impl_->master);
  impl_->master = -1;
  ::close(impl_->stopFd);
  if (!impl_->opt.linkPath.empty()) ::unlink(impl_->opt.linkPath.c_str());
}

std::string Simulator::PtyPath() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ptyPath;
}

std::string Simulator::PortPath() const { return impl_->opt.linkPath.empty() ? PtyPath() : impl_->opt.linkPath; }

std::vector<std::uint8_t> Simulator::Flash() const {
  std::lock_guard lock(impl_->mu);
  return impl_->flash;
}

Stats Simulator::GetStats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

core::Status Simulator::WriteImage(const std::string& path) const {
  const Bytes image = Flash();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return core::Fail("cannot write " + path + ": " + errnoText(errno));
  const bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) return core::Fail("cannot write " + path + ": " + errnoText(err));
  return {};
}

std::optional<std::uint8_t> ParseOpcode(const std::string& text) {
  static const std::pair<const char*, std::uint8_t> names[] = {
      {"FLASH_BEGIN", OP_FLASH_BEGIN}, {"FLASH_DATA", OP_FLASH_DATA},           {"FLASH_END", OP_FLASH_END},
      {"SYNC", OP_SYNC},               {"SPI_ATTACH", OP_SPI_ATTACH},           {"CHANGE_BAUDRATE", OP_CHANGE_BAUDRATE},
      {"SPI_FLASH_MD5", OP_SPI_FLASH_MD5}};
  for (auto [name, op] : names)
    if (text == name) return op;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || v > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

}  // namespace quennick::devsim
