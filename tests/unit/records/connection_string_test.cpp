// The connection string as shown: libpq's parse of it, rebuilt, the secrets withheld; a string libpq
// refuses, or a URL a password's unencoded "@" or "/" has cut short, never shown, nor its password.
#include "records/connection_string.h"

#include <gtest/gtest.h>

namespace quennick::records {
namespace {

TEST(ConnectionString, ShownAsLibpqParsesIt) {
  const struct {
    std::string given, shown;
  } cases[] = {
      {"postgresql://u:pw@db:5433/records?sslmode=require&sslpassword=k3y",
       "postgresql://u:***@db:5433/records?sslmode=require&sslpassword=***"},
      {"postgres://u:p@db/records", "postgresql://u:***@db/records"},
      {"host=db password=", "host=db password=***"},  // an empty password is one too
      {"postgresql://[::1]:5432/records", "postgresql://[::1]:5432/records"},
      {"postgresql:///records?host=/run/pg&password=pw&options=-c%20statement_timeout%3D3s",
       "postgresql://:***@/records?host=/run/pg&options=-c%20statement_timeout%3D3s"},
      {"postgresql://u@h1:1,h2:2/records", "postgresql://u@/records?host=h1,h2&port=1,2"},
      {"postgresql://db", "postgresql://db"},
      {"user = u  password='a b\\'c' dbname=records host=db application_name='line 2'",
       "host=db dbname=records user=u password=*** application_name='line 2'"},
      {"service=factory", "service=factory"},
      // A key percent-encoded is the key libpq reads: the password.
      {"postgresql://db/records?pass%77ord=Zq7secret", "postgresql://:***@db/records"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskConnection(c.given), c.shown) << c.given;
    EXPECT_TRUE(CheckConnection(c.given)) << c.given;
  }
}

// Each a string that once showed its password, or a piece of it ("Zq7" and "secret").
TEST(ConnectionString, RefusedStringsShowNoPassword) {
  const std::string notTaken = "cannot reach the record database ***: not a connection string libpq takes: ";
  const std::string cutShort =
      "cannot reach the record database ***: the URL's host, port or database name holds an "
      "\"@\": in a password, \"@\" is written %40 and \"/\" %2F";
  const struct {
    std::string given, error;
  } cases[] = {
      // A mistyped keyword: libpq names it, and only it.
      {"host=db PASSWORD=Zq7secret", notTaken + "invalid connection option \"PASSWORD\""},
      {"host=db passwd=Zq7secret dbname=records", notTaken + "invalid connection option \"passwd\""},
      {"postgresql://db/records?pwd=Zq7secret", notTaken + "invalid URI query parameter: \"pwd\""},
      // An "@" or "/" of the password unencoded: the rest would be read as the host or the database.
      {"postgresql://u:Zq7@secret@db/records", cutShort},
      {"postgresql://u:Zq7@secret@db:5432", cutShort},
      {"postgresql://u:Zq7/secret@db/records", cutShort},
      // What libpq quotes of a string it refuses may be the password.
      {"host=db password=Zq7 secret", notTaken + "missing \"=\" after \"***\" in connection info string"},
      {"mysql://u:Zq7secret@db/records", notTaken + "missing \"=\" after \"***\" in connection info string"},
      {"postgresql://db/records?password=Zq7%zzsecret", notTaken + "invalid percent-encoded token: \"***\""},
      {"postgresql://db/records?password=Zq7&secret",
       notTaken + "missing key/value separator \"=\" in URI query parameter: \"***\""},
      {"postgresql://db/records?password=Zq7=secret",
       notTaken + "extra key/value separator \"=\" in URI query parameter: \"password\""},
      {"host=db password='Zq7\"secret", notTaken + "unterminated quoted string in connection info string"},
      // A keyword that may be the rest of a password with a blank or "&" left unquoted.
      {"host=db password=Zq7 secret=x", notTaken + "invalid connection option \"***\""},
      {"postgresql://db/records?password=Zq7&secret=x", notTaken + "invalid URI query parameter: \"***\""},
      // The same with the key percent-encoded, as libpq reads it: the password still.
      {"postgresql://db/records?pass%77ord=Zq7&secret",
       notTaken + "missing key/value separator \"=\" in URI query parameter: \"***\""},
      {"postgresql://db/records?pass%77ord=Zq7&secret=x", notTaken + "invalid URI query parameter: \"***\""},
      {"postgresql://db/records?password=Zq%37&secret=x", notTaken + "invalid URI query parameter: \"***\""},
  };
  for (const auto& c : cases) {
    const auto checked = CheckConnection(c.given);
    ASSERT_FALSE(checked) << c.given;
    EXPECT_EQ(checked.error().Text(), c.error) << c.given;
    EXPECT_EQ(MaskConnection(c.given), "***") << c.given;
    for (const char* piece : {"Zq7", "secret"}) EXPECT_FALSE(checked.error().Text().contains(piece)) << c.given;
  }
}

}  // namespace
}  // namespace quennick::records
