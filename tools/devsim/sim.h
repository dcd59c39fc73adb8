#pragma once
// The simulator's inside, shared by its files: line.cpp (the pseudo-terminal, framing, speeds and the
// timing model), rom.cpp (the ROM loader's commands), faults.cpp (what goes wrong on demand),
// modem.cpp (DTR and RTS through the auto-reset wiring) and simulator.cpp (the thread and its loop).
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devsim.h"
#include "firmware/image_format.h"

namespace quennick::devsim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t OP_FLASH_BEGIN = 0x02, OP_FLASH_DATA = 0x03, OP_FLASH_END = 0x04, OP_SYNC = 0x08,
                              OP_SPI_ATTACH = 0x0D, OP_CHANGE_BAUDRATE = 0x0F;
inline constexpr int ROM_BAUD = 115200;
// The write command a compressed one stands beside, for the faults that name it.
inline std::uint8_t plainWriteOp(std::uint8_t op) {
  return op == OP_FLASH_DEFL_BEGIN ? OP_FLASH_BEGIN : op == OP_FLASH_DEFL_DATA ? OP_FLASH_DATA : op;
}
// Where the second-stage bootloader looks for the application.
inline constexpr std::size_t APP_OFFSET = 0x10000;
// How long after a CHANGE_BAUDRATE request its answer leaves the device.
inline constexpr std::chrono::milliseconds BAUD_ANSWER_DELAY{20};

// Little-endian word at `at`.
std::uint32_t word(const Bytes& d, std::size_t at);
// C0, the packet with C0 and DB escaped, C0.
Bytes slipFrame(const Bytes& packet);
// The termios constant of a speed the ROM can switch to.
std::optional<speed_t> speedConstant(int baud);
std::string errnoText(int err);
// A fresh pseudo-terminal in packet mode (so the host's input flushes show), raw at the ROM's speed.
// Returns the master and the slave's path.
core::Result<std::pair<int, std::string>> openPty();

struct Simulator::Impl {
  Options opt;
  Faults faults;
  int master = -1;
  int stopFd = -1;
  int modemFd = -1;     // the modem lines' socket, with --modem
  std::string ptyPath;  // under `mu`: a replug changes it
  std::thread thread;
  std::mutex stopMu;
  bool stopped = false;

  mutable std::mutex mu;  // the flash, the statistics and the chaos log, read from other threads
  Bytes flash;
  Stats stats;
  // Chaos. Under `mu`: the log (one entry per session, the last one current), whether the device is
  // plugged in and the current session's fault drawn; `chaosCv` tells of each change.
  std::deque<ChaosFault> chaosLog;  // the latest sessions only (ChaosKeep)
  bool plugged = true;
  bool holding = false;  // `holderFd` is open
  mutable std::condition_variable chaosCv;
  // The simulator thread's own.
  std::mt19937_64 chaosRng;
  bool sessionSeen = false;  // the host spoke in the current session
  int holderFd = -1;         // the other opener of a held line
  int stallFd = -1;          // the host's side, held with its output stopped
  Clock::time_point holdUntil;
  std::optional<Clock::time_point> plugAt;  // a vanished device comes back then

  // The simulator thread's own state.
  bool hostGone = false;                         // no process has the slave side open
  bool hostReopened = true;                      // the slave was (re)opened since the last reset
  std::optional<Clock::time_point> lastStartAt;  // EN rose for the last start from flash
  bool inLoader = false;                         // a fresh device runs its application until it is reset
  bool synced = false;
  bool dead = false;  // a stop fault struck: nothing more is answered until a reset
  bool faultStruck = false;
  int line = 0;   // counts the lines made: a replug starts a new one
  struct Extra {  // what the faults add to the answer being made
    std::chrono::milliseconds delay{0};
    Bytes junk;
    bool halfData = false;
  } extra;
  int baud = ROM_BAUD;
  int syncsSeen = 0;        // SYNC requests since the start, for --ignore-syncs
  int syncsSinceReset = 0;  // the first after a reset only lets the ROM measure the speed
  struct FlashJob {
    bool active = false;
    std::uint32_t eraseSize = 0, numBlocks = 0, blockSize = 0, offset = 0, nextSeq = 0;
  } job;
  // The compressed write under way (deflate.cpp): its region, its packets, zlib's inflater.
  struct Inflater;
  struct DeflJob {
    bool active = false, ended = false;
    std::uint32_t eraseSize = 0, numPackets = 0, packetSize = 0, offset = 0, nextSeq = 0;
    std::uint64_t written = 0;
    std::shared_ptr<Inflater> inflater;
  } defl;
  // SLIP decoder state; frames may span reads.
  bool inFrame = false, escaped = false, badFrame = false;
  Bytes frame;
  std::size_t rawLen = 0;
  // Answers waiting for their release time, in order.
  struct Out {
    Clock::time_point at;
    Bytes bytes;
    std::function<void()> after;
  };
  std::deque<Out> outs;

