#pragma once
// The ESP32 ROM loader on a pseudo-terminal: what the uploader talks to in tests and benchmarks.
//
// The simulator owns the master side of a pseudo-terminal; the host opens the slave path like any
// serial port. It answers as the ROM loader does: boot text after a reset, SYNC with surplus
// responses, four status bytes on every response, SPI attach, the speed change answered at the old
// speed, FLASH_BEGIN erasing its region, FLASH_DATA checked (length, checksum, sequence) and written
// into an in-memory flash with read-back, FLASH_END leaving the loader, SPI_FLASH_MD5.
//
// A pseudo-terminal carries no modem lines. With `modemPath` the host's port wrapper sends every DTR
// and RTS change to a socket there, and the simulator resets through the usual auto-reset wiring:
// into the loader, or into the firmware in flash, as the lines say; a start from flash judges the
// application at 0x10000 as the receiver's bootloader does, and its boot text says what started. Without it the reset
// cannot be seen as such: the first input flush after the host opened the line (the last step of the reset sequence)
// stands for a reset into the loader, and so does any flush while it is out of the loader or running at another speed
// than the host's line.
//
// Either way the first SYNC after a reset goes unanswered (the ROM measures the speed from it), and
// whatever crosses the line while the host's speed is not the device's is garbage to the other side.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quennick::devsim {

// ROM error codes sent with status 1.
inline constexpr std::uint8_t ERR_INVALID_MESSAGE = 0x05;
inline constexpr std::uint8_t ERR_FAILED_TO_ACT = 0x06;
inline constexpr std::uint8_t ERR_INVALID_CHECKSUM = 0x07;
inline constexpr std::uint8_t ERR_FLASH_WRITE = 0x08;
inline constexpr std::uint8_t ERR_DEFLATE = 0x0B;

inline constexpr std::uint8_t OP_SPI_FLASH_MD5 = 0x13;
inline constexpr std::uint8_t OP_READ_REG = 0x0A;
// The compressed write: the ROM inflates a zlib stream as its packets come and writes what it makes.
inline constexpr std::uint8_t OP_FLASH_DEFL_BEGIN = 0x10;
inline constexpr std::uint8_t OP_FLASH_DEFL_DATA = 0x11;
inline constexpr std::uint8_t OP_FLASH_DEFL_END = 0x12;

// What READ_REG finds: the word inside the ROM that tells the chip, and eFuse block 0's MAC words.
inline constexpr std::uint32_t REG_CHIP_MAGIC = 0x40001000;
inline constexpr std::uint32_t REG_EFUSE_MAC_LOW = 0x3FF5A004;
inline constexpr std::uint32_t REG_EFUSE_MAC_HIGH = 0x3FF5A008;
inline constexpr std::uint32_t ESP32_MAGIC = 0x00F01D83;
inline constexpr std::uint32_t ESP32_S2_MAGIC = 0x000007C6;

// Faults on demand. The erase and block faults strike a compressed write too: a fault at
// FLASH_BEGIN strikes FLASH_DEFL_BEGIN, and one at block N strikes FLASH_DEFL_DATA packet N (a
// corrupted packet reaches the inflater changed); --fail-at 0x10 or 0x11 names the compressed one alone.
struct Faults {
  bool silent = false;                         // never answer anything
  std::optional<std::uint8_t> stopAtCommand;   // from the first request with this opcode on, answer nothing
  std::optional<std::uint32_t> stopAtBlock;    // from FLASH_DATA block N on, answer nothing
  std::optional<std::uint8_t> failCommand;     // answer this opcode with status 1 and `error`
  std::optional<std::uint32_t> failBlock;      // answer FLASH_DATA block N with status 1 and `error`
  std::uint8_t error = ERR_FLASH_WRITE;        // the error code of failCommand and failBlock
  std::optional<std::uint32_t> hangupAtBlock;  // close the line when block N arrives
  int ignoreSyncs = 0;                         // leave the first K SYNC requests unanswered
  bool noise = false;                          // text on the line before every answer
  bool once = false;                           // a reset after a fault has struck clears all faults
  // Hold the answer to this opcode (or to FLASH_DATA block N) back by `delay`, counted from the
  // request's arrival. Like a busy ROM, the device reads nothing more until that answer is out.
  std::optional<std::uint8_t> delayCommand;
  std::optional<std::uint32_t> delayBlock;
  std::chrono::milliseconds delay{0};
  // Put these bytes on the line just before the answer to this opcode (or to FLASH_DATA block N):
  // line noise, a torn frame.
  std::optional<std::uint8_t> junkCommand;
  std::optional<std::uint32_t> junkBlock;
  std::vector<std::uint8_t> junk;
  // Write FLASH_DATA block N with two bytes changed in the same bit, so that its checksum still
  // matches, and answer success: what a noisy line can do unseen by the ROM.
  std::optional<std::uint32_t> corruptBlock;
  // Answer this opcode with only the first half of its data (the status bytes stay).
  std::optional<std::uint8_t> shortCommand;
  // Answer SPI_FLASH_MD5 with one hex digit of the digest changed: a device that misread its flash.
  bool corruptMd5 = false;
  // Close the line at the first request with this opcode, as an unplugged cable does.
  std::optional<std::uint8_t> hangupAtCommand;
  // Answer FLASH_DATA block N, then take nothing more from the host: its output is stopped (as by
  // flow control) before the answer goes out, so the host's next write never leaves it.
  std::optional<std::uint32_t> stallAtBlock;
};

