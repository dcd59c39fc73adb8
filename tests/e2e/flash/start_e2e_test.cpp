// After the restart the upload listens to the receiver: each way a start can go, as the simulator
// prints it, ends the upload as it must. No failure ever ends in success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "devsim.h"
#include "e2e_support.h"
#include "firmware/image_format.h"
#include "modem_port.h"

namespace quennick::e2e {
namespace {

using namespace std::chrono_literals;
using devsim::StartCase;
using esp32::StartVerdict;

constexpr const char* DidNotStartPrefix = "the receiver did not start the firmware: ";

struct Case {
  const char* name;
  devsim::StartOptions start;
  std::string outcome;  // the error's text, or the last status of a success
  StartVerdict verdict;
  bool expectStart = false;
  std::chrono::milliseconds window = esp32::START_WINDOW;
  std::size_t notes = 0;  // the receiver's E and W lines shown after the verdict ("Receiver said: ...")
};

devsim::StartOptions with(StartCase kind) { return {.kind = kind}; }

// One receiver, flashed once; every case after that is the same image found already there
// (--skip-same), then the restart listened to as after a write.
TEST(StartSeen, EachWayTheReceiverStartsEndsTheUploadAsItMust) {
  test_support::RealStarts realStarts;
  TempDir dir;
  auto sim = devsim::Simulator::Start({});
  ASSERT_TRUE(sim) << sim.error().Text();
  auto [file, data] = dir.Firmware(MinImage, 3, {.project = "quennick-receiver", .version = "2.4.1"});
  esp32::StartResult heard;
  auto first = Upload((*sim)->PortPath(), file, 1, {.start = &heard});
  ASSERT_TRUE(first.result) << first.Error();
  EXPECT_EQ(first.Statuses().back(), "✓ Receiver started quennick-receiver 2.4.1");
  EXPECT_EQ(first.Statuses()[first.Statuses().size() - 3], "✓ Reset ESP32 - upload complete!");
  EXPECT_TRUE(heard.Started());
  const std::string elf = firmware::JudgeFirmwareImage(data)->elfSha256.substr(0, 9);

  const Case cases[] = {
      {"rom silent", with(StartCase::RomSilent), "✓ Receiver started quennick-receiver 2.4.1", StartVerdict::Started},
      {"plain text, the information block late",
       {.infoAt = 900ms, .colours = false},
       "✓ Receiver started quennick-receiver 2.4.1",
       StartVerdict::Started},
      {"printed at once: a block due a minute after the reset comes as EN rises",
       {.infoAt = 60s, .instant = true},
       "✓ Receiver started quennick-receiver 2.4.1",
       StartVerdict::Started},
      {"logs off", with(StartCase::LogsOff), "✓ Receiver restarted (no start-up message seen)", StartVerdict::Unproven},
      {"logs off, a start expected", with(StartCase::LogsOff),
       "the receiver's start was not seen (nothing telling within 3 s of the reset)", StartVerdict::Unproven, true},
      {"not listened to", with(StartCase::PanicLoop), "✓ Reset ESP32 - firmware unchanged", StartVerdict::Unproven,
       false, 0ms},
      {"another version", with(StartCase::OtherVersion),
       "the receiver started quennick-receiver 2.3.0, not the quennick-receiver 2.4.1 just written",
       StartVerdict::OtherApplication},
      {"panic loop", with(StartCase::PanicLoop),
       std::string(DidNotStartPrefix) +
           "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.",
       StartVerdict::DidNotStart},
      {"no application", with(StartCase::NoApplication),
       std::string(DidNotStartPrefix) +
           "E (100) esp_image: image at 0x20000 has invalid magic byte (nothing flashed here?) / "
           "E (105) boot: Factory app partition is not bootable",
       StartVerdict::DidNotStart},
      {"brownout", with(StartCase::Brownout), std::string(DidNotStartPrefix) + "Brownout detector was triggered",
       StartVerdict::DidNotStart},
      {"chip revision", with(StartCase::ChipRevision),
       std::string(DidNotStartPrefix) + "E (100) boot_comm: Image requires chip rev >= v3.0, but chip is v1.0",
       StartVerdict::DidNotStart},
      {"BOOT held", with(StartCase::BootHeld), "the receiver stayed in its bootloader after the reset",
       StartVerdict::StayedInLoader},
      // Healthy receivers that print E and W lines, retry, or take their time.
      {"E lines before and after the block", with(StartCase::ComponentErrors),
       "✓ Receiver started quennick-receiver 2.4.1", StartVerdict::Started, false, esp32::START_WINDOW, 3},
      {"a build logging at WARN", with(StartCase::WarnBuild), "✓ Receiver restarted (no start-up message seen)",
       StartVerdict::Unproven, false, esp32::START_WINDOW, 3},
      {"the ROM retries after a flash read error", with(StartCase::FlashReadRetry),
       "✓ Receiver started quennick-receiver 2.4.1", StartVerdict::Started},
      {"a slow start: the block at 5 s", with(StartCase::SlowStart), "✓ Receiver started quennick-receiver 2.4.1",
       StartVerdict::Started},
      // Failures the last version did not tell.
      {"chip revision, the check's wording", with(StartCase::ChipRevisionCheck),
       std::string(DidNotStartPrefix) + "E (100) boot_comm: chip revision check failed. Required >= v3.1, found v1.1.",
       StartVerdict::DidNotStart},
      {"another build of the same version", with(StartCase::OtherBuild),
       "the receiver started another build of quennick-receiver 2.4.1 (compiled Nov 28 2026 09:41:17, ELF SHA256 "
       "0b7d33e1a), not the one just written (compiled Dec 15 2026 14:00:00, ELF SHA256 " +
           elf + ")",
       StartVerdict::OtherBuild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*sim)->SetStart(c.start);
    esp32::StartResult got;
    got.verdict = StartVerdict::Undecided;
    UploadHooks hooks{.startWindow = c.window, .expectStart = c.expectStart, .start = &got, .skipSame = true};
    auto run = Upload((*sim)->PortPath(), file, 1, hooks);
    // The upload picked the image up as already there, restarted the receiver and listened.
    const auto statuses = run.Statuses();
    ASSERT_GE(statuses.size(), 2u) << run.Error();
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), "✓ Reset ESP32 - firmware unchanged") != statuses.end());
    const bool ok = c.outcome.starts_with("✓");
    EXPECT_EQ(bool(run.result), ok) << run.Error();
    // After the announcement: the verdict of a success, then the receiver's E and W lines.
    auto after = std::find(statuses.begin(), statuses.end(), "Waiting for the receiver to start...");
    if (c.window == 0ms) after = statuses.end() - 2;  // not listened to: the reset's line is the last
    ASSERT_NE(after, statuses.end());
    std::vector<std::string> rest(after + 1, statuses.end());
    if (ok) {
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(rest.front(), c.outcome);
      rest.erase(rest.begin());
    } else {
      EXPECT_EQ(AsListenedFor(run.Error(), "3"), c.outcome);
    }
    EXPECT_EQ(rest.size(), c.notes);
    for (const auto& note : rest) EXPECT_TRUE(note.starts_with("Receiver said: ")) << note;
    EXPECT_EQ(got.listened, c.window > 0ms);
    if (got.listened) {
      EXPECT_EQ(got.verdict, c.verdict);
    }
  }
}

