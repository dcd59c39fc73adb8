#include "report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quennick::flash {
namespace {

using namespace std::chrono_literals;

core::UploadMessage status(std::string text) { return {.Type = core::MsgStatus, .Status = std::move(text)}; }
core::UploadMessage progress(int i, int n, bool compressed = false) {
  return {.Type = core::MsgProgress, .Progress = i, .Total = n, .Compressed = compressed};
}

// The live line follows the messages: the step, the bar, the rate measured from the first block on and
// the time left at that rate; the end shows the outcome.
TEST(PortReport, LiveLineFollowsTheUpload) {
  PortReport r;
  r.port = "/dev/ttyUSB0";
  r.step = "waiting";
  const TimePoint t0{};
  EXPECT_EQ(LiveLine(r, 14, 100), "/dev/ttyUSB0    [--------------------]   0%      -- KB/s    -:-- left  waiting");
  r.bytes = 1024000;
  r.Apply(status("✓ Read firmware file - 1024000 bytes"), t0);
  r.Apply(progress(1, 1000), t0);
  r.Apply(progress(501, 1000), t0 + 10s);  // 500 KB in 10 s; 499 KB to go
  EXPECT_EQ(LiveLine(r, 14, 100),
            "/dev/ttyUSB0    [##########----------]  50%    50.0 KB/s    0:10 left  Writing block 501/1000");
  // A line is shown, never read: a digest in it is no fact of the report's.
  r.Apply(status("✓ Verified flash - MD5 0123456789abcdef0123456789abcdef"), t0 + 20s);
  EXPECT_EQ(r.md5, "");
  EXPECT_EQ(r.step, "✓ Verified flash - MD5 0123456789abcdef0123456789abcdef");

  r.finished = true;
  r.ok = false;
  r.error = "failed to write block 501: Port has been closed";
  EXPECT_EQ(LiveLine(r, 12, 200),
            "/dev/ttyUSB0                     [##########----------]  50%      -- KB/s    -:-- left  ✗ failed to write "
            "block 501: Port has been closed");
  // Never longer than the terminal is wide, counted in characters, not bytes.
  EXPECT_EQ(LiveLine(r, 12, 70), "/dev/ttyUSB0  [##########----------]  50%  ✗ failed to write block 501");
  EXPECT_EQ(FitColumns("✓ ok", 1), "✓");
  EXPECT_EQ(FitColumns("✓ ok", 9), "✓ ok");
}

// However narrow the terminal, a port's line keeps its percentage and its step: the MAC goes first,
// then the speed, the time left, the bar; a name too long for the line loses its start, not its end.
TEST(PortReport, LiveLineKeepsPercentageAndStepAtEveryWidth) {
  PortReport r;
  r.port = "/dev/ttyUSB0";
  r.mac = "24:0a:c4:5e:71:9b";
  r.bytes = 1024000;
  const TimePoint t0{};
  r.Apply(progress(1, 1000), t0);
  r.Apply(progress(501, 1000), t0 + 10s);
  PortReport longName = r;
  longName.port = "/tmp/quennick-e2e-1234/tree/dev/ttyUSB0";
  const struct {
    const PortReport& r;
    std::size_t columns;
    std::string want;
  } cases[] = {
      {r, 159,
       "/dev/ttyUSB0  24:0a:c4:5e:71:9b  [##########----------]  50%    50.0 KB/s    0:10 left  Writing block "
       "501/1000"},
      {r, 89, "/dev/ttyUSB0  [##########----------]  50%    50.0 KB/s    0:10 left  Writing block 501/10"},
      {r, 76, "/dev/ttyUSB0  [##########----------]  50%    0:10 left  Writing block 501/10"},
      {r, 69, "/dev/ttyUSB0  [##########----------]  50%  Writing block 501/1000"},
      {r, 39, "/dev/ttyUSB0   50%  Writing block 501/1"},
      {longName, 39, "…ee/dev/ttyUSB0   50%  Writing block 50"},
      {longName, 20, "…ttyUSB0   50%  Writ"},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveLine(c.r, c.r.port.size(), c.columns), c.want) << c.columns;
}

// The MAC has a column after the port, blank until the chip is identified, where the terminal leaves
// the step 20 columns beside it; the same width decides for every port, so the columns stay aligned.
TEST(PortReport, LiveLineShowsTheMacWhereThereIsRoom) {
  PortReport r;
  r.port = "/dev/ttyUSB0";
  r.step = "Connecting to bootloader...";
  const std::string rest = "  [--------------------]   0%      -- KB/s    -:-- left  ";
  EXPECT_EQ(LiveLine(r, 12, 200), "/dev/ttyUSB0                   " + rest + r.step);
  r.mac = "24:0a:c4:5e:71:9b";
  EXPECT_EQ(LiveLine(r, 12, 200), "/dev/ttyUSB0  24:0a:c4:5e:71:9b" + rest + r.step);
  EXPECT_EQ(LiveLine(r, 12, 108), "/dev/ttyUSB0  24:0a:c4:5e:71:9b" + rest + "Connecting to bootlo");
  EXPECT_EQ(LiveLine(r, 12, 107), "/dev/ttyUSB0" + rest + r.step);  // no room: the step goes first
  r.finished = r.ok = r.unchanged = true;
  EXPECT_TRUE(LiveLine(r, 12, 200).ends_with("  ✓ unchanged"));
}

// A compressed write counts packets, and its speed is of the firmware's bytes: 2,048,000 bytes in 1,000
// packets make each packet 2 KB. A plain write after a refused compressed one is said in the line
// and counted afresh.
TEST(PortReport, CompressedWriteShowsTheFirmwaresSpeedAndThePlainRewrite) {
  PortReport r;
  r.port = "/dev/ttyUSB0";
  const TimePoint t0{};
  r.bytes = 2048000;
  r.Apply(progress(1, 1000, true), t0);
  r.Apply(progress(501, 1000, true), t0 + 10s);  // 1,000 KB of firmware in 10 s
  EXPECT_EQ(LiveLine(r, 14, 200),
            "/dev/ttyUSB0                       [##########----------]  50%   100.0 KB/s    0:10 left  Writing "
            "compressed block 501/1000");
  const std::string refused = "failed to write compressed block 501: command failed: status=0x01, error=0x0b";
  core::UploadMessage said = status("✗ Compressed write failed: " + refused);
  said.Error = core::Error(refused);
  r.Apply(said, t0 + 11s);
  r.Apply(progress(1, 2000), t0 + 12s);
  r.Apply(progress(101, 2000), t0 + 14s);  // 100 KB in 2 s
  EXPECT_EQ(
      LiveLine(r, 14, 300),
      "/dev/ttyUSB0                       [#-------------------]   5%    50.0 KB/s    0:38 left  Writing block "
      "101/2000  (plain write "
      "after a compressed one failed: failed to write compressed block 501: command failed: status=0x01, error=0x0b)");
  EXPECT_EQ(r.PlainLine(progress(2000, 2000)), "Writing block 2000/2000 (100%)");
}

// Each progress message says what it counts: a stream not worth sending goes in plain blocks even
// where the run expected packets, and a line's words are never taken for it.
TEST(PortReport, ProgressSaysWhetherItCountsPacketsOrBlocks) {
  PortReport r;
  r.port = "/dev/ttyUSB0";
  r.compressed = true;
  const TimePoint t0{};
  r.Apply(status("✓ Compressed firmware - 838860 bytes to 400000"), t0);
  r.Apply(progress(1, 820), t0);
  EXPECT_EQ(r.step, "Writing block 1/820");
  EXPECT_EQ(r.PlainLine(progress(1, 820)), "Writing block 1/820 (0%)");
  r.Apply(progress(1, 391, true), t0);
  EXPECT_EQ(r.step, "Writing compressed block 1/391");
  EXPECT_EQ(r.PlainLine(progress(391, 391, true)), "Writing compressed block 391/391 (100%)");
}

// The summary line names the outcome and the MAC ("-" before the chip answered).
TEST(PortReport, SummaryLineWithMacAndOutcome) {
  PortReport r;
  r.port = "/dev/ttyUSB0";
  r.seconds = 3.25;
  r.finished = true;
  r.error = "failed to identify chip: the device is not an ESP32 (chip magic 0x000007c6)";
  EXPECT_EQ(SummaryLine(r, 14), "✗ /dev/ttyUSB0    failed       MAC -                  MD5 " +
                                    std::string(32, ' ').replace(0, 1, "-") + "  wire        -     3.2 s  " + r.error);
  r.ok = r.unchanged = true;
  r.mac = "24:0a:c4:5e:71:9b";
  r.md5 = "00112233445566778899aabbccddeeff";
  r.listened = true;
  r.startedProject = "quennick-receiver";
  r.startedVersion = "2.4.1";
  EXPECT_EQ(SummaryLine(r, 12),
            "✓ /dev/ttyUSB0  unchanged    MAC 24:0a:c4:5e:71:9b  MD5 00112233445566778899aabbccddeeff  wire        -   "
            "  3.2 s"
            "  started quennick-receiver 2.4.1");
  r.startedProject.reset();
  EXPECT_TRUE(SummaryLine(r, 12).ends_with("     3.2 s  start not seen"));
  r.listened = false;
  EXPECT_TRUE(SummaryLine(r, 12).ends_with("     3.2 s  start not listened to"));
  r.wireBytes = 487'321;
  EXPECT_TRUE(SummaryLine(r, 12).ends_with("  wire   487321     3.2 s  start not listened to"));
  r.unchanged = false;
  EXPECT_EQ(Result(r), "flashed");
}

// Plain lines: every status, and a block line for the first block and each further tenth.
TEST(PortReport, PlainLinesGiveABlockLinePerTenth) {
  PortReport r;
  std::vector<std::string> got;
  for (int i = 1; i <= 30; ++i)
    if (auto l = r.PlainLine(progress(i, 30))) got.push_back(*l);
  EXPECT_EQ(got.size(), 11u);
  EXPECT_EQ(got.front(), "Writing block 1/30 (3%)");
  EXPECT_EQ(got.back(), "Writing block 30/30 (100%)");
  EXPECT_EQ(r.PlainLine(status("Resetting ESP32...")), "Resetting ESP32...");
}

// The JSON line parses back to what the report holds, whatever the texts contain.
TEST(PortReport, JsonLineParsesBack) {
  PortReport r;
  r.port = "/dev/tty\"odd\\name";
  r.bytes = 838860;
  r.seconds = 12.5;
  r.finished = true;
  r.error = "failed:\n\ttab\x01";
  r.wireBytes = 839680;
  r.plainAfter = "flash begin failed: command failed: status=0x01, error=0x05";
  auto j = nlohmann::json::parse(JsonLine(r, "fw \"1\".bin"));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"port":"/dev/tty\"odd\\name","mac":null,"file":"fw \"1\".bin","bytes":838860,
      "wire_bytes":839680,"plain_after_compressed":"flash begin failed: command failed: status=0x01, error=0x05",
      "firmware":{"project":null,"version":null},"md5":null,"before":null,"started":null,"seconds":12.5,"ok":false,
      "result":"failed",
      "error":"failed:\n\ttab\u0001"})"));
  r.ok = true;
  r.md5 = "00112233445566778899aabbccddeeff";
  r.mac = "24:0a:c4:5e:71:9b";
  j = nlohmann::json::parse(JsonLine(r, "fw.bin"));
  EXPECT_EQ(j["md5"], r.md5);
  EXPECT_EQ(j["mac"], r.mac);
  EXPECT_EQ(j["result"], "flashed");
  EXPECT_TRUE(j["error"].is_null());
  r.project = "quennick-\"receiver\"";
  r.version = "2.4.1";
  j = nlohmann::json::parse(JsonLine(r, "fw.bin"));
  EXPECT_EQ(j["firmware"], nlohmann::json::parse(R"({"project":"quennick-\"receiver\"","version":"2.4.1"})"));
  r.unchanged = true;
  EXPECT_EQ(nlohmann::json::parse(JsonLine(r, "fw.bin"))["result"], "unchanged");
}

