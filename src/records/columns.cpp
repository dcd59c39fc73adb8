#include "records/columns.h"

#include <optional>
#include <type_traits>
#include <utility>

namespace quennick::records {
namespace {

// How a member of each C++ type becomes a Value and back.
template <typename T>
struct Field;

template <>
struct Field<std::string> {
  static constexpr ColumnKind kind = ColumnKind::Text;
  static Value get(const std::string& v) { return v; }
  static void set(std::string& m, const Value& v) {
    const auto* s = std::get_if<std::string>(&v);
    m = s ? *s : std::string();
  }
};

template <>
struct Field<std::int64_t> {
  static constexpr ColumnKind kind = ColumnKind::Integer;
  static Value get(std::int64_t v) { return v; }
  static void set(std::int64_t& m, const Value& v) {
    const auto* n = std::get_if<std::int64_t>(&v);
    m = n ? *n : 0;
  }
};

template <>
struct Field<int> {
  static constexpr ColumnKind kind = ColumnKind::Integer;
  static Value get(int v) { return std::int64_t{v}; }
  static void set(int& m, const Value& v) {
    const auto* n = std::get_if<std::int64_t>(&v);
    m = n ? static_cast<int>(*n) : 0;
  }
};

template <>
struct Field<double> {
  static constexpr ColumnKind kind = ColumnKind::Real;
  static Value get(double v) { return v; }
  static void set(double& m, const Value& v) {
    if (const auto* d = std::get_if<double>(&v))
      m = *d;
    else if (const auto* n = std::get_if<std::int64_t>(&v))
      m = static_cast<double>(*n);
    else
      m = 0;
  }
};

template <typename T>
struct Field<std::optional<T>> {
  static constexpr ColumnKind kind = Field<T>::kind;
  static Value get(const std::optional<T>& v) { return v ? Field<T>::get(*v) : Value(); }
  static void set(std::optional<T>& m, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) {
      m.reset();
      return;
    }
    T t{};
    Field<T>::set(t, v);
    m = std::move(t);
  }
};

template <typename T>
inline constexpr bool isOptional = false;
template <typename T>
inline constexpr bool isOptional<std::optional<T>> = true;

constexpr const char* sqliteType(ColumnKind k) {
  return k == ColumnKind::Text ? "TEXT" : k == ColumnKind::Integer ? "INTEGER" : "REAL";
}

enum Key : bool { NotKey = false, IsKey = true };

// A column over a member of Record: its kind, SQLite type and nullability follow from the member's type.
template <auto Member>
constexpr Column column(const char* name, const char* pgType, Key key = NotKey) {
  using T = std::remove_cvref_t<decltype(std::declval<Record&>().*Member)>;
  return {name,
          Field<T>::kind,
          sqliteType(Field<T>::kind),
          pgType,
          isOptional<T>,
          key == IsKey,
          [](const Record& r) { return Field<T>::get(r.*Member); },
          [](Record& r, const Value& v) { Field<T>::set(r.*Member, v); }};
}

constexpr Column Table[] = {
    column<&Record::id>("id", "uuid", IsKey),
    column<&Record::recordedAt>("recorded_at", "timestamp with time zone"),
    column<&Record::station>("station", "text"),
    column<&Record::program>("program", "text"),
    column<&Record::programVersion>("program_version", "text"),
    column<&Record::port>("port", "text"),
    column<&Record::mac>("mac", "text"),
    column<&Record::chip>("chip", "text"),
    column<&Record::fileName>("file_name", "text"),
    column<&Record::fileSha256>("file_sha256", "text"),
    column<&Record::fileMd5>("file_md5", "text"),
    column<&Record::project>("project", "text"),
    column<&Record::firmwareVersion>("firmware_version", "text"),
    column<&Record::bytes>("bytes", "bigint"),
    column<&Record::wireBytes>("wire_bytes", "bigint"),
    column<&Record::result>("result", "text"),
    column<&Record::error>("error", "text"),
    column<&Record::startVerdict>("start_verdict", "text"),
    column<&Record::seconds>("seconds", "double precision"),
    column<&Record::attempt>("attempt", "integer"),
    column<&Record::plainAfter>("plain_after", "text"),
    column<&Record::beforeProject>("before_project", "text"),
    column<&Record::beforeVersion>("before_version", "text"),
    column<&Record::beforeBuild>("before_build", "text"),
};

}  // namespace

std::span<const Column> Columns() { return Table; }

}  // namespace quennick::records
