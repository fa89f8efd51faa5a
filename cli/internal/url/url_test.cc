#include "url/url.h"

#include <gtest/gtest.h>

namespace quzel::url {
namespace {

// What a parse gives, or the reason it fails.
struct parseCase {
  std::string_view reference;
  std::string_view scheme, userinfo, host, base, rawQuery, fragment;
  std::string_view password;  // as located in the reference
  bool hasAuthority;
};

TEST(Parse, Parts) {
  const parseCase cases[] = {
      {"http://127.0.0.1:29979/mcp", "http", "", "127.0.0.1:29979", "http://127.0.0.1:29979/mcp",
       "", "", "", true},
      {"HTTPS://user:pw@Example.COM/a/b?x=1&y#top", "HTTPS", "user:pw", "Example.COM",
       "HTTPS://user:pw@Example.COM/a/b", "x=1&y", "#top", "pw", true},
      // The last "@" of the authority ends the user information; the
      // password runs from the first ":" and may hold ":" and "@".
      {"http://u:p@ss:w@h/", "http", "u:p@ss:w", "h", "http://u:p@ss:w@h/", "", "", "p@ss:w", true},
      {"http://user@h", "http", "user", "h", "http://user@h", "", "", "", true},
      {"http://u:@h", "http", "u:", "h", "http://u:@h", "", "", "", true},
      {"http://[::1]:8080/x", "http", "", "[::1]:8080", "http://[::1]:8080/x", "", "", "", true},
      {"http://h%C3%A9/%41", "http", "", "h\xC3\xA9", "http://h%C3%A9/%41", "", "", "", true},
      {"http://127.0.0.1:", "http", "", "127.0.0.1:", "http://127.0.0.1:", "", "", "", true},
      {"//localhost:3000/p", "", "", "localhost:3000", "//localhost:3000/p", "", "", "", true},
      {"file:///etc/passwd", "file", "", "", "file:///etc/passwd", "", "", "", true},
      // An "@" after the authority belongs to the path, query or fragment.
      {"http://h/p@q?to=a@b#c@d", "http", "", "h", "http://h/p@q", "to=a@b", "#c@d", "", true},
      // Without "//" the rest is opaque, or a relative path.
      {"mailto:someone@example.com", "mailto", "", "", "mailto:someone@example.com", "", "", "",
       false},
      {"localhost", "", "", "", "localhost", "", "", "", false},
      {"/mcp?x", "", "", "", "/mcp", "x", "", "", false},
      {"///x", "", "", "", "///x", "", "", "", false},
      {"", "", "", "", "", "", "", "", false},
      {"*", "", "", "", "*", "", "", "", false},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(std::string(c.reference));
    std::string reason;
    std::optional<parts> p = parse(c.reference, &reason);
    ASSERT_TRUE(p) << reason;
    EXPECT_EQ(c.scheme, p->scheme);
    EXPECT_EQ(c.hasAuthority, p->hasAuthority);
    EXPECT_EQ(c.userinfo, p->userinfo);
    EXPECT_EQ(!c.userinfo.empty(), p->hasUserinfo);
    EXPECT_EQ(c.host, p->host);
    EXPECT_EQ(c.base, p->base);
    EXPECT_EQ(c.rawQuery, p->rawQuery);
    EXPECT_EQ(c.fragment, p->fragment);
    if (p->passwordBegin == std::string_view::npos) {
      EXPECT_EQ(c.password, "");
      EXPECT_EQ(std::string_view::npos, p->passwordEnd);
    } else {
      EXPECT_EQ(c.password,
                c.reference.substr(p->passwordBegin, p->passwordEnd - p->passwordBegin));
    }
  }
}

TEST(Parse, Failures) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://[::1", "missing ']' in host"},
      {"http://[::1]x/", "invalid port after host"},
      {"http://localhost:abc", "invalid port after host"},
      {"http://127.0.0.1:notaport/mcp", "invalid port after host"},
      {"http://local host", "invalid character in host name"},
      {"http://%6Cocalhost", "invalid character in host name"},
      {"http://h%zz/", "invalid URL escape in host"},
      {"http://us\"er@localhost", "invalid character in user information"},
      {"http://u:%zz@h/", "invalid URL escape in user information"},
      {"http://localhost/%zz", "invalid URL escape"},
      {"http://localhost/#%zz", "invalid URL escape"},
      {"http://localhost\n", "invalid control character in URL"},
      {std::string_view("http://h/\0", 10), "invalid control character in URL"},
      {":localhost", "missing protocol scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
      // A "/", "?" or "#" ends the authority, so a password holding one
      // leaves a port that is not digits; libcurl's parser refuses these
      // too.
      {"http://user:S3C#RETPW@127.0.0.1:80/mcp", "invalid port after host"},
      {"http://user:S3C?RETPW@127.0.0.1:80/mcp", "invalid port after host"},
      {"http://user:S3C/RETPW@127.0.0.1:80/mcp", "invalid port after host"},
  };
  for (const auto& [reference, why] : cases) {
    SCOPED_TRACE(std::string(reference));
    std::string reason;
    EXPECT_FALSE(parse(reference, &reason));
    EXPECT_EQ(why, reason);
  }
}

TEST(HostAndPort, Split) {
  struct row {
    std::string_view hostPort, hostname, port;
  };
  const row rows[] = {
      {"127.0.0.1:29979", "127.0.0.1", "29979"},
      {"localhost", "localhost", ""},
      {"localhost:", "localhost", ""},
      {"[::1]:80", "::1", "80"},
      {"[::1]", "::1", ""},
      {"::1", ":", "1"},
      {"", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.hostPort));
    EXPECT_EQ(r.hostname, hostname(r.hostPort));
    EXPECT_EQ(r.port, port(r.hostPort));
  }
}

