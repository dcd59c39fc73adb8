// quennick-flash as scripts run it: several simulators at once, the summary as text and JSON, bad
// input refused before any port is touched, Ctrl-C.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "devsim.h"
#include "e2e_support.h"
#include "esp32/compressed_write.h"
#include "firmware/firmware.h"
#include "firmware_image.h"

namespace quennick::e2e {
namespace {

constexpr std::size_t ImageSize = MinImage;

Sims startSims(int n, const devsim::Options& opt = {}) {
  Sims sims;
  for (int i = 0; i < n; ++i) {
    auto s = devsim::Simulator::Start(opt);
    EXPECT_TRUE(s) << s.error().Text();
    if (s) sims.push_back(std::move(*s));
  }
  return sims;
}

// One port keeps today's output: the image compressed once (random bytes: written plain), the status
// lines, a block line per tenth, then the summary.
TEST(FlashProgram, OnePortPrintsTheStepsAndASummary) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize);
  auto sims = startSims(1);
  auto o = RunProgram(dir, FlashArgs(sims, file));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(Holds(*sims[0], data));
  const auto plan = esp32::planCompressedWrite(data);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(o.out.starts_with("Compressing firmware...\n✓ Compressed firmware - 838860 bytes to " +
                                std::to_string(plan->stream.size()) +
                                ", no fewer blocks: written plain\nConnecting to bootloader...\n✓ Connected to "
                                "bootloader\n"))
      << o.out;
  EXPECT_TRUE(o.out.contains("\nWriting block 1/820 (0%)\n")) << o.out;
  EXPECT_TRUE(o.out.contains("\nWriting block 82/820 (10%)\n")) << o.out;
  EXPECT_TRUE(o.out.contains("\nWriting block 820/820 (100%)\nVerifying flash...\n✓ Verified flash - MD5 " +
                             firmware::Md5Hex(data) + "\nFinishing flash operation...\n"))
      << o.out;
  EXPECT_TRUE(o.out.contains(
      "Resetting ESP32...\n✓ Reset ESP32 - upload complete!\nWaiting for the receiver to "
      "start...\n✓ Receiver started quennick-receiver 1.0.0\nSummary: 1 of 1 port flashed\n✓ " +
      sims[0]->PortPath() + "  flashed      MAC 24:0a:c4:5e:71:9b  MD5 " + firmware::Md5Hex(data) + "  "))
      << o.out;
  EXPECT_TRUE(o.out.ends_with(" s  started quennick-receiver 1.0.0\nFirmware: quennick-receiver 1.0.0\n")) << o.out;
  std::size_t progressLines = 0;
  for (std::size_t at = 0; (at = o.out.find("Writing block", at)) != std::string::npos; ++at) ++progressLines;
  EXPECT_EQ(progressLines, 11u);  // the first block, then one line per 10%
  EXPECT_EQ(o.err, "");
}

// Four ports at once, each line prefixed with its port; every simulator holds the image.
TEST(FlashProgram, FourPortsAllGood) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize, 2);
  auto sims = startSims(4);
  auto o = RunProgram(dir, FlashArgs(sims, file));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  for (const auto& s : sims) {
    SCOPED_TRACE(s->PortPath());
    EXPECT_TRUE(Holds(*s, data));
    EXPECT_TRUE(o.out.contains(s->PortPath() + ": ✓ Reset ESP32 - upload complete!\n"));
    EXPECT_TRUE(SummaryOf(o.out, s->PortPath()).starts_with("✓ ")) << o.out;
    EXPECT_TRUE(SummaryOf(o.out, s->PortPath()).contains(" flashed ")) << o.out;
  }
  EXPECT_TRUE(o.out.contains("Summary: 4 of 4 ports flashed\n"));
  for (const auto& l : Lines(o.out)) {
    // The run's own lines (the image compressed once, before any port) and the summary aside, every
    // status line names its port.
    if (l.starts_with("Summary") || l.starts_with("✓ ") || l.starts_with("Firmware: ") ||
        l == "Compressing firmware...")
      continue;
    EXPECT_TRUE(l.starts_with("/dev/pts/")) << l;
  }
}

