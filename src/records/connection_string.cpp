#include "records/connection_string.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string_view>

namespace quennick::records {
namespace {

struct OptionsFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

// libpq's parse of the string; on failure, nullptr and libpq's reason (as it words it).
Options parse(const std::string& conninfo, std::string* refusal = nullptr) {
  char* err = nullptr;
  Options parsed(PQconninfoParse(conninfo.c_str(), &err));
  if (!parsed && refusal) {
    *refusal = err ? err : "out of memory";
    while (!refusal->empty() && std::isspace(static_cast<unsigned char>(refusal->back()))) refusal->pop_back();
  }
  PQfreemem(err);
  return parsed;
}

// libpq tells a URL from key=value words by its prefix alone.
bool isUrl(const std::string& s) { return s.starts_with("postgresql://") || s.starts_with("postgres://"); }

// libpq marks the options a connect dialog hides ("*"): the password and sslpassword.
bool isSecret(const PQconninfoOption& o) {
  const std::string_view key = o.keyword;
  return (o.dispchar && o.dispchar[0] == '*') || key == "password" || key == "sslpassword";
}

const char* valueOf(const PQconninfoOption* options, std::string_view key) {
  for (auto* o = options; o->keyword; ++o)
    if (o->val && key == o->keyword) return o->val;
  return nullptr;
}

// Percent-encoded but for the unreserved characters and those in `keep`.
std::string encoded(std::string_view s, std::string_view keep = "") {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// A key=value word's value, quoted where libpq needs it.
std::string quoted(std::string_view v) {
  const bool plain = !v.empty() && std::ranges::none_of(v, [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\';
  });
  if (plain) return std::string(v);
  std::string out = "'";
  for (const char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string asUrl(const PQconninfoOption* options) {
  const char* user = valueOf(options, "user");
  const char* password = valueOf(options, "password");
  const char* host = valueOf(options, "host");
  const char* port = valueOf(options, "port");
  const char* dbname = valueOf(options, "dbname");
  // One host by name or address goes before the path; a socket's folder or a list of hosts goes in
  // the query, as they would be written.
  const std::string_view h = host ? host : "";
  const bool hostInAuthority = !h.empty() && h.find_first_of("/,") == std::string_view::npos &&
                               (!port || std::string_view(port).find(',') == std::string_view::npos);
  std::string out = "postgresql://";
  if (user || password) {
    if (user) out += encoded(user);
    if (password) out += std::string(":") + Withheld;
    out += "@";
  }
  if (hostInAuthority) {
    out += h.find(':') != std::string_view::npos ? "[" + std::string(h) + "]" : encoded(h);
    if (port) out += ":" + encoded(port);
  }
  std::string query;
  for (auto* o = options; o->keyword; ++o) {
    const std::string_view key = o->keyword;
    if (!o->val || key == "user" || key == "password" || key == "dbname") continue;
    if (hostInAuthority && (key == "host" || key == "port")) continue;
    query += (query.empty() ? "?" : "&") + std::string(key) + "=" + (isSecret(*o) ? Withheld : encoded(o->val, "/,:"));
  }
  if (dbname || !query.empty()) out += "/" + encoded(dbname ? dbname : "");
  return out + query;
}

std::string asWords(const PQconninfoOption* options) {
  // Where the database is and who logs in first, as people write them; the rest in libpq's order.
  static constexpr std::array<std::string_view, 6> first = {"host", "hostaddr", "port", "dbname", "user", "password"};
  std::string out;
  const auto add = [&](const PQconninfoOption& o) {
    out += (out.empty() ? "" : " ") + std::string(o.keyword) + "=" + (isSecret(o) ? Withheld : quoted(o.val));
  };
  for (const auto key : first)
    for (auto* o = options; o->keyword; ++o)
      if (o->val && key == o->keyword) add(*o);
  for (auto* o = options; o->keyword; ++o)
    if (o->val && std::ranges::find(first, std::string_view(o->keyword)) == first.end()) add(*o);
  return out;
}

// A URL whose host, port or database name holds an "@": a password's "@" or "/" written as it is
// ends the user information early, and the rest of the password is read as the host, the port or
// the database, where libpq and the server would show it.
bool cutShort(const std::string& conninfo, const PQconninfoOption* options) {
  if (!isUrl(conninfo)) return false;
  for (const char* key : {"host", "port", "dbname"})
    if (const char* v = valueOf(options, key); v && std::string_view(v).contains('@')) return true;
  return false;
}

// "%XX" as the byte it stands for; anything else as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether what comes before `at` ends in a secret's value: a keyword there may be the rest of a
// password written with a blank (or in a URL an "&") unquoted, as in "password=se cret=x".
bool afterASecret(const std::string& conninfo, std::size_t at) {
  std::string before = conninfo.substr(0, at);
  while (!before.empty() && (std::isspace(static_cast<unsigned char>(before.back())) || before.back() == '&'))
    before.pop_back();
  const Options parsed = parse(before);
  if (!parsed) return false;
  // A URL's values stand in it percent-encoded ("Zq%37" for "Zq7"), as libpq does not give them.
  const std::string written = isUrl(before) ? percentDecoded(before) : before;
  for (auto* o = parsed.get(); o->keyword; ++o)
    if (o->val && *o->val && isSecret(*o) && written.ends_with(o->val)) return true;
  return false;
}

// Whether `piece` stands in the string as a keyword: at its start, after a blank (or in a URL, after
// "?" or "&"), followed by "=", and not after a secret's value.
bool standsAsKey(const std::string& conninfo, std::string_view piece) {
  const bool url = isUrl(conninfo);
  for (std::size_t at = conninfo.find(piece); at != std::string::npos; at = conninfo.find(piece, at + 1)) {
    const char before = at == 0 ? ' ' : conninfo[at - 1];
    if (url ? before != '?' && before != '&' : !std::isspace(static_cast<unsigned char>(before))) continue;
    std::size_t next = at + piece.size();
    if (!url)
      while (next < conninfo.size() && std::isspace(static_cast<unsigned char>(conninfo[next]))) ++next;
    if (next < conninfo.size() && conninfo[next] == '=') return !afterASecret(conninfo, at);
  }
  return false;
}

bool keywordShaped(std::string_view s) {
  return !s.empty() && s.size() <= 64 && !std::isdigit(static_cast<unsigned char>(s[0])) &&
         std::ranges::all_of(s, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// libpq's reason for refusing the string, in its own words, with what it quotes of the string
// withheld: those quotes may hold a value (libpq quotes the word after which it missed an "=", a bad
// percent-encoding, or the whole string). Kept are a keyword the string has as one, the one thing
// to mend after a mistyped keyword ("PASSWORD=" for "password="), and the characters of libpq's
// syntax. A string holding a double quote could make libpq's quotes unclear: its words are then cut
// before the first.
std::string withheldQuotes(const std::string& conninfo, const std::string& reason) {
  if (conninfo.find('"') != std::string::npos) {
    const std::size_t quote = reason.find('"');
    return quote == std::string::npos ? reason : reason.substr(0, quote) + Withheld;
  }
  std::string out;
  std::size_t at = 0;
  for (std::size_t open; (open = reason.find('"', at)) != std::string::npos;) {
    const std::size_t close = reason.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string_view piece = std::string_view(reason).substr(open + 1, close - open - 1);
    const bool syntax = piece == "=" || piece == "]" || piece == ":" || piece == "/";
    const bool keyword = keywordShaped(piece) && standsAsKey(conninfo, piece);
    out += reason.substr(at, open - at) + "\"" + (syntax || keyword ? std::string(piece) : Withheld) + "\"";
    at = close + 1;
  }
  return out + reason.substr(at);
}

}  // namespace

std::string MaskConnection(const std::string& conninfo) {
  const Options parsed = parse(conninfo);
  if (!parsed || cutShort(conninfo, parsed.get())) return Withheld;
  return isUrl(conninfo) ? asUrl(parsed.get()) : asWords(parsed.get());
}

core::Status CheckConnection(const std::string& conninfo) {
  const std::string reach = std::string("cannot reach the record database ") + Withheld;
  std::string refusal;
  const Options parsed = parse(conninfo, &refusal);
  if (!parsed)
    return core::Fail(
        core::Wrap(reach, core::Error("not a connection string libpq takes: " + withheldQuotes(conninfo, refusal))));
  if (cutShort(conninfo, parsed.get()))
    return core::Fail(core::Wrap(reach, core::Error("the URL's host, port or database name holds an \"@\": in a "
                                                    "password, \"@\" is written %40 and \"/\" %2F")));
  return {};
}

}  // namespace quennick::records
