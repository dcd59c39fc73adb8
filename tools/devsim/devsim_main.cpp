// quennick-devsim: the ESP32 ROM loader on a pseudo-terminal, for tests and demonstrations.
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devsim.h"

namespace {

// Goes to standard error after each message from usageError and carries its own newline. It stays
// one line so that the message above it remains easy to see; the full text below goes to standard
// output.
constexpr const char* USAGE = "usage: quennick-devsim [options]  (--help for the list)\n";

// Written out by fputs, so a percent sign needs no escaping, but a closing parenthesis followed by
// a double quote would end the raw string early. The defaults quoted in it are plain text: a
// changed default or a new option in main has to be entered here by hand.
constexpr const char* HELP = R"(usage: quennick-devsim [options]

Creates a pseudo-terminal that answers as the ESP32 ROM loader, prints its path as the first line
of standard output, and serves until SIGTERM or SIGINT; then it writes the flash image (if asked)
and exits 0.

Line and image:
  --link PATH            also make PATH a symbolic link to the pseudo-terminal (removed on exit)
  --modem PATH           take the host's DTR and RTS changes on a datagram socket made at PATH
                         ("<steady-clock ns> <dtr 0|1> <rts 0|1>" each) and reset through the usual
                         auto-reset wiring; without it an input flush stands for a reset. A reset
                         into the firmware judges the application at 0x10000 as the receiver's
                         bootloader does and prints its boot text: the project and version of a
                         good image, the bootloader's complaint about a bad one
  --image-out FILE       write the whole flash image to FILE on exit
  --application FILE     the flash holds FILE at 0x10000 from the start: the application the
                         receiver runs before anything is written
  --flash-size BYTES     flash chip size (default 4194304), erased (0xFF) at start
  --line-model           hold each answer back by the wire time of request and answer at the
                         line's speed plus the device's own time; report the busy time on exit
  --erase-ms MS          line model: erase time per 4 KB sector (default 40)
  --write-ms MS          line model: write time per 1 KB block (default 3)
  --md5-ms MS            line model: SPI_FLASH_MD5 time per million bytes hashed (default 200)

The start from flash (printed at 115200 baud after a reset into the firmware):
  --start CASE           normal (default): the ROM's lines, the bootloader's, and the information
                         block with the project and version of the image at 0x10000; logs-off: the
                         ROM's lines only; rom-silent: all but the ROM's lines; other-version: the
                         OTA data starts another slot holding --start-version; panic: a crash right
                         after the block, and again at every restart; no-app: the partition table
                         puts the application where nothing is; brownout: the supply sags at every
                         start; chip-rev: the image needs a newer chip revision; boot-held: BOOT
                         held through the restart brings the loader up again; chip-rev-check:
                         the same refusal in the bootloader's other wording; other-build: the OTA
                         data starts another slot holding another build of this version.
                         Healthy starts: component-errors: E lines before and after the block
                         (OTA data falling back to factory, no PSRAM, a blank core dump);
                         warn-build: logs at WARN, no block, only E and W lines; flash-read-retry:
                         the ROM fails to read the flash once and its watchdog restarts it; slow:
                         the bootloader prints as it checks a large image, the block at 5 s. An
                         image the bootloader would refuse gets its failure lines and restarts,
                         whatever CASE
  --start-before CASE    how the chip starts until its flash is first erased for a write (the
                         application it held: e.g. brownout), then as --start says
  --start-version V      the other slot's version for other-version (default 2.3.0)
  --info-ms MS           when the information block comes after EN rises (default 300)
  --no-colours           the log lines without ANSI colour codes
  --instant-start        the start printed all at once as EN rises, without its start-up time
                         (the restarts of a failing start keep their pace): for tests that are
                         not about the start; the default when QUENNICK_DEVSIM_INSTANT_START=1

Without --modem, the host's input flush after FLASH_END (or back at 115200 after writing at
another speed) stands for the restart into the firmware.