// One port refuses a block, one is held by another program, one hangs up, one spoils a block unseen:
// the first is flashed all the same; the summary and the error lines say which failed and why.
TEST(FlashProgram, FailingPortsDoNotStopTheOthers) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize, 3);
  devsim::Options failing, hangup;
  failing.faults.failBlock = 5;
  failing.faults.error = 0x07;
  hangup.faults.hangupAtBlock = 100;
  Sims sims;
  devsim::Options corrupting;
  corrupting.faults.corruptBlock = 7;  // passes its checksum; the device's MD5 catches it
  for (const auto& opt : {devsim::Options{}, failing, devsim::Options{}, hangup, corrupting})
    sims.push_back(std::move(*devsim::Simulator::Start(opt)));
  for (const auto& s : sims) ::chmod(s->PtyPath().c_str(), 0666);
  auto holder = serial::Open(sims[2]->PortPath(), esp32::ROM_BAUD);
  ASSERT_TRUE(holder);

  auto o = RunProgram(dir, FlashArgs(sims, file), /*asNobody=*/true);

  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_TRUE(Holds(*sims[0], data));
  const auto port = [&](int i) { return sims[i]->PortPath(); };
  EXPECT_TRUE(o.out.contains("Summary: 1 of 5 ports flashed\n")) << o.out;
  EXPECT_TRUE(SummaryOf(o.out, port(0)).contains(" flashed ")) << o.out;
  for (int i : {1, 2, 3, 4}) EXPECT_TRUE(SummaryOf(o.out, port(i)).contains(" failed ")) << o.out;
  EXPECT_TRUE(
      SummaryOf(o.out, port(1)).ends_with(" s  failed to write block 5: command failed: status=0x01, error=0x07"))
      << o.out;
  EXPECT_TRUE(o.err.starts_with(
      "✗ Error: " + port(1) + ": failed to write block 5: command failed: status=0x01, error=0x07\n" +
      "✗ Error: " + port(2) + ": failed to open serial port: Serial port busy\n" + "✗ Error: " + port(3) +
      ": failed to write block 100: failed to read response: Port has been closed\n" + "✗ Error: " + port(4) +
      ": failed to verify flash: device MD5 "))
      << o.err;
  EXPECT_TRUE(o.err.ends_with(" does not match file MD5 " + firmware::Md5Hex(data) + "\n")) << o.err;
  // Under each failed port's summary line, what to do about it, as the upload screen says it.
  const auto adviceAfter = [&](int i) {
    const std::string line = SummaryOf(o.out, port(i)) + "\n";
    const auto at = o.out.find(line);
    if (at == std::string::npos) return std::string();
    const auto from = at + line.size();
    return o.out.substr(from, o.out.find('\n', from) - from);
  };
  EXPECT_TRUE(adviceAfter(0).starts_with("✗ ")) << o.out;  // a flashed port has none
  EXPECT_EQ(adviceAfter(1), "  → Use another USB cable or another USB port, then run quennick-flash again");
  EXPECT_EQ(adviceAfter(2), "  → Another program is using the port: close it, then run quennick-flash again");
  EXPECT_EQ(adviceAfter(3),
            "  → Plug the receiver in again and run quennick-flash again: its loader lives in ROM, so "
            "a half-written receiver can always be flashed again");
  EXPECT_EQ(adviceAfter(4), "  → Use another USB cable or another USB port, then run quennick-flash again");
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// No line of the live view wider than `columns` characters (the summary after it is ordinary text,
// which the terminal may wrap: an MD5 and a MAC do not fit 80 columns beside a port).
void expectNarrowerThan(const std::string& screen, std::size_t columns) {
  for (const auto& l : Lines(screen)) {
    if (l.rfind("\x1b[2K") == std::string::npos) continue;
    const auto visible = l.substr(l.rfind("\x1b[2K") + 4);
    std::size_t chars = 0;
    for (unsigned char ch : visible) chars += (ch & 0xC0) != 0x80;
    EXPECT_LT(chars, columns + 1) << visible;
  }
}