// Faults at random, one session of the host at a time. A session runs from the host opening the line
// to its closing it (or the line going away). Before each, with probability `rate`, one fault is
// drawn for it, with its place (a command, or a block as a share of the image) and its details;
// the draws follow from `seed` alone, so session k of a run meets the same fault in every run.
struct Chaos {
  bool on = false;  // sessions are counted and drawn for (with rate 0: none meets a fault)
  double rate = 0;
  std::uint64_t seed = 1;
  // The host's line held by another opener (exclusive mode and an advisory lock) for this long from
  // the session's start; a held session ends when the holder lets go.
  std::chrono::milliseconds holdFor{1500};
  // A device that vanished comes back, under the same name, after this long.
  std::chrono::milliseconds awayFor{200};
  bool log = false;  // one line on standard error for each session's fault and its outcome
};

enum class ChaosKind {
  None,
  Hangup,        // the line closes when block N arrives; the device comes back at once
  Silence,       // nothing answered from a command (or block) on
  RomError,      // a command (or block) answered with status 1 and an error code
  CorruptBlock,  // a block written with two bytes changed, unseen by its checksum
  CorruptMd5,    // the MD5 answer with one digit changed
  Garbage,       // random bytes (never a frame delimiter) before one answer
  Held,          // the line held by another opener: the host's open is refused
  Replug,        // the device vanishes at a command and comes back under the same name
};
inline constexpr int ChaosKinds = 9;
inline constexpr std::size_t ChaosKeep = 64;
const char* ChaosKindName(ChaosKind kind);

struct ChaosFault {
  int session = 0;  // from 0
  ChaosKind kind = ChaosKind::None;
  std::uint8_t op = 0;                 // the command it waits for (FLASH_DATA: `block`)
  double share = 0;                    // of a block fault: where in the image, from 0 to below 1
  std::optional<std::uint32_t> block;  // known once FLASH_BEGIN told the number of blocks
  std::uint8_t error = 0;              // of a ROM error
  std::size_t garbage = 0;             // bytes of garbage
  bool struck = false;                 // the fault happened (a held line: the host was refused)
  bool hostSeen = false;               // the host spoke on the line during the session
  bool hostInWhileHeld = false;        // ... while another opener held it (a held line)
  // What the device did for the host in the session: FLASH_BEGINs taken (compressed or plain), blocks
  // or compressed packets written (the packets also counted alone), MD5s asked.
  int flashBegins = 0, blocksWritten = 0, packetsWritten = 0, md5s = 0;
  bool ended = false;
  // "hang-up at block 411", "ROM error 0x07 at SPI_ATTACH", "none", ...
  std::string Describe() const;
};

// The optional timing model: every answer is held back by the wire time of request and answer at
// the line's current speed (10 bits a byte) plus the device's own time.
struct LineModel {
  bool enabled = false;
  double sectorEraseMs = 40.0;  // per 4 KB sector erased by FLASH_BEGIN
  double blockWriteMs = 3.0;    // per 1 KB written by FLASH_DATA
  double md5MsPerMB = 200.0;    // per million bytes read back and hashed by SPI_FLASH_MD5
};