// Names from the file system need not be UTF-8; the line still parses, such bytes read as U+FFFD.
TEST(PortReport, JsonLineOfNamesThatAreNotUtf8) {
  PortReport r;
  r.port = "/dev/ttyUSB\xff";
  r.error = "failed to open serial port: no such file \xc3(";
  const auto j = nlohmann::json::parse(JsonLine(r, "fw-\xe9t\xe9.bin"));
  EXPECT_EQ(j["port"], "/dev/ttyUSB\uFFFD");
  EXPECT_EQ(j["file"], "fw-\uFFFDt\uFFFD.bin");
  EXPECT_EQ(j["error"], "failed to open serial port: no such file \uFFFD(");
}

// More ports than rows: the ports that fit and a line counting the rest, never more lines than the
// rows but one (the cursor's row), so redrawing in place never scrolls.
TEST(PortReport, LiveViewFitsTheRows) {
  std::vector<PortReport> ports(5);
  for (std::size_t i = 0; i < ports.size(); ++i) ports[i].port = "/dev/ttyUSB" + std::to_string(i);
  ports[2].finished = ports[2].ok = true;
  ports[3].finished = true;
  std::vector<const PortReport*> all;
  for (const auto& p : ports) all.push_back(&p);

  struct Case {
    std::size_t rows, ports;
    std::string last;
  };
  for (const Case& c :
       {Case{24, 5, ""}, Case{6, 5, ""}, Case{5, 3, "… and 2 more ports: 0 flashed, 1 failed, 1 running"},
        Case{4, 2, "… and 3 more ports: 1 flashed, 1 failed, 1 running"},
        Case{2, 0, "… and 5 more ports: 1 flashed, 1 failed, 3 running"},
        Case{0, 0, "… and 5 more ports: 1 flashed, 1 failed, 3 running"}}) {
    SCOPED_TRACE(c.rows);
    const auto lines = LiveView(all, 12, 200, c.rows);
    ASSERT_EQ(lines.size(), c.ports + (c.last.empty() ? 0 : 1));
    EXPECT_LT(lines.size(), std::max<std::size_t>(c.rows, 2));
    for (std::size_t i = 0; i < c.ports; ++i) EXPECT_EQ(lines[i], LiveLine(ports[i], 12, 200));
    if (!c.last.empty()) {
      EXPECT_EQ(lines.back(), c.last);
    }
  }
  EXPECT_EQ(LiveView({all[0], all[1]}, 12, 200, 2).back(), "… and 2 more ports: 0 flashed, 0 failed, 2 running");
  EXPECT_EQ(LiveView({all[0], all[1]}, 12, 10, 2).back(), "… and 2 mo");
  // A receiver --skip-same left alone was not flashed: it is counted apart.
  PortReport kept = ports[2];
  kept.unchanged = true;
  EXPECT_EQ(LiveView({all[0], &kept, all[2]}, 12, 200, 2).back(),
            "… and 3 more ports: 1 flashed, 1 unchanged, 0 failed, 1 running");
}