// An image the bootloader refuses, written only when asked to: the bootloader's complaint fails it.
// A receiver that keeps printing is listened to while it does: a start expected and not seen says how
// long it was listened to, not the window alone.
TEST(StartSeen, AStartNotSeenSaysHowLongItWasListenedTo) {
  test_support::RealStarts realStarts;
  TempDir dir;
  devsim::Options o;
  o.start.kind = StartCase::WarnBuild;  // E and W lines until about 0.6 s, no information block
  auto sim = devsim::Simulator::Start(o);
  ASSERT_TRUE(sim) << sim.error().Text();
  auto [file, data] = dir.Firmware(MinImage, 3, {.project = "quennick-receiver", .version = "2.4.1"});
  auto run = Upload((*sim)->PortPath(), file, 1, {.expectStart = true});
  ASSERT_FALSE(run.result);
  double seconds = 0;
  ASSERT_EQ(std::sscanf(run.Error().c_str(),
                        "the receiver's start was not seen (nothing telling within %lf s of the reset)", &seconds),
            1)
      << run.Error();
  EXPECT_GT(seconds, 3.0) << run.Error();
  EXPECT_LT(seconds, 15.0) << run.Error();
}

TEST(StartSeen, AnImageWrittenByForceThatTheBootloaderRefusesFails) {
  test_support::RealStarts realStarts;
  TempDir dir;
  auto sim = devsim::Simulator::Start({});
  ASSERT_TRUE(sim) << sim.error().Text();
  auto [file, data] = dir.Firmware(MinImage, 5);
  data[450000] ^= 0x02;
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  auto run = Upload((*sim)->PortPath(), file, 1, {.acceptAnyImage = true});
  EXPECT_EQ(run.Error(), std::string(DidNotStartPrefix) +
                             "E (100) esp_image: image at 0x10000 not loaded: firmware image is damaged (checksum "
                             "does not match) / E (105) boot: Factory app partition is not bootable");
}

}  // namespace
}  // namespace quennick::e2e