// What the chip prints when it starts from flash (at 115200 baud, from EN rising): the ROM's lines,
// the second-stage bootloader's, and the application's information block with the project and
// version of the image at 0x10000. An image the bootloader would refuse gets its failure lines and
// a restart, over and over, whatever the case.
enum class StartCase {
  Normal,
  LogsOff,        // the bootloader's and the application's log levels set to none: the ROM's lines only
  RomSilent,      // GPIO15 low at reset: the ROM prints nothing, the rest as usual
  OtherVersion,   // the OTA data names another slot, which holds another version
  PanicLoop,      // the application crashes right after its information block, and restarts
  NoApplication,  // the partition table puts the application where nothing is
  Brownout,       // the supply sags as the application starts, at every start
  ChipRevision,   // the image needs a newer chip revision than this chip's
  BootHeld,       // BOOT held down through the restart: the chip comes up in its loader again
  // Healthy starts that print E and W lines, and a slow one: each starts the application.
  ComponentErrors,  // E lines before and after the block: OTA data falling back to the factory slot, no PSRAM,
                    // a blank core-dump partition
  WarnBuild,        // the bootloader and the application log at WARN: no information block, only W and E lines
  FlashReadRetry,   // the ROM fails to read its bootloader once after power-on, its watchdog restarts it, it starts
  SlowStart,        // the bootloader keeps printing as it checks a large image on a slow flash: the block comes at 5 s
  // Failures.
  ChipRevisionCheck,  // the image needs a newer chip revision, in the bootloader's other wording
  OtherBuild,         // the OTA data names another slot holding another build of this project and version
};
inline constexpr int StartCases = 15;
const char* StartCaseName(StartCase c);  // "normal", "logs-off", "rom-silent", "other-version", ...
std::optional<StartCase> ParseStartCase(const std::string& name);

// Whether QUENNICK_DEVSIM_INSTANT_START is "1".
bool InstantStartByDefault();

struct StartOptions {
  StartCase kind = StartCase::Normal;
  std::string otherVersion = "2.3.0";  // OtherVersion: the version the other slot holds
  // OtherBuild: the other slot's compile time and the first 9 hex digits of its ELF digest.
  std::string otherBuildTime = "Nov 28 2026 09:41:17";
  std::string otherBuildElf = "0b7d33e1a";
  // When the information block comes after EN rises; a typical build prints it at 0.3 to 1 s.
  std::chrono::milliseconds infoAt{300};
  bool colours = true;  // the framework's log lines in ANSI colours
  // The first start after a reset printed all at once, as EN rises, with no start-up time (its
  // lines keep the times they print); the restarts of a failing start keep their pace. For tests
  // that are not about the start: the test suite sets QUENNICK_DEVSIM_INSTANT_START=1, which makes
  // this the default.
  bool instant = InstantStartByDefault();
  // How the chip starts while its flash holds what it held at the simulator's start, until the first
  // erase (a receiver whose old firmware browns out, or crashes, before the new one is written);
  // `kind` from then on.
  std::optional<StartCase> beforeWrite;
};

struct Options {
  Faults faults;
  StartOptions start;
  LineModel line;
  std::string linkPath;                     // a symbolic link to the pseudo-terminal, made and removed by us
  std::size_t flashSize = 4 * 1024 * 1024;  // flash chip size; starts erased (0xFF)
  // What the flash holds at 0x10000 at the start (the application the receiver runs), or nothing.
  std::vector<std::uint8_t> application;
  int surplusSyncResponses = 7;  // identical SYNC responses after the first, sent together
  // After a hang-up the device comes back on a fresh pseudo-terminal, as an adapter plugged in again
  // would; the link (if any) is moved to it. The new device runs its application until it is reset,
  // and with `faults.once` it has forgotten the fault that struck.
  bool replug = false;
  // A datagram socket made here (and removed on Stop) that takes the host's modem line changes.
  std::string modemPath;
  Chaos chaos;
  // The chip: the word READ_REG finds at REG_CHIP_MAGIC (another chip of the family reads another),
  // and the factory MAC in eFuse block 0.
  std::uint32_t chipMagic = ESP32_MAGIC;
  std::array<std::uint8_t, 6> mac = {0x24, 0x0A, 0xC4, 0x5E, 0x71, 0x9B};
};