// A password never shows, whether the reference parses or not; nothing else
// changes.
TEST(Redacted, HidesThePassword) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://user:hunter2@127.0.0.1:1/x", "http://user:***@127.0.0.1:1/x"},
      {"http://user:p@ss@h/x", "http://user:***@h/x"},
      {"http://user:pa:ss@h/x", "http://user:***@h/x"},
      {"http://user:%41@h/x?a=b@c", "http://user:***@h/x?a=b@c"},
      {"http://user:S3C#RETPW@127.0.0.1:80/mcp", "http://user:***@127.0.0.1:80/mcp"},
      {"http://user:S3C?RETPW@127.0.0.1:80/mcp", "http://user:***@127.0.0.1:80/mcp"},
      {"http://user:S3C/RETPW@127.0.0.1:80/mcp", "http://user:***@127.0.0.1:80/mcp"},
      {"http://user:S3C/RE@TPW@h/mcp", "http://user:***@h/mcp"},
      {"http://user:pw@[::1", "http://user:***@[::1"},
      {"//user:pw@h/x", "//user:***@h/x"},
      {"http://user:@h/x", "http://user:***@h/x"},
      // Nothing to hide.
      {"http://user@h/x", "http://user@h/x"},
      {"http://h:80/x?to=a@b", "http://h:80/x?to=a@b"},
      {"http://[::1", "http://[::1"},
      {"mailto:a:b@c", "mailto:a:b@c"},
      {"", ""},
  };
  for (const auto& [reference, want] : cases) {
    SCOPED_TRACE(std::string(reference));
    EXPECT_EQ(want, redacted(reference));
  }
}

TEST(Query, ParseAndEncode) {
  struct row {
    std::string_view rawQuery;
    queryValues values;
    std::string_view encoded;
  };
  const row rows[] = {
      {"a=b+c&k=old&k=older&z=1",
       {{"a", {"b c"}}, {"k", {"old", "older"}}, {"z", {"1"}}},
       "a=b+c&k=old&k=older&z=1"},
      // Pairs with a malformed escape or a ";" are dropped, as are empty
      // pairs; a name without "=" gets an empty value.
      {"a=%zz&b;c=1&&d=%41&x", {{"d", {"A"}}, {"x", {""}}}, "d=A&x="},
      {"k=~-_.*'()!%C3%A9/%20%2B%25%01%FF",
       {{"k", {"~-_.*'()!\xC3\xA9/ +%\x01\xFF"}}},
       "k=~-_.%2A%27%28%29%21%C3%A9%2F+%2B%25%01%FF"},
      {"", {}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.rawQuery));
    queryValues got = parseQuery(r.rawQuery);
    EXPECT_EQ(r.values, got);
    EXPECT_EQ(r.encoded, formEncode(got));
  }
}

}  // namespace
}  // namespace quzel::url
