#pragma once
// What the records' tests share: simulated receivers with MACs of their own, and the rows as
// quennick-flash --history --json prints them.
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "devsim.h"
#include "e2e_support.h"
#include "firmware_image.h"

namespace quennick::e2e {

// `count` receivers, the i-th with the MAC 24:0a:c4:00:00:<first + i>; `options` for all of them.
inline Sims startSims(int count, int first = 0, devsim::Options options = {}) {
  Sims sims;
  for (int i = 0; i < count; ++i) {
    options.mac = {0x24, 0x0A, 0xC4, 0x00, 0x00, static_cast<std::uint8_t>(first + i)};
    auto s = devsim::Simulator::Start(options);
    EXPECT_TRUE(s) << s.error().Text();
    if (s) sims.push_back(std::move(*s));
  }
  return sims;
}

inline std::string appImage(const TempDir& dir) {
  test_support::ImageSpec spec;
  spec.size = MinImage;
  spec.project = "quennick-receiver";
  spec.version = "2.4.1";
  const auto path = dir.File("firmware.bin");
  EXPECT_TRUE(test_support::WriteFirmwareImage(path, spec));
  return path;
}

// quennick-flash --history --json with `options`: the rows, newest first.
inline std::vector<nlohmann::json> history(const TempDir& dir, std::vector<std::string> options) {
  std::vector<std::string> args = {QUENNICK_FLASH_BIN, "--history", "--json", "--limit", "1000"};
  args.insert(args.end(), options.begin(), options.end());
  const auto o = RunProgram(dir, args);
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<nlohmann::json> rows;
  for (const auto& l : Lines(o.out)) rows.push_back(nlohmann::json::parse(l));
  return rows;
}

inline std::set<std::string> ids(const std::vector<nlohmann::json>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r["id"].get<std::string>());
  return out;
}

// Runs one statement on an SQLite file (a test's way of reaching past the program).
inline void sqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

}  // namespace quennick::e2e
