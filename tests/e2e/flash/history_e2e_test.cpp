// What quennick-flash's record says of its runs, read back with --history: the bytes on the wire as the
// run's JSON gave them, and a count of rows as large as anyone may type.
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devsim.h"
#include "e2e_support.h"
#include "pg_server.h"

namespace quennick::e2e {
namespace {

using Json = nlohmann::json;

std::string journalOf(const TempDir& dir) { return dir.File("state/quennick/flash-records.sqlite3"); }

// Flashes one simulated receiver with `options`; its JSON object.
Json flashOnce(const TempDir& dir, const std::string& file, std::vector<std::string> options) {
  Sims sims;
  auto s = devsim::Simulator::Start({});
  EXPECT_TRUE(s);
  if (!s) return {};
  sims.push_back(std::move(*s));
  options.push_back("--json");
  const auto o = RunProgram(dir, FlashArgs(sims, file, options));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  return Json::parse(o.out);
}

// The rows --history --json lists with `options`, and what it said on standard error.
std::pair<std::vector<Json>, std::string> history(const TempDir& dir, std::vector<std::string> options) {
  std::vector<std::string> args = {QUENNICK_FLASH_BIN, "--history", "--json", "--records-db", journalOf(dir)};
  args.insert(args.end(), options.begin(), options.end());
  const auto o = RunProgram(dir, args);
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<Json> rows;
  for (const auto& l : Lines(o.out)) rows.push_back(Json::parse(l));
  return {rows, o.err};
}

// The row's wire_bytes is the run's own for every kind of write: the compressed stream, plain blocks
// because the image would not compress, and plain blocks asked for.
TEST(History, WireBytesOfTheRowAreTheRunsForEveryWrite) {
  test_support::ImageSpec compressible;
  compressible.likeFirmware = true;
  const struct {
    const char* name;
    test_support::ImageSpec spec;
    std::vector<std::string> options;
    bool compressed;
  } cases[] = {
      {"compressed", compressible, {}, true},
      {"plain: random bytes do not compress", {}, {}, false},
      {"plain: --no-compress", compressible, {"--no-compress"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.Firmware(MinImage, 3, c.spec).first;
    const Json run = flashOnce(dir, file, c.options);
    const long long wire = run["wire_bytes"].get<long long>();
    EXPECT_GT(wire, 0);
    EXPECT_EQ(wire < static_cast<long long>(MinImage), c.compressed) << wire;
    const auto [rows, err] = history(dir, {});
    ASSERT_EQ(rows.size(), 1u) << err;
    EXPECT_EQ(rows[0]["wire_bytes"], wire) << rows[0].dump();
  }
}

// --limit as large as anyone types (past what a bigint holds, past what 64 bits hold) lists every
// row, from the journal and from the shared database alike, without an error.
TEST(History, LimitBeyondWhatTheStoresTakeListsEveryRow) {
  test_support::PgServer pg;
  ASSERT_TRUE(pg.Ok()) << pg.log();
  ASSERT_EQ(pg.Sql(std::string("-f ") + QUENNICK_DDL_FILE).first, 0) << pg.log();
  TempDir dir;
  const auto file = dir.Firmware(MinImage).first;
  flashOnce(dir, file, {"--records", pg.Url()});
  flashOnce(dir, file, {"--records", pg.Url()});
  for (const std::string limit : {"18446744073709551615", "9223372036854775808", "99999999999999999999999"}) {
    SCOPED_TRACE(limit);
    for (const bool server : {false, true}) {
      std::vector<std::string> options = {"--limit", limit};
      if (server) options.insert(options.end(), {"--records", pg.Url()});
      const auto [rows, err] = history(dir, options);
      EXPECT_EQ(rows.size(), 2u) << server;
      EXPECT_EQ(err, "") << server;
    }
  }
  EXPECT_EQ(history(dir, {"--limit", "1", "--records", pg.Url()}).first.size(), 1u);
}

// A line break in a port's or the station's name cannot split a row of --history or the run's summary
// into two: in text both show it escaped, in JSON whole.
TEST(History, ControlCharactersInNamesStayOnTheirRow) {
  TempDir dir;
  const auto file = dir.Firmware(MinImage).first;
  devsim::Options o;
  o.linkPath = dir.File("ttyUSB\nforged\x1b[2J");
  auto s = devsim::Simulator::Start(o);
  ASSERT_TRUE(s) << s.error().Text();
  const auto run = RunProgram(dir, {QUENNICK_FLASH_BIN, o.linkPath, file});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string shown = dir.File("ttyUSB\\nforged\\x1b[2J");
  EXPECT_TRUE(run.out.contains("✓ " + shown + "  flashed")) << run.out;
  EXPECT_FALSE(run.out.contains('\x1b')) << run.out;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(journalOf(dir).c_str(), &db), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(db, "UPDATE records SET station = 'bench' || char(10) || '7' || char(9)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  const auto text = RunProgram(dir, {QUENNICK_FLASH_BIN, "--history", "--records-db", journalOf(dir)});
  EXPECT_EQ(text.status, 0) << text.err;
  const auto lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 1u) << text.out;
  EXPECT_TRUE(lines[0].contains("Z  bench\\n7\\t  " + shown + "  24:0a:c4")) << lines[0];

  const auto [rows, err] = history(dir, {});
  ASSERT_EQ(rows.size(), 1u) << err;
  EXPECT_EQ(rows[0]["station"], "bench\n7\t");
  EXPECT_EQ(rows[0]["port"], o.linkPath);
}

}  // namespace
}  // namespace quennick::e2e
