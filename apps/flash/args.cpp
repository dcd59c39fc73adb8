/*
 * Turns argv into a checked Args, or ends the program. ParseArgs sorts the words into positionals
 * and options, looks each option up in the Options table and lets its row's function store the
 * value in the shared Args. Single values are judged as they are read, while rules between options
 * wait for checkTogether, when the whole command line is known. ResolvePorts is a later, separate
 * step, because the ports for --all are read from the machine and duplicates are found by looking
 * at the devices.
 */
#include "args.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/seconds.h"
#include "core/version.h"
#include "ports/ports.h"
#include "records/record.h"
#include "serial/port.h"

namespace quennick::flash {
namespace {

// The defaults and limits in this text are written by hand, so a change to a default in Args, to a
// limit in the functions below or to the 20 rows of ShowHistory needs a change here too.
constexpr const char* USAGE =
    "usage: quennick-flash [options] PORT... FILE\n"
    "       quennick-flash [options] --all FILE\n"
    "       quennick-flash [options] --watch FILE\n"
    "       quennick-flash --info FILE\n"
    "Writes the firmware image FILE (.bin, 0.8 to 2.0 MB, an ESP32 application the receiver starts)\n"
    "into the receiver on each PORT, all at once.\n"
    "\n"
    "options:\n"
    "  --all          every USB serial port the uploader would list\n"
    "  --watch        a flashing station: every receiver plugged in from now on is flashed at once,\n"
    "                 one already holding FILE only restarted; ports present at the start are left\n"
    "                 alone unless --all; runs until Ctrl-C (or SIGTERM, SIGHUP)\n"
    "  --baud N       writing speed in baud (default 460800)\n"
    "  --force        flash FILE even when the receiver would not start it (never one outside the\n"
    "                 size limits); a warning says why\n"
    "  --info FILE    describe FILE one field per line and flash nothing (exit 0), or say why the\n"
    "                 receiver would not start it (exit 2)\n"
    "  --json         the summary as one JSON object per port on standard output, nothing else there\n"
    "  --no-compress  write the image in plain 1 KB blocks; by default it goes compressed (zlib, which\n"
    "                 the receiver's ROM inflates): fewer bytes on the wire, the same MD5 check, and a\n"
    "                 plain write once more if the receiver refuses the compressed one\n"
    "  --skip-same    leave a receiver that already holds FILE unchanged (its MD5 asked first): no erase,\n"
    "                 no write, only a restart\n"
    "  --start-wait SECONDS  after the restart, listen this long for the receiver's start (default 3;\n"
    "                 0: do not listen)\n"
    "  --expect-start a start not seen fails the port too (for firmware that always prints its start)\n"
    "  --before-wait SECONDS  before the write, reset the receiver into its firmware and listen this\n"
    "                 long at most for what it runs now (default 1.5; 0: do not listen)\n"
    "\n"
    "records (every attempt, one row, in the station's journal; see quennick-flash(1)):\n"
    "  --no-records       keep no record of this run\n"
    "  --records-db PATH  the journal (default $XDG_STATE_HOME/quennick/flash-records.sqlite3)\n"
    "  --records CONNINFO also send the rows to this PostgreSQL database: a URL (postgresql://...)\n"
    "                     or key=value words (host=db dbname=production, service=factory);\n"
    "                     default: QUENNICK_RECORDS_URL\n"
    "  --push-records     send the rows still waiting in the journal, and flash nothing\n"
    "  --history          print the newest rows (of the database when one is named), flash nothing;\n"
    "                     with --mac MAC only that receiver's, --limit N (default 20), --json\n"
    "\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "\n"
    "exit status: 0 every port flashed or unchanged, 1 any port failed, 2 bad arguments or a bad file,\n"
    "130 interrupted (Ctrl-C)\n";

constexpr int MinBaud = 9600;

// ---- one function per option, named after it ----

void help(Args&, const std::string&) {
  std::fputs(USAGE, stdout);
  std::exit(0);
}

void version(Args&, const std::string&) {
  std::printf("quennick-flash %s\n", core::ProgramVersion);
  std::exit(0);
}

// The switches share the signature Option::apply asks for and ignore the value, which is empty for
// them. Combinations that exclude each other are refused later, so their order does not matter.
void all(Args& a, const std::string&) { a.all = true; }
void watch(Args& a, const std::string&) { a.watch = true; }
void json(Args& a, const std::string&) { a.json = true; }
void force(Args& a, const std::string&) { a.force = true; }
void info(Args& a, const std::string&) { a.info = true; }
void skipSame(Args& a, const std::string&) { a.skipSame = true; }
void noCompress(Args& a, const std::string&) { a.compress = false; }
void expectStart(Args& a, const std::string&) { a.expectStart = true; }

void startWait(Args& a, const std::string& text) {
  const auto t = core::ParseSeconds(text, 600);
  if (!t) BadInput("--start-wait " + text + ": not a time in seconds (0 to 600; 0: do not listen)");
  a.startWait = *t;
}

void beforeWait(Args& a, const std::string& text) {
  const auto t = core::ParseSeconds(text, 60);
  if (!t) BadInput("--before-wait " + text + ": not a time in seconds (0 to 60; 0: do not listen)");
  a.beforeWait = *t;
}

void baud(Args& a, const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit and reports success for what came
  // before, so "9600x" is caught only by comparing the end pointer with the end of the text.
  // MinBaud is checked besides the port layer's own list, which keeps out lower speeds even if
  // that list has them.
  if (ec != std::errc() || end != text.data() + text.size() || value < MinBaud || !serial::IsStandardSpeed(value))
    BadInput("--baud " + text + ": not a serial port speed (one of the standard speeds from 9600 to 4000000)");
  a.baud = value;
}

void noRecords(Args& a, const std::string&) { a.records = false; }
void pushRecords(Args& a, const std::string&) { a.pushRecords = true; }
void history(Args& a, const std::string&) { a.history = true; }

void recordsDb(Args& a, const std::string& path) {
  // An empty recordsDb means the default journal to journalPath, so an empty name must be refused
  // here or the rows would quietly go to the default file.
  if (path.empty()) BadInput("--records-db needs a file name");
  a.recordsDb = path;
}

void recordsUrl(Args& a, const std::string& url) {
  // A set but empty recordsUrl would keep checkRecords from falling back on the environment and
  // would pass as a named database.
  if (url.empty()) BadInput("--records needs a database URL (postgresql://user@host/database) or connection string");
  a.recordsUrl = url;
}

void mac(Args& a, const std::string& text) {
  a.mac = records::NormalMac(text);
  if (!a.mac) BadInput("--mac " + text + ": not a MAC (six bytes in hex, e.g. 24:0a:c4:5e:71:9b)");
}

// The most rows a query may ask for: what SQLite's LIMIT and PostgreSQL's bigint both take.
constexpr std::uint64_t MostRows = std::numeric_limits<std::int64_t>::max();

void limit(Args& a, const std::string& text) {
  std::uint64_t n = 0;
  // The type is unsigned, so from_chars takes no minus sign and "-5" fails as no number. On
  // overflow it leaves n at 0 but still moves the end past the digits, so "99999999999999999999"
  // becomes MostRows, 9223372036854775807, while the same digits followed by an "x" are still
  // refused by the end check.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A count past MostRows asks for every row, as MostRows does: no store holds more.
  if (ec == std::errc::result_out_of_range) n = MostRows;
  if ((ec != std::errc() && ec != std::errc::result_out_of_range) || end != text.data() + text.size() || n == 0)
    BadInput("--limit " + text + ": not a count of rows (a whole number from 1)");
  a.limit = static_cast<std::size_t>(std::min(n, MostRows));
}

struct Option {
  const char* name;   // "--baud"
  const char* alias;  // a short name ("-h"), or nullptr
  // What the option takes, for its error when it is missing ("a speed"), or nullptr for a switch.
  const char* needs;
  void (*apply)(Args&, const std::string& value);
};

// A row here is enough for the parser to know an option; only USAGE has to be extended besides.
// Names and aliases must stay distinct, since find returns the first match.
constexpr Option Options[] = {
    {"--help", "-h", nullptr, help},
    {"--version", "-V", nullptr, version},
    {"--all", nullptr, nullptr, all},
    {"--watch", nullptr, nullptr, watch},
    {"--json", nullptr, nullptr, json},
    {"--force", nullptr, nullptr, force},
    {"--info", nullptr, nullptr, info},
    {"--skip-same", nullptr, nullptr, skipSame},
    {"--no-compress", nullptr, nullptr, noCompress},
    {"--expect-start", nullptr, nullptr, expectStart},
    {"--start-wait", nullptr, "a time in seconds", startWait},
    {"--before-wait", nullptr, "a time in seconds", beforeWait},
    {"--baud", nullptr, "a speed", baud},
    {"--no-records", nullptr, nullptr, noRecords},
    {"--records-db", nullptr, "a file name", recordsDb},
    {"--records", nullptr, "a database URL", recordsUrl},
    {"--push-records", nullptr, nullptr, pushRecords},
    {"--history", nullptr, nullptr, history},
    {"--mac", nullptr, "a MAC", mac},
    {"--limit", nullptr, "a count", limit},
};

// The row for an argument, by its name or its alias, or for "--name=value" when the option takes a
// value (then `value` is set).
const Option* find(const std::string& arg, std::string& value, bool& inline_) {
  for (const auto& o : Options) {
    if (arg == o.name || (o.alias && arg == o.alias)) return &o;
    // The "=" is part of the prefix, so "--records-db=x" does not match the row of "--records".
    // For "--baud=115200" the prefix is 7 characters long and the value is "115200". A switch with
    // "=" matches no row and ends as an unknown option, and an alias has no such form.
    const std::string prefix = std::string(o.name) + "=";
    if (o.needs && arg.starts_with(prefix)) {
      value = arg.substr(prefix.size());
      // Told apart from an empty `value`, because "--baud=" gives one and ParseArgs must then not
      // take the next word instead.
      inline_ = true;
      return &o;
    }
  }
  return nullptr;
}

// The record's options together: --history and --push-records take no file or port and need the
// records; --mac and --limit belong to --history. The URL falls back on QUENNICK_RECORDS_URL.
void checkRecords(Args& a, const std::vector<std::string>& positional) {
  // Done before the checks, so that the variable can serve --push-records. The option wins over
  // the variable, and a variable that is set but empty counts as unset.
  if (!a.recordsUrl)
    if (const char* url = std::getenv("QUENNICK_RECORDS_URL"); url && *url) a.recordsUrl = url;
  if (a.history && a.pushRecords) BadInput("--history and --push-records go one at a time");
  const char* mode = a.history ? "--history" : a.pushRecords ? "--push-records" : nullptr;
  if (mode && !a.records) BadInput(std::string(mode) + " reads the records; --no-records turns them off");
  if (mode && (!positional.empty() || a.all || a.info || a.watch))
    BadInput(std::string(mode) + " takes no file and no port");
  if (a.pushRecords && !a.recordsUrl)
    BadInput("--push-records needs a database: --records URL or QUENNICK_RECORDS_URL");
  if (!a.history && (a.mac || a.limit)) BadInput("--mac and --limit go with --history");
}

// What was given together: one file last, and ports unless --info.
void checkTogether(Args& a, std::vector<std::string> positional) {
  // Runs first because --history and --push-records come with no file, which the next checks would
  // refuse.
  checkRecords(a, positional);
  if (a.history || a.pushRecords) return;
  if (positional.empty()) BadInput("no firmware file given");
  // The last word is the file and the rest are ports: "/dev/ttyUSB0 /dev/ttyUSB1 fw.bin" gives two
  // ports and fw.bin. The list is this function's own copy, so it can be consumed.
  a.file = positional.back();
  positional.pop_back();
  if (a.file.empty()) BadInput("the firmware file name is empty");
  if (a.info) {
    if (!positional.empty() || a.all || a.watch) BadInput("--info takes one file and no ports");
    return;
  }
  if (a.watch) {
    if (!positional.empty()) BadInput("--watch takes one file and no ports (it flashes the ports plugged in)");
    return;
  }
  if (a.all && !positional.empty()) BadInput("--all takes no ports besides");
  if (!a.all && positional.empty()) BadInput("no port given");
  a.ports = std::move(positional);
}

}  // namespace

// Where --all and --watch look for ports: the machine's /dev and /sys, or the trees QUENNICK_DEV_ROOT
// and QUENNICK_SYS_ROOT name (how tests give it a machine of their own).
ports::Roots PortRoots() {
  ports::Roots roots;
  if (const char* dev = std::getenv("QUENNICK_DEV_ROOT"); dev && *dev) roots.dev = dev;
  if (const char* sys = std::getenv("QUENNICK_SYS_ROOT"); sys && *sys) roots.sys = sys;
  return roots;
}

namespace {

// The same device given twice, also through a link or a second device node, is refused: two uploads
// would fight over it. Under two names, both are named. A device is known by its device number, as
// the port list knows it; a path that is no device by where it leads.
void refuseDuplicates(const std::vector<std::string>& ports) {
  std::vector<std::pair<std::string, std::string>> seen;  // the device, the name it was first given by
  for (const auto& p : ports) {
    std::string key;
    struct stat st {};
    // stat follows links, so a link and its target give the same device number, as do two nodes of
    // one device: /dev/ttyUSB0 and a link to it both become "device 188:0".
    if (::stat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
      key = "device " + std::to_string(::major(st.st_rdev)) + ":" + std::to_string(::minor(st.st_rdev));
    } else {
      char* real = ::realpath(p.c_str(), nullptr);
      // A path that does not resolve stands for itself, so it counts as a duplicate only when
      // spelled the same. The string copies what realpath allocated, which is then freed; freeing
      // null does nothing.
      key = real ? real : p;
      std::free(real);
    }
    const auto first = std::ranges::find(seen, key, &std::pair<std::string, std::string>::first);
    if (first != seen.end())
      BadInput("port " + p + " given twice" + (first->second == p ? "" : " (also as " + first->second + ")"));
    seen.emplace_back(std::move(key), p);
  }
}

}  // namespace

// Must never return: callers go on without an else, as startWait does when it reads its optional
// right after the check.
[[noreturn]] void BadInput(const std::string& problem) {
  std::fprintf(stderr, "quennick-flash: %s\nTry 'quennick-flash --help' for more.\n", problem.c_str());
  std::exit(2);
}

// Reads the words from left to right, so an option given twice keeps its last value: "--baud 9600
// --baud 115200" leaves 115200.
Args ParseArgs(int argc, char** argv) {
  Args a;
  std::vector<std::string> positional;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-", an empty word and whatever follows "--" are positionals, so a file whose name
    // starts with a dash can be given after "--".
    if (optionsEnd || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    const Option* o = find(arg, value, inlineValue);
    if (!o) BadInput("unknown option " + arg);
    if (o->needs && !inlineValue) {
      if (i + 1 >= argc) BadInput(std::string(o->name) + " needs " + o->needs);
      // The next word is the value whatever it looks like, even with a leading dash. Advancing i
      // keeps the loop from reading it again as a port or an option.
      value = argv[++i];
    }
    o->apply(a, value);
  }
  // Only now are all words known, so the checks give the same answer in whatever order options and
  // ports were mixed.
  checkTogether(a, std::move(positional));
  return a;
}

void ResolvePorts(Args& args) {
  if (args.all) {
    auto found = ports::GetAvailablePorts(PortRoots());
    if (!found) {
      // The command line was right and listing the machine's ports failed, so the message leaves
      // out the pointer to --help that BadInput adds.
      std::fprintf(stderr, "quennick-flash: --all: %s\n", found.error().Text().c_str());
      std::exit(2);
    }
    args.ports = std::move(*found);
  }
  refuseDuplicates(args.ports);
}

}  // namespace quennick::flash