// Exclusive for root too: a second quennick-flash, as root, on the port of an upload that is running
// is refused with "Serial port busy" without touching the line, and the first upload completes.
TEST(FlashProgram, ASecondProgramOnAPortInUseIsRefusedEvenAsRoot) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize, 5);
  devsim::Options slow;
  slow.faults.delayBlock = 40;  // the first upload waits here, long enough for the second to try
  slow.faults.delay = std::chrono::milliseconds(2000);  // well inside the 3 s the upload waits for an answer
  auto sims = startSims(1, slow);
  auto first = SpawnProgram(dir, FlashArgs(sims, file));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sims[0]->GetStats().blocksWritten < 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(sims[0]->GetStats().blocksWritten, 40);

  auto second = RunProgram(dir, FlashArgs(sims, file));
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_TRUE(second.err.contains("✗ Error: failed to open serial port: Serial port busy\n")) << second.err;
  EXPECT_TRUE(second.out.contains("  → Another program is using the port: close it, then run quennick-flash again\n"))
      << second.out;

  auto o = WaitProgram(first);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(Holds(*sims[0], data));
  EXPECT_EQ(sims[0]->GetStats().resets, 1);  // the refused program never reset the device
}

// On a terminal: one live line per port, redrawn in place (cursor up, erase line) at most ten times a
// second, never wider than the terminal; the last drawing shows every port done.
TEST(FlashProgram, TerminalViewRedrawsInPlace) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize, 7);
  auto sims = startSims(2);
  const auto started = std::chrono::steady_clock::now();
  OnTerminal t(FlashArgs(sims, file), 80, 24);
  ASSERT_GE(t.pid, 0);
  const auto [screen, status] = t.Finish();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(status, 0) << screen;

  const std::size_t redraws = count(screen, "\x1b[2A");
  EXPECT_GE(redraws, 2u);
  EXPECT_LE(static_cast<double>(redraws), seconds * 10 + 2) << seconds << " s";
  EXPECT_FALSE(screen.contains("Connecting to bootloader...\r\n"));  // no plain status lines
  const auto last = screen.rfind("\x1b[2A");
  const auto finalDrawing = Lines(screen.substr(last, screen.find("\x1b[?25h", last) - last));
  ASSERT_EQ(finalDrawing.size(), 2u) << screen;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(finalDrawing[i].contains(sims[i]->PortPath() + " ")) << finalDrawing[i];
    EXPECT_TRUE(finalDrawing[i].contains(" [####################] 100%")) << finalDrawing[i];
    EXPECT_TRUE(finalDrawing[i].contains("✓ done")) << finalDrawing[i];
  }
  expectNarrowerThan(screen, 80);
}

// More ports than the terminal has rows: the ports that fit and a line counting the rest, redrawn in
// place; the drawing never reaches the last row, so nothing scrolls away.
TEST(FlashProgram, TerminalViewWithMorePortsThanRows) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize, 9);
  auto sims = startSims(5);
  OnTerminal t(FlashArgs(sims, file), 100, 4);
  ASSERT_GE(t.pid, 0);
  const auto [screen, status] = t.Finish();
  ASSERT_EQ(status, 0) << screen;
  EXPECT_GE(count(screen, "\x1b[3A"), 1u) << screen;
  for (int up = 4; up <= 5; ++up) EXPECT_FALSE(screen.contains("\x1b[" + std::to_string(up) + "A")) << screen;
  const auto last = screen.rfind("\x1b[3A");
  const auto finalDrawing = Lines(screen.substr(last, screen.find("\x1b[?25h", last) - last));
  ASSERT_EQ(finalDrawing.size(), 3u) << screen;
  EXPECT_TRUE(finalDrawing[0].contains(sims[0]->PortPath() + " ")) << finalDrawing[0];
  EXPECT_TRUE(finalDrawing[1].contains(sims[1]->PortPath() + " ")) << finalDrawing[1];
  EXPECT_TRUE(finalDrawing[2].ends_with("… and 3 more ports: 3 flashed, 0 failed, 0 running\r")) << finalDrawing[2];
  EXPECT_TRUE(screen.contains("Summary: 5 of 5 ports flashed")) << screen;
  for (const auto& s : sims) EXPECT_TRUE(Holds(*s, data));
  expectNarrowerThan(screen, 100);
}