  // The modem lines as the host set them, and what the wiring made of them.
  struct Lines {
    bool dtr = false, rts = false;
  } lines;
  bool enLow = false;                       // EN held low: the chip is in reset
  std::optional<Clock::time_point> bootAt;  // EN rose: the chip samples IO0 then

  // simulator.cpp
  void run();
  // line.cpp
  std::optional<speed_t> hostSpeed() const;
  bool hostAtOtherSpeed() const;
  void writeLine(const std::uint8_t* p, std::size_t n);
  void toHost(const Bytes& bytes);
  void onFlush(bool bothWays);
  void onBytes(const std::uint8_t* p, std::size_t n);
  void answer(std::uint8_t op, std::size_t requestWire, Bytes payload, std::uint8_t status, std::uint8_t error,
              double deviceMs = 0, std::function<void()> after = {}, int copies = 1, std::uint32_t value = 0);
  void fail(std::uint8_t op, std::size_t requestWire, std::uint8_t error) { answer(op, requestWire, {}, 1, error); }
  void clearLine();
  void hangup();
  void hostClosed();
  // rom.cpp
  void reset();
  void onFrame(const Bytes& f, std::size_t wireLen);
  void handleFlashBegin(const Bytes& d, std::size_t wire);
  void handleFlashData(const Bytes& d, std::uint8_t chk, std::size_t wire);
  void handleMd5(const Bytes& d, std::size_t wire);
  void handleReadReg(const Bytes& d, std::size_t wire);
  // deflate.cpp
  void handleDeflBegin(const Bytes& d, std::size_t wire);
  void handleDeflData(const Bytes& d, std::uint8_t chk, std::size_t wire);
  // The first sector and the end of the sectors covering `size` bytes from `offset`, erased.
  std::pair<std::uint64_t, std::uint64_t> eraseRegion(std::uint32_t offset, std::uint32_t size);
  // faults.cpp: true when a fault has dealt with the request (no answer, or a failure answered).
  bool faultTakes(std::uint8_t op, const Bytes& d, std::size_t wire);
  void corruptIfAsked(std::uint32_t seq, Bytes& received);
  void forgetFaultsAfterReset();
  // chaos.cpp
  bool chaosOn() const { return opt.chaos.on; }
  void chaosDraw();  // the current session's fault, into `faults`
  void chaosEnd();   // the current session is over; the next is drawn once plugged in
  void chaosHostSeen();
  void chaosAtFlashBegin(std::uint32_t numBlocks);
  void chaosRelease();  // the holder of a held line lets go
  void plugIn();        // a fresh line, under the same name
  std::optional<Clock::time_point> chaosWake() const;
  void chaosTimers();
  // modem.cpp
  core::Status openModem();
  void closeModem();
  void readModem();
  void onLines(Clock::time_point t, Lines now);
  void settleBoot(Clock::time_point t);
  void holdInReset();
  void bootFirmware();
  // start.cpp: the start from flash, printed line by line at its times after EN rose; a start that
  // fails restarts and prints again, until the chip is reset or stopped.
  struct Printed {
    Clock::time_point at;
    std::string text;
    std::string restart;  // when not empty: the chip restarts after this text, with this reset reason
  };
  std::deque<Printed> console;
  StartOptions starting;  // this start's, taken from opt.start (under `mu`) as it begins
  // The application at APP_OFFSET as the bootloader judged it at this start (its restarts find the same).
  std::optional<firmware::ImageVerdict> startImage;
  bool erased = false;         // the flash was erased for a write since the start (StartOptions::beforeWrite)
  int flashEndsRestarted = 0;  // FLASH_ENDs whose restart (an input flush, without the modem lines) came
  void startFromFlash(Clock::time_point enRose);
  void scheduleStart(Clock::time_point enRose, const std::string& resetReason, bool first);
  void printConsole(Clock::time_point now);
  std::optional<Clock::time_point> consoleWake() const;
};

}  // namespace quennick::devsim
