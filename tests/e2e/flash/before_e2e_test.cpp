// Before the loader the upload resets the receiver into its application and hears what it runs: the
// simulator prints the start of what its flash holds, through the auto-reset wiring or, on a bare
// pseudo-terminal, at the host's flush of both ways. What was heard never stops the write.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "devsim.h"
#include "e2e_support.h"
#include "modem_port.h"

namespace quennick::e2e {
namespace {

using namespace std::chrono_literals;
using devsim::StartCase;
using esp32::StartVerdict;

// The line directly before "Connecting to bootloader...", or "" when there is none.
std::string lineBeforeConnecting(const UploadRun& run) {
  const auto s = run.Statuses();
  const auto at = std::find(s.begin(), s.end(), "Connecting to bootloader...");
  return at == s.end() || at == s.begin() ? std::string() : *(at - 1);
}

// A receiver holding 2.3.0 is written with 2.4.1: 2.3.0 is heard before the loader, 2.4.1 after the
// restart, whether the resets come through the modem lines or stand as the host's flushes.
TEST(BeforeTheLoader, AReceiverHolding230IsHeardBeforeItIsWrittenWith241) {
  for (const bool modem : {false, true}) {
    SCOPED_TRACE(modem ? "through the modem lines" : "on a bare pseudo-terminal");
    TempDir dir;
    auto [file, data] = dir.Firmware(MinImage, 3, {.project = "quennick-receiver", .version = "2.4.1"});
    devsim::Options opt;
    opt.application = test_support::MakeFirmwareImage({.size = MinImage, .version = "2.3.0", .seed = 4});
    if (modem) opt.modemPath = dir.File("modem");
    auto sim = devsim::Simulator::Start(opt);
    ASSERT_TRUE(sim) << sim.error().Text();
    UploadHooks hooks{.beforeWindow = 1500ms};
    if (modem) hooks.openPort = ModemOpener(opt.modemPath);
    auto run = Upload((*sim)->PortPath(), file, 1, hooks);
    ASSERT_TRUE(run.result) << run.Error();

    const esp32::StartResult& before = run.outcome.before;
    EXPECT_TRUE(before.Started());
    EXPECT_EQ(before.project, "quennick-receiver");
    EXPECT_EQ(before.version, "2.3.0");
    const auto held = firmware::JudgeFirmwareImage(opt.application);
    EXPECT_EQ(before.Build(), held->buildDate + " " + held->buildTime + ", ELF " + held->elfSha256.substr(0, 9));
    EXPECT_EQ(lineBeforeConnecting(run), "Receiver runs quennick-receiver 2.3.0");
    EXPECT_TRUE(run.outcome.start.Started());
    EXPECT_EQ(run.outcome.start.version, "2.4.1");
    EXPECT_TRUE((*sim)->Holds(0x10000, data));
    // One start before the loader, one after the write; the loader was entered once.
    ASSERT_TRUE(PollUntil([&] { return (*sim)->GetStats().firmwareBoots == 2; }, 5s));
    EXPECT_EQ((*sim)->GetStats().resets, 1);
  }
}

// Each way the receiver's start can go before the write is what the outcome says it ran, and the
// write goes on all the same.
TEST(BeforeTheLoader, WhatTheReceiverRanIsJudgedAndTheWriteGoesOn) {
  struct Case {
    const char* name;
    bool holds230;  // the flash holds an application, else it is erased
    std::optional<StartCase> before;
    StartVerdict verdict;
    std::string said;  // the line before "Connecting to bootloader..."
  };
  const Case cases[] = {
      {"a brownout loop", true, StartCase::Brownout, StartVerdict::DidNotStart,
       "Receiver did not start before the upload: Brownout detector was triggered"},
      {"a crash loop", true, StartCase::PanicLoop, StartVerdict::Started, "Receiver runs quennick-receiver 2.3.0"},
      {"nothing in the flash", false, std::nullopt, StartVerdict::DidNotStart,
       "Receiver did not start before the upload: E (100) esp_image: image at 0x10000 not loaded: not a firmware "
       "image for the receiver / E (105) boot: Factory app partition is not bootable"},
      {"its logs off", true, StartCase::LogsOff, StartVerdict::Unproven, "Receiver did not say what it runs"},
      {"BOOT held", true, StartCase::BootHeld, StartVerdict::StayedInLoader,
       "Receiver did not start before the upload: rst:0x1 (POWERON_RESET),boot:0x3 "
       "(DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto [file, data] = dir.Firmware(MinImage, 3, {.project = "quennick-receiver", .version = "2.4.1"});
    devsim::Options opt;
    if (c.holds230)
      opt.application = test_support::MakeFirmwareImage({.size = MinImage, .version = "2.3.0", .seed = 4});
    opt.start.beforeWrite = c.before;
    auto sim = devsim::Simulator::Start(opt);
    ASSERT_TRUE(sim) << sim.error().Text();
    auto run = Upload((*sim)->PortPath(), file, 1, {.beforeWindow = 500ms});
    ASSERT_TRUE(run.result) << run.Error();
    EXPECT_EQ(run.outcome.before.verdict, c.verdict);
    EXPECT_EQ(lineBeforeConnecting(run), c.said);
    // After the write the receiver starts what was written, as every start after it does.
    EXPECT_TRUE(run.outcome.start.Started()) << run.outcome.start.line;
    EXPECT_TRUE((*sim)->Holds(0x10000, data));
  }
}

// A window of 0 does not reset the receiver into its application before the loader at all.
TEST(BeforeTheLoader, AWindowOfZeroDoesNotListen) {
  TempDir dir;
  auto [file, data] = dir.Firmware(MinImage, 3, {.project = "quennick-receiver", .version = "2.4.1"});
  devsim::Options opt;
  opt.application = test_support::MakeFirmwareImage({.size = MinImage, .version = "2.3.0", .seed = 4});
  auto sim = devsim::Simulator::Start(opt);
  ASSERT_TRUE(sim) << sim.error().Text();
  auto run = Upload((*sim)->PortPath(), file, 1, {.beforeWindow = 0ms});
  ASSERT_TRUE(run.result) << run.Error();
  EXPECT_FALSE(run.outcome.before.listened);
  EXPECT_EQ(run.Statuses().front(), "Connecting to bootloader...");
  ASSERT_TRUE(PollUntil([&] { return (*sim)->GetStats().firmwareBoots >= 1; }, 5s));
  EXPECT_EQ((*sim)->GetStats().firmwareBoots, 1);  // the restart after the write alone
}

// quennick-flash names what the receiver ran and what it runs now: the summary, --json's "before"
// beside "started", and the record (--history and its --json); a receiver in a brownout loop before
// the write is flashed and its start after proven; --before-wait 0 listens not at all.
TEST(BeforeTheLoaderByTheCommandLine, TheReceiverIsNamedBeforeAndAfter) {
  struct CliCase {
    const char* name;
    std::optional<StartCase> before;
    std::vector<std::string> options;
    std::string summary;  // what the port's summary line holds after its seconds
    std::string json;     // the "before" member
    std::string history;  // what --history's line holds of it ("" for nothing)
  };
  const CliCase cases[] = {
      {"2.3.0 written with 2.4.1",
       std::nullopt,
       {"--before-wait", "1.5"},
       "  before quennick-receiver 2.3.0  started quennick-receiver 2.4.1",
       R"({"project":"quennick-receiver","version":"2.3.0","build":"BUILD","did_not_start":null})",
       "  before: quennick-receiver 2.3.0"},
      {"a brownout loop before the write",
       StartCase::Brownout,
       {"--before-wait", "1.5"},
       "  before: did not start  started quennick-receiver 2.4.1",
       R"({"project":null,"version":null,"build":null,"did_not_start":"Brownout detector was triggered"})",
       ""},
      {"not listened to", std::nullopt, {"--before-wait", "0"}, "  started quennick-receiver 2.4.1", "null", ""},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto [file, data] = dir.Firmware(MinImage, 7, {.project = "quennick-receiver", .version = "2.4.1"});
    devsim::Options opt;
    opt.application = test_support::MakeFirmwareImage({.size = MinImage, .version = "2.3.0", .seed = 8});
    opt.start.beforeWrite = c.before;
    const auto held = firmware::JudgeFirmwareImage(opt.application);
    const std::string build = held->buildDate + " " + held->buildTime + ", ELF " + held->elfSha256.substr(0, 9);
    Sims sims;
    for (int i = 0; i < 2; ++i) {  // one for the text run, one for --json: each holds 2.3.0 at first
      auto sim = devsim::Simulator::Start(opt);
      ASSERT_TRUE(sim) << sim.error().Text();
      sims.push_back(std::move(*sim));
    }
    const std::string db = dir.File("records.sqlite3");
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--records-db", db});

    Sims first;
    first.push_back(std::move(sims[0]));
    auto o = RunProgram(dir, FlashArgs(first, file, options));
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    const std::string port = first[0]->PortPath();
    const std::string line = SummaryOf(o.out, port);
    EXPECT_TRUE(line.ends_with(c.summary)) << line;
    // The line before "Connecting to bootloader...", as the wizard's log shows it too.
    EXPECT_EQ(o.out.contains("Receiver runs quennick-receiver 2.3.0\nConnecting to bootloader...") ||
                  o.out.contains("Receiver did not start before the upload: Brownout detector was triggered\n"
                                 "Connecting to bootloader..."),
              c.json != "null")
        << o.out;
    // Not listened to: the only start from flash was the one after the write.
    if (c.json == "null") {
      EXPECT_EQ(first[0]->GetStats().firmwareBoots, 1);
    }

    Sims second;
    second.push_back(std::move(sims[1]));
    options.push_back("--json");
    auto j = RunProgram(dir, FlashArgs(second, file, options));
    ASSERT_EQ(j.status, 0) << j.out << j.err;
    std::string member = c.json;
    if (const auto at = member.find("BUILD"); at != std::string::npos) member.replace(at, 5, build);
    EXPECT_TRUE(
        j.out.contains(R"("before":)" + member + R"(,"started":{"project":"quennick-receiver","version":"2.4.1"})"))
        << j.out;

    auto h = RunProgram(dir, {QUENNICK_FLASH_BIN, "--history", "--records-db", db});
    ASSERT_EQ(h.status, 0) << h.err;
    const auto rows = Lines(h.out);
    ASSERT_EQ(rows.size(), 2u) << h.out;
    for (const auto& row : rows) EXPECT_EQ(row.contains("  before: "), !c.history.empty()) << row;
    if (!c.history.empty()) {
      EXPECT_TRUE(rows[0].contains(c.history)) << rows[0];
    }
    auto hj = RunProgram(dir, {QUENNICK_FLASH_BIN, "--history", "--json", "--records-db", db});
    ASSERT_EQ(hj.status, 0) << hj.err;
    for (const auto& text : Lines(hj.out)) {
      const auto row = nlohmann::json::parse(text);
      if (c.history.empty()) {
        EXPECT_TRUE(row["before_project"].is_null() && row["before_version"].is_null() && row["before_build"].is_null())
            << text;
      } else {
        EXPECT_EQ(row["before_project"], "quennick-receiver");
        EXPECT_EQ(row["before_version"], "2.3.0");
        EXPECT_EQ(row["before_build"], build);
      }
    }
  }
}

}  // namespace
}  // namespace quennick::e2e