The chip (what READ_REG finds):
  --chip-magic N         the word at 0x40001000 (default 0x00F01D83, an ESP32; an ESP32-S2 reads
                         0x000007C6)
  --mac XX:XX:XX:XX:XX:XX  the factory MAC in eFuse block 0 (default 24:0a:c4:5e:71:9b)

Faults:
  --silent               never answer
  --stop-at COMMAND      answer nothing from the first COMMAND request on
  --stop-at-block N      answer nothing from FLASH_DATA block N on
  --fail-at COMMAND      answer COMMAND with status 1 and the --error code
  --fail-block N         answer FLASH_DATA block N with status 1 and the --error code
  --error CODE           error code for --fail-at and --fail-block (default 0x08)
  --hangup-at-block N    close the line when FLASH_DATA block N arrives
  --ignore-syncs K       leave the first K SYNC requests unanswered
  --noise                send text on the line before every answer
  --delay-at COMMAND     hold the answer to COMMAND back by --delay-ms
  --delay-block N        hold the answer to FLASH_DATA block N back by --delay-ms
  --delay-ms MS          the delay of --delay-at and --delay-block, from the request's arrival
  --junk-at COMMAND      put the --junk bytes on the line just before the answer to COMMAND
  --junk-block N         the same before the answer to FLASH_DATA block N
  --junk HEX             the bytes, in hex (e.g. C0DB05: a torn frame)
  --corrupt-block N      write FLASH_DATA block N with two bytes changed so that its checksum still
                         matches, and answer success
  --short-at COMMAND     answer COMMAND with only the first half of its data
  --faults-once          a reset after a fault has struck clears every fault
  --replug               after a hang-up, come back on a fresh pseudo-terminal and move the link
                         there (use with --link)

Chaos (random faults, repeatable):
  --chaos RATE           before each session of the host (from its opening the line to its
                         closing it), draw a fault with probability RATE (0 to 1): a hang-up at a
                         block, silence or a ROM error at a command or block, a block corrupted
                         past its checksum, a corrupted MD5 answer, garbage before an answer, the
                         line held by another opener, or the device vanishing at a command and
                         coming back under the same name (use with --link); each session's fault
                         and whether it struck are printed on standard error
  --seed N               the draws' seed (default 1): the same seed, the same fault in each session
  --hold-ms MS           how long another opener holds the line (default 1500)
  --away-ms MS           how long a vanished device stays away (default 200)

COMMAND is SYNC, SPI_ATTACH, CHANGE_BAUDRATE, FLASH_BEGIN, FLASH_DATA, FLASH_END, SPI_FLASH_MD5,
READ_REG, FLASH_DEFL_BEGIN, FLASH_DEFL_DATA, FLASH_DEFL_END or an opcode (decimal or 0x hex).
Numbers may be decimal or 0x hex.

Compressed writes (FLASH_DEFL_BEGIN, FLASH_DEFL_DATA) are inflated as their packets come; a stream
that is not zlib is answered with error 0x0B. The faults at FLASH_BEGIN, FLASH_DATA and block N strike
the compressed write too (packet N); name 0x10 or 0x11 to strike the compressed write alone, e.g.
--fail-at FLASH_DEFL_DATA --error 0x0B.
)";

// Succeeds when the whole string is a number no greater than max. out is written even when the
// result is false, so a caller must not use it then.
bool parseNumber(const char* s, unsigned long long max, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: 16 and 0x10 both give 16, while 010 gives 8.
  out = std::strtoull(s, &end, 0);
  // strtoull accepts a leading minus and wraps the value, so "-1" would come back as the largest
  // 64-bit number without an error; the test on the first character refuses it. The test on *end
  // refuses trailing text such as "10ms", and errno catches a number beyond 64 bits.
  return *s != '\0' && *s != '-' && *end == '\0' && errno == 0 && out <= max;
}