// Ctrl-C twice: the second stops waiting for the uploads to wind down, and still the cursor comes
// back and the summary is printed; exit 130. The uploads are stuck in a write the receivers never
// take, which the first Ctrl-C cannot end: only the second's giving up on them prints the summary
// (the last resort, 2 s on, would end the program without one).
TEST(FlashProgram, SecondCtrlCRestoresTheCursorAndPrintsTheSummary) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize, 10);
  devsim::Options stuck;
  stuck.faults.stallAtBlock = 10;
  auto sims = startSims(2, stuck);
  OnTerminal t(FlashArgs(sims, file), 100, 24);
  ASSERT_GE(t.pid, 0);
  ASSERT_TRUE(
      PollUntil([&] { return std::ranges::all_of(sims, [](auto& s) { return s->GetStats().blocksWritten == 11; }); }));
  // Two signals sent together would merge into one: the second goes once the first was taken.
  const auto pending = [&] {
    const auto status = Slurp("/proc/" + std::to_string(t.pid) + "/status");
    const auto at = status.find("ShdPnd:");
    return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << (SIGINT - 1)));
  };
  ::kill(t.pid, SIGINT);
  ASSERT_TRUE(PollUntil([&] { return !pending(); }));
  ::kill(t.pid, SIGINT);
  const auto [screen, status] = t.Finish();
  EXPECT_EQ(status, 130) << screen;
  const auto summary = screen.find("Summary: 0 of 2 ports flashed");
  ASSERT_NE(summary, std::string::npos) << screen;
  EXPECT_NE(screen.rfind("\x1b[?25h", summary), std::string::npos) << screen;  // the cursor, before the summary
  EXPECT_TRUE(screen.contains("✗ Interrupted; left unfinished: " + sims[0]->PortPath() + ", " + sims[1]->PortPath()))
      << screen;
}

// --json: one object per port on standard output and nothing else; the writing speed as asked.
TEST(FlashProgram, JsonSummaryAndWritingSpeed) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize, 4, {.project = "bench-receiver", .version = "3.1.4-rc1"});
  devsim::Options failing;
  failing.faults.failBlock = 2;
  Sims sims;
  for (const auto& opt : {devsim::Options{}, failing}) sims.push_back(std::move(*devsim::Simulator::Start(opt)));
  auto o = RunProgram(dir, FlashArgs(sims, file, {"--json", "--baud", "921600"}));
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_TRUE(o.err.contains(sims[0]->PortPath() + ": ✓ Changed baud rate to 921600\n")) << o.err;

  const auto objects = Lines(o.out);
  ASSERT_EQ(objects.size(), 2u) << o.out;
  const auto good = nlohmann::json::parse(objects[0]), bad = nlohmann::json::parse(objects[1]);
  EXPECT_EQ(good["port"], sims[0]->PortPath());
  EXPECT_EQ(good["file"], file);
  EXPECT_EQ(good["bytes"], ImageSize);
  EXPECT_EQ(good["ok"], true);
  EXPECT_TRUE(good["error"].is_null());
  EXPECT_GT(good["seconds"].get<double>(), 0.0);
  EXPECT_EQ(good["md5"], firmware::Md5Hex(data));
  for (const auto& j : {good, bad}) {
    EXPECT_EQ(j["firmware"]["project"], "bench-receiver");
    EXPECT_EQ(j["firmware"]["version"], "3.1.4-rc1");
  }
  EXPECT_EQ(bad["port"], sims[1]->PortPath());
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad["md5"].is_null());
  EXPECT_EQ(bad["error"], "failed to write block 2: command failed: status=0x01, error=0x08");
}

// A port and a file whose names are not UTF-8: the JSON still parses, those bytes read as U+FFFD.
TEST(FlashProgram, JsonOfNamesThatAreNotUtf8) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize, 11);
  const auto oddFile = dir.File("fw-\xe9t\xe9.bin"), oddPort = dir.File("tty\xff");
  std::filesystem::rename(file, oddFile);
  auto sims = startSims(1);
  std::filesystem::create_symlink(sims[0]->PortPath(), oddPort);
  auto o = RunProgram(dir, {QUENNICK_FLASH_BIN, "--json", oddPort, oddFile});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["port"], dir.File("tty\uFFFD"));
  EXPECT_EQ(j["file"], dir.File("fw-\uFFFDt\uFFFD.bin"));
  EXPECT_EQ(j["ok"], true);
  EXPECT_TRUE(Holds(*sims[0], data));
}

