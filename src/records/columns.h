#pragma once
// The record's columns, once: their names (the same in the journal, the shared table and --json),
// their SQL types in SQLite and PostgreSQL, whether a row may be without them, and where each sits in
// a `Record`. The journal's statements, the shared database's, and --json's row all follow from this
// table; the shared table's DDL (data/quennick-flash-records.sql) is written by hand for its readers
// and held to it by a test.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "records/record.h"

namespace quennick::records {

// One column's value: none (NULL), text, a whole number or a real one.
using Value = std::variant<std::monostate, std::string, std::int64_t, double>;

enum class ColumnKind { Text, Integer, Real };

struct Column {
  const char* name;
  ColumnKind kind;         // follows from the Record member's type
  const char* sqliteType;  // "TEXT", "INTEGER", "REAL"
  const char* pgType;      // as PostgreSQL names it (format_type): "uuid", "timestamp with time zone", ...
  bool nullable;           // the member is an optional
  bool key;                // the row's key in every store
  Value (*get)(const Record&);
  void (*set)(Record&, const Value&);  // a NULL leaves the member empty (or 0)
};

// Every column, in the order of the journal's and the shared table's columns and of --json's keys.
std::span<const Column> Columns();

}  // namespace quennick::records