namespace quennick::e2e {
namespace {

// quennick-flash against each kind of start: its exit status, the summary, the JSON line's `started`,
// the record's verdict, and the line closed when it ends. Flashed once, then --skip-same each time.
TEST(StartSeenByTheCommandLine, EachWayTheReceiverStartsIsItsPortsOutcome) {
  test_support::RealStarts realStarts;
  TempDir dir;
  Sims sims;
  auto sim = devsim::Simulator::Start({});
  ASSERT_TRUE(sim) << sim.error().Text();
  sims.push_back(std::move(*sim));
  auto [file, data] = dir.Firmware(MinImage, 7, {.project = "quennick-receiver", .version = "2.4.1"});
  const std::string db = dir.File("records.sqlite3");
  const std::string port = sims[0]->PortPath();

  struct CliCase {
    const char* name;
    devsim::StartOptions start;
    std::vector<std::string> options;
    int status;
    std::string summaryEnd;  // the port's summary line ends so (text runs), or the error's text
    std::string started;     // the JSON member
    std::string record;      // the record's start verdict
    // Where given, the bounds (in seconds) of how long the program listened to the start, as the
    // receiver measures it from its reset to the program closing the line.
    std::optional<std::pair<double, double>> listened = std::nullopt;
  };
  const std::string written = "quennick-receiver 2.4.1";
  const std::string elf = firmware::JudgeFirmwareImage(data)->elfSha256.substr(0, 9);
  const CliCase cases[] = {
      {"a good start, written",
       {},
       {},
       0,
       "started " + written,
       R"({"project":"quennick-receiver","version":"2.4.1"})",
       "started"},
      {"logs off",
       {.kind = StartCase::LogsOff},
       {"--skip-same"},
       0,
       "start not seen",
       "null",
       "not seen",
       std::pair{2.5, 60.0}},
      {"logs off, a start expected",
       {.kind = StartCase::LogsOff},
       {"--skip-same", "--expect-start"},
       1,
       "the receiver's start was not seen (nothing telling within 3 s of the reset)",
       "null",
       "not seen"},
      {"not listened to",
       {.kind = StartCase::PanicLoop},
       {"--skip-same", "--start-wait", "0"},
       0,
       "start not listened to",
       "null",
       "not listened"},
      // Half a second, not the default 3 s: a window ignored would be listened to 3 s or more.
      {"a shorter window",
       {.kind = StartCase::LogsOff},
       {"--skip-same", "--start-wait", "0.5"},
       0,
       "start not seen",
       "null",
       "not seen",
       std::pair{0.4, 2.9}},
      {"another version",
       {.kind = StartCase::OtherVersion},
       {"--skip-same"},
       1,
       "the receiver started quennick-receiver 2.3.0, not the " + written + " just written",
       "null",
       "another application"},
      {"panic loop",
       {.kind = StartCase::PanicLoop},
       {"--skip-same"},
       1,
       "the receiver did not start the firmware: Guru Meditation Error: Core  0 panic'ed (LoadProhibited). "
       "Exception was unhandled.",
       "null",
       "did not start"},
      {"no application",
       {.kind = StartCase::NoApplication},
       {"--skip-same"},
       1,
       "the receiver did not start the firmware: E (100) esp_image: image at 0x20000 has invalid magic byte "
       "(nothing flashed here?) / E (105) boot: Factory app partition is not bootable",
       "null",
       "did not start"},
      {"E lines before and after the block",
       {.kind = StartCase::ComponentErrors},
       {"--skip-same"},
       0,
       "started " + written,
       R"({"project":"quennick-receiver","version":"2.4.1"})",
       "started"},
      {"another build of the same version",
       {.kind = StartCase::OtherBuild},
       {"--skip-same"},
       1,
       "the receiver started another build of quennick-receiver 2.4.1 (compiled Nov 28 2026 09:41:17, ELF SHA256 "
       "0b7d33e1a), not the one just written (compiled Dec 15 2026 14:00:00, ELF SHA256 " +
           elf + ")",
       "null",
       "another build"},
      {"chip revision, the check's wording",
       {.kind = StartCase::ChipRevisionCheck},
       {"--skip-same"},
       1,
       "the receiver did not start the firmware: E (100) boot_comm: chip revision check failed. Required >= v3.1, "
       "found v1.1.",
       "null",
       "did not start"},
      {"brownout",
       {.kind = StartCase::Brownout},
       {"--skip-same"},
       1,
       "the receiver did not start the firmware: Brownout detector was triggered",
       "null",
       "did not start"},
      {"chip revision",
       {.kind = StartCase::ChipRevision},
       {"--skip-same"},
       1,
       "the receiver did not start the firmware: E (100) boot_comm: Image requires chip rev >= v3.0, but chip is "
       "v1.0",
       "null",
       "did not start"},
      {"rom silent",
       {.kind = StartCase::RomSilent},
       {"--skip-same"},
       0,
       "started " + written,
       R"({"project":"quennick-receiver","version":"2.4.1"})",
       "started"},
      {"BOOT held",
       {.kind = StartCase::BootHeld},
       {"--skip-same"},
       1,
       "the receiver stayed in its bootloader after the reset",
       "null",
       "stayed in loader"},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    sims[0]->SetStart(c.start);
    const int closes = sims[0]->GetStats().hostCloses;
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--records-db", db});
    auto o = RunProgram(dir, FlashArgs(sims, file, options));
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    const std::string line = SummaryOf(o.out, port);
    if (c.status == 0) {
      EXPECT_TRUE(line.ends_with("  " + c.summaryEnd)) << line;
    } else {
      EXPECT_TRUE(line.starts_with("✗ ")) << line;
      EXPECT_TRUE(AsListenedFor(o.err, "3").contains("✗ Error: " + c.summaryEnd + "\n")) << o.err;
    }
    // Nothing is left open: the program closed the line as it ended.
    EXPECT_TRUE(PollUntil([&] { return sims[0]->GetStats().hostCloses > closes; }, 5s));
    if (c.listened) {
      const double listened = std::chrono::duration<double>(sims[0]->GetStats().listenedToStart).count();
      EXPECT_GE(listened, c.listened->first);
      EXPECT_LT(listened, c.listened->second);
    }

    // The same with --json: the `started` member.
    options.push_back("--json");
    auto j = RunProgram(dir, FlashArgs(sims, file, options));
    EXPECT_EQ(j.status, c.status);
    EXPECT_TRUE(j.out.contains(R"("started":)" + c.started + ",")) << j.out;
  }
  // Every attempt's record carries what was heard: the rows, oldest first, two for each case (the
  // text run, then the JSON run).
  auto h = RunProgram(dir, {QUENNICK_FLASH_BIN, "--history", "--json", "--limit", "100", "--records-db", db});
  ASSERT_EQ(h.status, 0) << h.err;
  auto rows = Lines(h.out);
  std::reverse(rows.begin(), rows.end());
  ASSERT_EQ(rows.size(), 2 * std::size(cases)) << h.out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto row = nlohmann::json::parse(rows[i]);
    const CliCase& c = cases[i / 2];
    EXPECT_EQ(row["start_verdict"], c.record) << c.name << (i % 2 ? " (--json)" : "") << "\n" << row.dump();
    const bool skipped = std::ranges::find(c.options, "--skip-same") != c.options.end();
    EXPECT_EQ(row["result"], c.status != 0 ? "failed"
                             : skipped     ? "unchanged"
                                           : "flashed")
        << c.name << "\n"
        << row.dump();
  }
}

}  // namespace
}  // namespace quennick::e2e