// A bad file or bad arguments: exit 2 with a clear message, and no port is opened.
TEST(FlashProgram, BadInputTouchesNoPort) {
  TempDir dir;
  auto [valid, data] = dir.Firmware(ImageSize);
  auto sims = startSims(1);
  const auto port = sims[0]->PortPath();
  const auto notes = dir.File("notes.txt"), small = dir.File("small.bin"), big = dir.File("big.bin"),
             folder = dir.File("x.bin"), link = dir.File("ttyLink");
  std::ofstream(notes).flush();
  std::ofstream(small) << "tiny";
  std::ofstream(big).flush();
  std::filesystem::resize_file(big, 2'202'010);
  std::filesystem::create_directory(folder);
  std::filesystem::create_symlink(port, link);
  // A second device node of the same device, as a udev rule or mknod makes one (root may).
  const auto node = dir.File("ttyNode");
  struct stat portStat {};
  ASSERT_EQ(::stat(port.c_str(), &portStat), 0);
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, portStat.st_rdev), 0) << std::strerror(errno);

  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line of standard error
  };
  const Case cases[] = {
      {{port, notes}, "✗ File must have .bin extension: " + notes},
      {{port, small}, "✗ File too small: 0.00 MB (min: 0.8 MB): " + small},
      {{port, big}, "✗ File too large: 2.10 MB (max: 2.0 MB): " + big},
      {{port, dir.File("missing.bin")}, "✗ File not found: " + dir.File("missing.bin")},
      {{port, folder}, "✗ File is a directory: " + folder},
      {{"--bogus", port, valid}, "quennick-flash: unknown option --bogus"},
      {{valid}, "quennick-flash: no port given"},
      {{}, "quennick-flash: no firmware file given"},
      {{port, link, valid}, "quennick-flash: port " + link + " given twice (also as " + port + ")"},
      {{port, port, valid}, "quennick-flash: port " + port + " given twice"},
      {{port, node, valid}, "quennick-flash: port " + node + " given twice (also as " + port + ")"},
      {{"--all", port, valid}, "quennick-flash: --all takes no ports besides"},
      {{"--watch", port, valid},
       "quennick-flash: --watch takes one file and no ports (it flashes the ports plugged in)"},
      {{"--watch", "--info", valid}, "quennick-flash: --info takes one file and no ports"},
      {{"--watch", "--history"}, "quennick-flash: --history takes no file and no port"},
      {{"--baud", "12345", port, valid},
       "quennick-flash: --baud 12345: not a serial port speed (one of the standard speeds from 9600 to 4000000)"},
      {{"--baud=fast", port, valid},
       "quennick-flash: --baud fast: not a serial port speed (one of the standard speeds from 9600 to 4000000)"},
      {{port, valid, "--baud"}, "quennick-flash: --baud needs a speed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {QUENNICK_FLASH_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = RunProgram(dir, args);
    SCOPED_TRACE(c.err);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Lines(o.err).at(0), c.err);
  }
  const auto st = sims[0]->GetStats();
  EXPECT_EQ(st.requests, 0);
  EXPECT_EQ(st.hostCloses, 0);  // nobody ever opened the line

  auto help = RunProgram(dir, {QUENNICK_FLASH_BIN, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: quennick-flash [options] PORT... FILE\n")) << help.out;
  auto version = RunProgram(dir, {QUENNICK_FLASH_BIN, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quennick-flash 1.0\n");
}

// Files whose size passes and whose bytes the receiver's bootloader would refuse: each reason, exit 2,
// no request reaching the device. --force flashes such a file with a warning (never one outside the
// size limits); --info describes a good one.
TEST(FlashProgram, FilesTheReceiverWouldNotStartAreRefusedUnlessForced) {
  TempDir dir;
  auto sims = startSims(1);
  const auto port = sims[0]->PortPath();
  const Bytes good = test_support::MakeFirmwareImage({.size = ImageSize, .seed = 11});
  auto write = [&](const std::string& name, Bytes bytes) {
    const auto path = dir.File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  };
  Bytes noise(900'000);
  std::mt19937 rng(2);
  for (auto& b : noise) b = std::uint8_t(rng());
  noise[0] = 0;
  Bytes cut = test_support::MakeFirmwareImage({.size = 1600 * 1024});
  cut.resize(1000 * 1024);
  Bytes flipped = good, header = good;
  flipped[600'000] ^= 0x01;
  header[2] ^= 0x01;  // the flash mode: only the SHA-256 sees it
  struct Case {
    std::string file, err;
  };
  const Case cases[] = {
      {write("noise.bin", noise), "✗ Not a firmware image for the receiver"},
      {write("s3.bin", test_support::MakeFirmwareImage({.size = ImageSize, .chipId = 9})),
       "✗ Firmware is for an ESP32-S3, not the receiver's ESP32"},
      {write("esp8266.bin", test_support::MakeFirmwareImage({.size = ImageSize, .esp8266 = true})),
       "✗ Firmware is for an ESP8266, not the receiver's ESP32"},
      {write("cut.bin", cut), "✗ Firmware image is cut short (segment 3 ends after the file)"},
      {write("flipped.bin", flipped), "✗ Firmware image is damaged (checksum does not match)"},
      {write("header.bin", header), "✗ Firmware image is damaged (SHA-256 does not match)"},
      {write("bootloader.bin", test_support::MakeFirmwareImage({.size = ImageSize, .bootloader = true})),
       "✗ This is the bootloader (bootloader.bin), not the receiver's firmware"},
      {write("merged.bin", test_support::MakeMergedImage({.size = ImageSize})),
       "✗ This is a merged image (bootloader, partition table and firmware): choose the firmware's own .bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    for (const std::vector<std::string>& args : {std::vector<std::string>{QUENNICK_FLASH_BIN, port, c.file},
                                                 std::vector<std::string>{QUENNICK_FLASH_BIN, "--info", c.file}}) {
      auto o = RunProgram(dir, args);
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.err + ": " + c.file + "\n");
    }
  }
  EXPECT_EQ(sims[0]->GetStats().requests, 0);
  EXPECT_EQ(sims[0]->GetStats().hostCloses, 0);  // nobody ever opened the line

  // --force: flashed, with a warning that says why the receiver will not start it; and indeed the
  // receiver's bootloader refuses it at the restart, which fails the port.
  auto forced = RunProgram(dir, {QUENNICK_FLASH_BIN, "--force", port, cases[0].file});
  EXPECT_EQ(forced.status, 1) << forced.err;
  EXPECT_TRUE(
      forced.err.contains("✗ Error: the receiver did not start the firmware: E (100) esp_image: image at "
                          "0x10000 not loaded: not a firmware image for the receiver / E (105) boot: Factory app "
                          "partition is not bootable\n"))
      << forced.err;
  EXPECT_TRUE(Holds(*sims[0], noise));
  EXPECT_TRUE(
      forced.err.starts_with("quennick-flash: warning: --force: flashing a file the receiver will not start "
                             "(not a firmware image for the receiver): " +
                             cases[0].file + "\n"))
      << forced.err;
  EXPECT_TRUE(forced.out.ends_with("\nFirmware: not an application image the receiver starts (flashed with --force)\n"))
      << forced.out;
  const auto small = write("small.bin", Bytes(1000, 0xE9));
  auto tooSmall = RunProgram(dir, {QUENNICK_FLASH_BIN, "--force", port, small});
  EXPECT_EQ(tooSmall.status, 2);
  EXPECT_EQ(tooSmall.err, "✗ File too small: 0.00 MB (min: 0.8 MB): " + small + "\n");

  // --info: the description, one field per line; no port needed, none opened.
  const int before = sims[0]->GetStats().requests;
  const auto goodFile = write("good.bin", good);
  auto info = RunProgram(dir, {QUENNICK_FLASH_BIN, "--info", goodFile});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.err, "");
  for (const std::string& line :
       {"file: " + goodFile, std::string("size: 838860 bytes"), std::string("chip: ESP32"),
        std::string("project: quennick-receiver"), std::string("version: 1.0.0"),
        std::string("build date: Dec 15 2026"), std::string("build time: 14:00:00"), std::string("sdk version: v5.1.2"),
        std::string("entry: 0x400805f0"), std::string("flash mode: DIO"), std::string("flash size: 4MB"),
        std::string("flash frequency: 40m"), std::string("sha-256: appended, matches"), std::string("segments: 4")})
    EXPECT_TRUE(("\n" + info.out).contains("\n" + line + "\n")) << line << " in\n" << info.out;
  EXPECT_EQ(sims[0]->GetStats().requests, before);
  auto infoWithPort = RunProgram(dir, {QUENNICK_FLASH_BIN, "--info", port, goodFile});
  EXPECT_EQ(infoWithPort.status, 2);
}

// An image whose description has an empty project and version reads "(unnamed)" in the summary,
// in --info and in the record.
TEST(FlashProgram, AnUnnamedApplicationReadsUnnamedEverywhere) {
  TempDir dir;
  auto sims = startSims(1);
  auto [file, data] = dir.Firmware(ImageSize, 14, {.project = "", .version = ""});
  const std::string db = dir.File("records.sqlite3");
  auto o = RunProgram(dir, FlashArgs(sims, file, {"--records-db", db}));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.ends_with("\nFirmware: (unnamed)\n")) << o.out;
  auto info = RunProgram(dir, {QUENNICK_FLASH_BIN, "--info", file});
  EXPECT_TRUE(info.out.contains("\nproject: (unnamed)\nversion: -\n")) << info.out;
  auto h = RunProgram(dir, {QUENNICK_FLASH_BIN, "--history", "--records-db", db});
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_TRUE(h.out.contains("  24:0a:c4:5e:71:9b  (unnamed)  flashed  ")) << h.out;
}

// The file is read once, before any port is opened: cut while the receiver is being prepared, it
// changes nothing of what is written (the bytes judged, never the cut ones) or of the JSON line.
TEST(FlashProgram, FileCutAfterItWasReadChangesNothingFlashed) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize, 8);
  devsim::Options opt;
  opt.faults.delayCommand = 0x0D;  // SPI_ATTACH: time to cut the file before the write
  opt.faults.delay = std::chrono::milliseconds(1500);
  auto sims = startSims(1, opt);
  auto sp = SpawnProgram(dir, FlashArgs(sims, file, {"--json"}));
  ASSERT_TRUE(PollUntil([&] { return sims[0]->GetStats().requests > 0; }));
  std::filesystem::resize_file(file, 100);
  auto o = WaitProgram(sp);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(Holds(*sims[0], data));
  const auto line = nlohmann::json::parse(Lines(o.out).at(0));
  EXPECT_EQ(line["bytes"], data.size()) << line.dump();
  EXPECT_EQ(line["md5"], firmware::Md5Hex(data)) << line.dump();
}

