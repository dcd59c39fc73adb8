// What quennick-flash's record says of its runs, read back with --history: the bytes on the wire as the
// run's JSON gave them, and a count of rows as large as anyone may type.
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

}  // namespace
}  // namespace quennick::e2e