// A name goes into text with its control characters escaped, so that it can neither break a line
// nor move the cursor (and a backslash doubled, so that the text reads back one way); JSON has it whole.
TEST(Names, ControlCharactersAreEscapedInTextAndWholeInJson) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/tty\nUSB0", "/dev/tty\\nUSB0"},
      {"a\tb\r", "a\\tb\\r"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},  // U+009B, a control in UTF-8
      {"back\\n", "back\\\\n"},
      {"é ✓ 中文", "é ✓ 中文"},
      {"\xff\xc2", "\xff\xc2"},  // bytes that are not UTF-8 are no control characters
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.name), c.shown) << c.name;

  PortReport r;
  r.port = "/dev/tty\nUSB0";
  r.finished = r.ok = true;
  for (const std::string& line : {LiveLine(r, 12, 200), SummaryLine(r, 12)}) {
    EXPECT_FALSE(line.contains('\n')) << line;
    EXPECT_TRUE(line.contains("/dev/tty\\nUSB0")) << line;
  }
  const auto j = nlohmann::json::parse(JsonLine(r, "fw\tv2.bin"));
  EXPECT_EQ(j["port"], "/dev/tty\nUSB0");
  EXPECT_EQ(j["file"], "fw\tv2.bin");
}

// A message from elsewhere on one line: its line breaks and tabs folded, the rest as it came.
TEST(Names, OneLineFoldsAMessagesBreaks) {
  const struct {
    std::string message, line;
  } cases[] = {
      {"connection failed: No such file or directory\n\tIs the server running?\n",
       "connection failed: No such file or directory Is the server running?"},
      {"two  spaces stay", "two  spaces stay"},
      {"\t lead and trail \r\n", "lead and trail"},
      {"bell\x07 and C:\\dir", "bell\\x07 and C:\\dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.message), c.line) << c.message;
}

}  // namespace
}  // namespace quennick::flash