// Ctrl-C in the middle of four uploads: every port closed (its exclusive hold given back), the
// unfinished ports named, exit 130; the next run flashes all four.
TEST(FlashProgram, CtrlCStopsEveryUploadAndClosesEveryPort) {
  TempDir dir;
  auto [file, data] = dir.Firmware(ImageSize, 6);
  devsim::Options slow;
  slow.line.enabled = true;  // a real line's pace: some seconds per image
  slow.line.sectorEraseMs = 1;
  auto sims = startSims(4, slow);
  auto sp = SpawnProgram(dir, FlashArgs(sims, file));
  ASSERT_TRUE(
      PollUntil([&] { return std::ranges::all_of(sims, [](auto& s) { return s->GetStats().blocksWritten > 10; }); }));
  const auto stopped = std::chrono::steady_clock::now();
  ::kill(sp.pid, SIGINT);
  auto o = WaitProgram(sp);
  // At once, give or take a busy machine: not after the rest of the image (its status would be 0).
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(4));
  EXPECT_EQ(o.status, 130) << o.out << o.err;
  std::string names;
  for (const auto& s : sims) names += (names.empty() ? "" : ", ") + s->PortPath();
  EXPECT_TRUE(o.err.ends_with("✗ Interrupted; left unfinished: " + names + "\n")) << o.err;
  EXPECT_TRUE(o.out.contains("Summary: 0 of 4 ports flashed\n")) << o.out;
  for (const auto& s : sims) {
    SCOPED_TRACE(s->PortPath());
    EXPECT_LT(s->GetStats().blocksWritten, 820);
    // The exclusive hold is given back on close; a process that just died would leave it set.
    int fd = ::open(s->PtyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int exclusive = -1;
    ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace quennick::e2e
