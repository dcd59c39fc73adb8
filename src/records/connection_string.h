#pragma once
// The shared database's connection string as people see it. libpq parses the string itself, so only
// its parse is ever shown, rebuilt with every secret it marks (password, sslpassword) as "***"; a
// string libpq cannot parse is never shown at all. Nothing here searches a text for a secret: a
// message of libpq's or the server's never holds the password, and is shown as it comes.
#include <string>

#include "core/error.h"

namespace quennick::records {

// What stands for a value that is not shown: a secret, or a whole string that is not shown.
inline constexpr const char* Withheld = "***";

// The string as libpq reads it, for every message that names the database: a URL stays a URL
// (postgresql://user:***@host:port/dbname?key=value...), key=value words stay words (host, port,
// dbname, user and password first). Withheld when CheckConnection refuses the string.
std::string MaskConnection(const std::string& conninfo);

// Whether the string is one to connect with. "cannot reach the record database ***: not a connection
// string libpq takes: <libpq's reason>", where the reason names no piece of the string but a keyword
// libpq does not know or a character of its syntax; and a URL whose host, port or database name holds
// an "@" is refused too (a password's "@" or "/" left unencoded puts the rest of it there). Asks no
// server.
core::Status CheckConnection(const std::string& conninfo);

}  // namespace quennick::records