struct Stats {
  int resets = 0;  // resets into the loader (its banner printed)
  // Resets into the firmware in flash: through the modem lines, or without them the host's input
  // flush that follows the loader's end (FLASH_END, or a speed back to the ROM's after a session at
  // another one): the flush a host makes while it holds the chip in reset before the restart.
  int firmwareBoots = 0;
  int modemChanges = 0;             // DTR/RTS changes heard on the modem socket
  int syncRequests = 0;             // SYNC requests seen in the loader
  int requests = 0;                 // requests of every kind seen in the loader
  int garbledFrames = 0;            // requests dropped because the host's line speed was not the device's
  int garbledAnswers = 0;           // answers (or boot text) sent while the host listened at another speed
  int blocksWritten = 0;            // FLASH_DATA blocks written
  int packetsWritten = 0;           // FLASH_DEFL_DATA packets taken (inflated and written)
  std::uint64_t inflatedBytes = 0;  // bytes the compressed packets inflated to, all written
  std::array<int, 256> opcodes{};   // requests heard in the loader, by opcode
  int flashBegins = 0;              // FLASH_BEGIN requests heard in the loader
  int flashEnds = 0;                // FLASH_END requests answered
  int readRegs = 0;                 // READ_REG requests answered
  int md5s = 0;                     // SPI_FLASH_MD5 requests answered
  int baud = 115200;                // the device's current speed
  bool inLoader = false;
  bool inFirmware = false;  // the firmware in flash runs
  // The last start from flash: its whole boot text, and the application it started ("project
  // version"), empty when the bootloader refused what flash holds at 0x10000.
  std::string bootText;
  std::string bootedApplication;
  bool hungUp = false;
  int replugs = 0;     // fresh lines made after a hang-up
  int hostCloses = 0;  // times the host closed the line (no process had it open any more)
  // How long the host kept the line open after the last start from flash (EN rising to its close):
  // how long it listened to that start. 0 until the host closed the line after a start.
  std::chrono::nanoseconds listenedToStart{0};
  std::chrono::nanoseconds busy{0};  // the line model's modelled busy time (0 without the model)
};

class Simulator {
 public:
  // Creates the pseudo-terminal (and the link) and starts answering on a thread of its own.
  static core::Result<std::unique_ptr<Simulator>> Start(const Options& options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The slave side's path, e.g. /dev/pts/3 (a new one after a replug).
  std::string PtyPath() const;
  // The link if one was asked for, else the pseudo-terminal's path.
  std::string PortPath() const;

  // Stops answering, closes the line and removes the link. Idempotent.
  void Stop();

  // What the chip prints at its next start from flash.
  void SetStart(const StartOptions& start);

  std::vector<std::uint8_t> Flash() const;
  // Whether the flash holds `data` from `offset` (without copying the flash).
  bool Holds(std::size_t offset, const std::vector<std::uint8_t>& data) const;
  core::Status WriteImage(const std::string& path) const;
  Stats GetStats() const;

  // Chaos: the fault drawn for session `session` (a copy; `ended` once that session is over); the
  // latest ChaosKeep sessions are kept, an older one reads as session -1 with no fault.
  ChaosFault ChaosOf(int session) const;
  // Waits until the device is ready for a session after `after` (-1: the first): the previous one
  // has ended, the device is plugged in and its next fault drawn (a held line is already held).
  // Returns that session's number, or -1 when `timeout` passed first.
  int AwaitSession(int after, std::chrono::milliseconds timeout) const;
  // True while another opener of chaos holds the host's line.
  bool Holding() const;

  struct Impl;

 private:
  explicit Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The name of an opcode the ROM loader knows ("FLASH_DATA"), or its number in hex.
std::string OpcodeName(std::uint8_t op);

// Parses a command name (SYNC, SPI_ATTACH, CHANGE_BAUDRATE, FLASH_BEGIN, FLASH_DATA, FLASH_END,
// SPI_FLASH_MD5, READ_REG) or a number (decimal or 0x hex) into an opcode.
std::optional<std::uint8_t> ParseOpcode(const std::string& text);

// Parses XX:XX:XX:XX:XX:XX (hex digits, either case).
std::optional<std::array<std::uint8_t, 6>> ParseMac(const std::string& text);

// eFuse block 0's words 1 and 2 for a MAC: the low 32 bits, then the high 16 bits with a CRC-8 of the
// six bytes in bits 23..16.
std::pair<std::uint32_t, std::uint32_t> EfuseMacWords(const std::array<std::uint8_t, 6>& mac);

}  // namespace quennick::devsim