// Turns pairs of digits into bytes, so "C0DB05" gives 0xC0, 0xDB, 0x05. Empty or odd-length input
// is refused before out is touched, whereas a bad digit further on leaves the bytes before it in
// out.
bool parseHex(const std::string& s, std::vector<std::uint8_t>& out) {
  if (s.empty() || s.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const std::string pair = s.substr(i, 2);
    // Both characters are checked first because stoul would take a sign or a space in front of a
    // digit and throws where it finds no digit. The cast to unsigned char is needed since isxdigit
    // is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return true;
}

// Accepts fractions such as 0.5, and zero. The comparison out >= 0 refuses negative numbers and
// also NaN, for which it is false.
bool parseMs(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return *s != '\0' && *end == '\0' && out >= 0;
}

// Returns the exit status for a bad command line, 2, so that main can print and leave in one
// statement. Failures after parsing give 1 instead.
int usageError(const std::string& what) {
  std::fprintf(stderr, "quennick-devsim: %s\n%s", what.c_str(), USAGE);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quennick;
  // Filled in from left to right, so a later option overwrites an earlier one that sets the same
  // field. It has to be complete before Simulator::Start receives it.
  devsim::Options opt;
  // Kept apart from opt because main itself asks for the image to be written, after the simulator
  // has stopped. Empty means that no image was asked for.
  std::string imageOut;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the current option's value and moves i past it, so the loop does
    // not read it again as an option. The value is not inspected: in "--link --noise" the path is
    // "--noise". At the end of the list it returns false and leaves v null.
    auto value = [&](const char*& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    unsigned long long n = 0;
    // Acts as soon as it is reached, so a bad option before it still ends in an error, and options
    // after it are not looked at.
    if (a == "--help" || a == "-h") {
      std::fputs(HELP, stdout);
      return 0;
    } else if (a == "--line-model") {
      // Makes answer() add wire time at ten bits a byte: a request and answer of 1152 bytes
      // together take 11520 bits, or 0.1 s at 115200 baud, plus the device's own time.
      opt.line.enabled = true;
    } else if (a == "--silent") {
      // faultTakes tests this before the other faults and swallows the request without marking a
      // fault as struck.
      opt.faults.silent = true;
    } else if (a == "--noise") {
      opt.faults.noise = true;
    } else if (a == "--faults-once") {
      // The reset that follows a strike replaces the whole set of faults with a default one, so
      // faults that have not struck yet go too.
      opt.faults.once = true;
    } else if (a == "--replug") {
      opt.replug = true;
    } else if (a == "--no-colours") {
      opt.start.colours = false;
    } else if (a == "--instant-start") {
      // The last of the options without a value. Such an option must be tested above the call to
      // value() in the next branch, or it would swallow the argument after it.
      opt.start.instant = true;
    } else if (!value(v)) {
      // Reached when nothing follows the argument. The rfind from position 0 is a prefix test: a
      // final "--link" is reported as missing its value, a final "foo" as unknown. Branches below
      // this one can rely on v being set.
      return usageError(a.rfind("--", 0) == 0 ? "missing value for " + a : "unknown argument " + a);
    } else if (a == "--start") {
      auto c = devsim::ParseStartCase(v);
      if (!c) return usageError("unknown start case " + std::string(v));
      opt.start.kind = *c;
    } else if (a == "--start-before") {
      auto c = devsim::ParseStartCase(v);
      if (!c) return usageError("unknown start case " + std::string(v));
      opt.start.beforeWrite = *c;
    } else if (a == "--application") {
      std::FILE* f = std::fopen(v, "rb");
      // A file that cannot be opened counts as a command-line error and exits with 2, before any
      // pseudo-terminal exists.
      if (!f) return usageError("cannot read " + std::string(v) + ": " + std::strerror(errno));
      std::uint8_t chunk[65536];
      // Reads until fread returns 0 and appends just the bytes it got, so the last chunk may be
      // short: a file of 150000 bytes arrives as 65536, 65536 and 18928.
      for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        opt.application.insert(opt.application.end(), chunk, chunk + got);
      std::fclose(f);
    } else if (a == "--start-version") {
      opt.start.otherVersion = v;
    } else if (a == "--info-ms") {
      if (!parseNumber(v, 60ull * 1000, n)) return usageError("bad time " + std::string(v));
      opt.start.infoAt = std::chrono::milliseconds(n);
    } else if (a == "--link") {
      opt.linkPath = v;
    } else if (a == "--modem") {
      opt.modemPath = v;
    } else if (a == "--image-out") {
      imageOut = v;
    } else if (a == "--flash-size") {
      // The upper bound is 1 GiB. Zero passes parseNumber, so it is refused separately.
      if (!parseNumber(v, 1ull << 30, n) || n == 0) return usageError("bad flash size " + std::string(v));
      opt.flashSize = n;
    } else if (a == "--chip-magic") {
      // The bound is what makes the narrowing cast below lossless; the other casts to smaller
      // types in this chain rely on their bounds in the same way.
      if (!parseNumber(v, 0xFFFFFFFFull, n)) return usageError("bad chip magic " + std::string(v));
      opt.chipMagic = static_cast<std::uint32_t>(n);
    } else if (a == "--mac") {
      auto mac = devsim::ParseMac(v);
      if (!mac) return usageError("bad MAC " + std::string(v) + " (XX:XX:XX:XX:XX:XX)");
      opt.mac = *mac;
    } else if (a == "--erase-ms") {
      // Parses straight into the option's field. A refused value may be left there, which does no
      // harm because main returns at once.
      if (!parseMs(v, opt.line.sectorEraseMs)) return usageError("bad time " + std::string(v));
    } else if (a == "--write-ms") {
      if (!parseMs(v, opt.line.blockWriteMs)) return usageError("bad time " + std::string(v));
    } else if (a == "--md5-ms") {
      if (!parseMs(v, opt.line.md5MsPerMB)) return usageError("bad time " + std::string(v));
    } else if (a == "--stop-at" || a == "--fail-at" || a == "--delay-at" || a == "--junk-at" || a == "--short-at") {
      auto op = devsim::ParseOpcode(v);
      if (!op) return usageError("unknown command " + std::string(v));
      // Picks the field to set by reference, so the five options share one parse and one error
      // message. The last arm stands for --junk-at without testing for it: an option added to the
      // condition above needs an arm of its own, or it would set junkCommand.
      auto& field = a == "--stop-at"    ? opt.faults.stopAtCommand
                    : a == "--fail-at"  ? opt.faults.failCommand
                    : a == "--delay-at" ? opt.faults.delayCommand
                    : a == "--short-at" ? opt.faults.shortCommand
                                        : opt.faults.junkCommand;
      field = *op;
    } else if (a == "--stop-at-block" || a == "--fail-block" || a == "--hangup-at-block" || a == "--delay-block" ||
               a == "--junk-block" || a == "--corrupt-block") {
      if (!parseNumber(v, 0xFFFFFFFFull, n)) return usageError("bad block number " + std::string(v));
      // Works like the command options above, with --hangup-at-block as the untested last arm. The
      // number is compared with the 32-bit sequence word in the packet, hence the bound.
      auto& field = a == "--stop-at-block"   ? opt.faults.stopAtBlock
                    : a == "--fail-block"    ? opt.faults.failBlock
                    : a == "--delay-block"   ? opt.faults.delayBlock
                    : a == "--junk-block"    ? opt.faults.junkBlock
                    : a == "--corrupt-block" ? opt.faults.corruptBlock
                                             : opt.faults.hangupAtBlock;
      field = static_cast<std::uint32_t>(n);
    } else if (a == "--delay-ms") {
      // At most a day, 86400000 ms. The delay takes effect when --delay-at or --delay-block names
      // a target as well, and those two do nothing while it is zero.
      if (!parseNumber(v, 24ull * 3600 * 1000, n)) return usageError("bad time " + std::string(v));
      opt.faults.delay = std::chrono::milliseconds(n);
    } else if (a == "--junk") {
      // Needs --junk-at or --junk-block to say where the bytes go; faultTakes skips both targets
      // while this list is empty. A second --junk replaces the first.
      if (!parseHex(v, opt.faults.junk)) return usageError("bad hex bytes " + std::string(v));
    } else if (a == "--error") {
      if (!parseNumber(v, 0xFF, n)) return usageError("bad error code " + std::string(v));
      opt.faults.error = static_cast<std::uint8_t>(n);
    } else if (a == "--chaos") {
      // Reuses the time parser for a non-negative fraction and adds the upper limit itself, so
      // 0.25 passes and 1.5 is refused.
      if (!parseMs(v, opt.chaos.rate) || opt.chaos.rate > 1) return usageError("bad rate " + std::string(v));
      opt.chaos.on = opt.chaos.log = true;
    } else if (a == "--seed") {
      // The bound is the largest 64-bit value, so here the size limit comes from parseNumber's
      // overflow check.
      if (!parseNumber(v, ~0ull, n)) return usageError("bad seed " + std::string(v));
      opt.chaos.seed = n;
    } else if (a == "--hold-ms" || a == "--away-ms") {
      if (!parseNumber(v, 3600ull * 1000, n)) return usageError("bad time " + std::string(v));
      (a == "--hold-ms" ? opt.chaos.holdFor : opt.chaos.awayFor) = std::chrono::milliseconds(n);
    } else if (a == "--ignore-syncs") {
      // The limit keeps the count well within an int, to which it is cast.
      if (!parseNumber(v, 1000000, n)) return usageError("bad count " + std::string(v));
      opt.faults.ignoreSyncs = static_cast<int>(n);
    } else {
      // An unknown argument with something after it ends here, once value() has taken its
      // neighbour; the message still names the argument itself, since a was copied beforehand.
      return usageError("unknown argument " + a);
    }
  }

  // The simulator's thread inherits the blocked signals; this thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  // Must come before Start. From here on a stop signal stays pending instead of ending the process
  // by its default action, so one that arrives during start-up is picked up by sigwait and the
  // image is still written.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto sim = devsim::Simulator::Start(opt);
  if (!sim) {
    std::fprintf(stderr, "quennick-devsim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  // Printed once Start has succeeded, so a script that has read this line can open the path.
  std::printf("%s\n", (*sim)->PtyPath().c_str());
  // Standard output is normally fully buffered when it is a pipe or a file; without the flush a
  // waiting parent would not see the path until exit.
  std::fflush(stdout);

  int sig = 0;
  // Parks this thread for the whole run while the simulator works on its own. Which signal came
  // makes no difference to what follows.
  sigwait(&stopSignals, &sig);
  (*sim)->Stop();

  int status = 0;
  if (!imageOut.empty()) {
    // A failed write changes the exit status to 1 but does not return, so the figures below are
    // still printed.
    if (auto r = (*sim)->WriteImage(imageOut); !r) {
      std::fprintf(stderr, "quennick-devsim: %s\n", r.error().Text().c_str());
      status = 1;
    }
  }
  const auto s = (*sim)->GetStats();
  // Goes to standard error, which leaves the path as main's output on standard output. The busy
  // time is converted to seconds, so 1500 ms prints as 1.500.
  std::fprintf(stderr,
               "quennick-devsim: %d resets into the loader, %d into the firmware, %d requests, %d erases, "
               "%d blocks written, %d compressed packets (%llu bytes inflated), %d flash ends, busy %.3f s\n",
               s.resets, s.firmwareBoots, s.requests, s.flashBegins, s.blocksWritten, s.packetsWritten,
               static_cast<unsigned long long>(s.inflatedBytes), s.flashEnds,
               std::chrono::duration<double>(s.busy).count());
  return status;
}
