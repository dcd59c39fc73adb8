// The journal follows the column table: a new journal's records table has its columns, in order,
// each of its type and nullability; a journal without a column of it (made before the column was
// added) gets the column when opened, its earlier rows without a value, and takes rows with one.
#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/columns.h"
#include "journal_folder.h"
#include "records/journal.h"

namespace quennick::records {
namespace {

// Each row of `sql` as its columns' text joined by blanks.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      row += (i ? " " : "") + std::string(text ? text : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

Record row(const std::string& port) {
  auto r = NewRecord("quennick-flash", "1.0");
  EXPECT_TRUE(r);
  r->port = port;
  r->fileName = "firmware.bin";
  r->result = ResultFlashed;
  return *r;
}

TEST(JournalColumns, ANewJournalHasTheTablesColumns) {
  JournalFolder dir;
  const std::string path = dir.path + "/journal.sqlite3";
  ASSERT_TRUE(Journal::Open(path));
  std::vector<std::string> expected;
  for (const auto& c : Columns())
    expected.push_back(std::string(c.name) + " " + c.sqliteType + (c.nullable ? " 0" : " 1") + (c.key ? " 1" : " 0"));
  EXPECT_EQ(query(path, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('records')"), expected);
}

TEST(JournalColumns, AColumnTheJournalLacksIsAddedWhenItIsOpened) {
  JournalFolder dir;
  const std::string path = dir.path + "/journal.sqlite3";
  {
    auto journal = Journal::Open(path);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->Add(row("/dev/ttyUSB0")));
  }
  // As a program of this journal version that had no such column left it.
  query(path, "ALTER TABLE records DROP COLUMN plain_after");
  ASSERT_EQ(query(path, "SELECT count(*) FROM pragma_table_info('records') WHERE name = 'plain_after'"),
            std::vector<std::string>{"0"});
  auto journal = Journal::Open(path);
  ASSERT_TRUE(journal) << journal.error().Text();
  Record later = row("/dev/ttyUSB1");
  later.plainAfter = "the compressed write failed";
  ASSERT_TRUE(journal->Add(later));
  const auto rows = journal->History({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    if (r.port == "/dev/ttyUSB1")
      EXPECT_EQ(r.plainAfter, "the compressed write failed");
    else
      EXPECT_EQ(r.plainAfter, std::nullopt);
  }
}

}  // namespace
}  // namespace quennick::records
