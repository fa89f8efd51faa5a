#include "httpc/policy.h"

#include <gtest/gtest.h>

namespace quzel::http::policy {
namespace {

TEST(ReadTarget, SchemeHostAndPort) {
  struct row {
    std::string_view url;
    std::string_view scheme, host, port;
  };
  const row rows[] = {
      {"http://127.0.0.1:29979/mcp", "http", "127.0.0.1", "29979"},
      {"HTTPS://Quzel.APP/mcp/desktop/config.json", "https", "quzel.app", "443"},
      {"http://[::1]/x", "http", "::1", "80"},
      {"http://user:pw@LocalHost:0", "http", "localhost", "0"},
      {"http://h:65535", "http", "h", "65535"},
      {"http://h:000080", "http", "h", "80"},
      {"http://h:/x", "http", "h", "80"},
      // Other schemes read; they do not go out.
      {"file:///etc/passwd", "file", "", ""},
      {"FTP://127.0.0.1:21/x", "ftp", "127.0.0.1", "21"},
      {"mailto:a@b", "mailto", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.url));
    std::string reason;
    std::optional<target> t = readTarget(r.url, reason);
    ASSERT_TRUE(t) << reason;
    EXPECT_EQ(r.scheme, t->scheme);
    EXPECT_EQ(r.host, t->host);
    EXPECT_EQ(r.port, t->port);
  }
}

TEST(ReadTarget, Failures) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", "empty URL"},
      {"no scheme at all", "missing protocol scheme"},
      {"//h/x", "missing protocol scheme"},
      {"http://127.0.0.1:99999/", "invalid port"},
      {"http://127.0.0.1:0000065536/", "invalid port"},
      {"http:///x", "missing host"},
      {"https:x", "missing host"},
      {"http://[::1", "missing ']' in host"},
      {"http://h:port/", "invalid port after host"},
      {"http://h/%zz", "invalid URL escape"},
  };
  for (const auto& [url, why] : rows) {
    SCOPED_TRACE(std::string(url));
    std::string reason;
    EXPECT_FALSE(readTarget(url, reason));
    EXPECT_EQ(why, reason);
  }
}

TEST(Spoken, HttpAndHttpsOnly) {
  EXPECT_TRUE(spoken("http"));
  EXPECT_TRUE(spoken("https"));
  for (std::string_view other : {"file", "ftp", "gopher", "dict", "ws", "HTTP", ""}) {
    EXPECT_FALSE(spoken(other)) << other;
  }
}

// 301, 302 and 303 make any method but GET and HEAD a GET without body and
// its headers; 307 and 308 repeat the request.
TEST(FollowRedirect, MethodBodyAndHeaders) {
  struct row {
    int status;
    std::string_view method;
    std::string_view wantMethod;
    bool keepsBody;
  };
  const row rows[] = {
      {301, "POST", "GET", false},   {302, "POST", "GET", false},     {303, "POST", "GET", false},
      {303, "DELETE", "GET", false}, {302, "PUT", "GET", false},      {307, "POST", "POST", true},
      {308, "POST", "POST", true},   {307, "DELETE", "DELETE", true}, {301, "GET", "GET", false},
      {303, "HEAD", "HEAD", false},
  };
  const header headers[] = {
      {"Content-Type", "application/json"}, {"content-length", "7"}, {"X-Quzel-From", "CLI"}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.status) + " " + std::string(r.method));
    hop h;
    h.method = r.method;
    h.url = "http://h/a";
    const bool hasBody = r.method != "GET" && r.method != "HEAD";
    if (hasBody) {
      h.body = "{\"m\":1}";
      h.hasBody = true;
    }
    h.headers.assign(std::begin(headers), std::end(headers));
    followRedirect(h, r.status, "http://h/b");
    EXPECT_EQ(r.wantMethod, h.method);
    EXPECT_EQ("http://h/b", h.url);
    EXPECT_EQ(r.keepsBody, h.hasBody);
    EXPECT_EQ(r.keepsBody ? "{\"m\":1}" : "", h.body);
    const bool dropsHeaders = hasBody && !r.keepsBody;
    ASSERT_EQ(dropsHeaders ? 1u : 3u, h.headers.size());
    EXPECT_EQ("X-Quzel-From", h.headers.back().name);
  }
  for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(isRedirect(status)) << status;
  for (int status : {200, 300, 304, 305, 306, 309}) EXPECT_FALSE(isRedirect(status)) << status;
}

TEST(ParseIP, TextForms) {
  struct row {
    std::string_view text;
    std::optional<ipAddress> want;
  };
  const ipAddress v4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  const ipAddress loop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const ipAddress doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  const ipAddress full = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
  const ipAddress mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  const ipAddress zero{};
  const row rows[] = {
      {"10.1.2.3", v4},
      {"::1", loop6},
      {"2001:DB8::1234", doc},
      {"1:2:3:4:5:6:7:8", full},
      {"::ffff:1.2.3.4", mapped},
      {"::", zero},
      {"10.1.2", std::nullopt},
      {"10.1.2.3.4", std::nullopt},
      {"10.1.2.256", std::nullopt},
      {"10.01.2.3", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"1:2:", std::nullopt},
      {":1", std::nullopt},
      {"[::1]", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.text));
    EXPECT_EQ(r.want, parseIP(r.text));
  }
}

TEST(ProxyChooser, Table) {
  struct row {
    const char* name;
    std::string_view noProxy;
    std::string_view url;
    bool proxied;
  };
  const row rows[] = {
      {"outside host", "", "http://example.invalid/x", true},
      {"https too", "", "https://example.invalid/x", true},
      {"other schemes never", "", "ftp://example.invalid/x", false},
      {"loopback", "", "http://127.0.0.1:29979/mcp", false},
      {"all of 127/8", "", "http://127.255.0.9/x", false},
      {"IPv6 loopback", "", "http://[::1]:80/x", false},
      {"localhost", "", "http://LOCALHOST/x", false},
      {"not loopback", "", "http://128.0.0.1/x", true},
      {"host listed", "other.test, example.invalid", "http://example.invalid/x", false},
      {"subdomain", "invalid", "http://sub.example.invalid/x", false},
      {"leading dot", ".invalid", "http://example.invalid/x", false},
      {"leading star dot", "*.invalid", "http://a.example.invalid/x", false},
      {"no partial name", "ample.invalid", "http://example.invalid/x", true},
      {"star", "*", "http://example.invalid/x", false},
      {"case and spaces", "  EXAMPLE.Invalid\t", "http://example.invalid/x", false},
      {"port matches", "example.invalid:8080", "http://example.invalid:8080/x", false},
      {"other port", "example.invalid:8080", "http://example.invalid/x", true},
      {"default port", "example.invalid:80", "http://example.invalid/x", false},
      {"IP", "10.1.2.3", "http://10.1.2.3/x", false},
      {"IP and port", "10.1.2.3:81", "http://10.1.2.3/x", true},
      {"IPv4 prefix", "10.0.0.0/8", "http://10.1.2.3:1/x", false},
      {"outside the prefix", "10.0.0.0/8", "http://11.1.2.3/x", true},
      {"IPv6 prefix", "2001:db8::/32", "http://[2001:db8:1::5]/x", false},
      {"bracketed IPv6 with port", "[2001:db8::1]:8080", "http://[2001:db8::1]:8080/x", false},
      {"bad prefix ignored", "10.0.0.0/x, 10.0.0.0/33", "http://10.1.2.3/x", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    proxyChooser chooser("http://proxy.test:3128", "http://secure-proxy.test:3128", r.noProxy);
    std::string reason;
    std::optional<target> t = readTarget(r.url, reason);
    ASSERT_TRUE(t) << reason;
    std::string want;
    if (r.proxied)
      want = t->scheme == "https" ? "http://secure-proxy.test:3128" : "http://proxy.test:3128";
    EXPECT_EQ(want, chooser.proxyFor(*t));
  }
  std::string reason;
  EXPECT_EQ("", proxyChooser().proxyFor(*readTarget("http://example.invalid/", reason)));
  EXPECT_EQ("", proxyChooser("", "p", "").proxyFor(*readTarget("http://example.invalid/", reason)));
}

TEST(JudgeBody, SizeAndExpansion) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct row {
    std::size_t decoded, encoded, maxBody;
    bodyLimit want;
  };
  const row rows[] = {
      {100 * MiB, 10 * MiB, 256 * MiB, bodyLimit::none},
      {256 * MiB, 256 * MiB, 256 * MiB, bodyLimit::none},
      {256 * MiB + 1, 256 * MiB + 1, 256 * MiB, bodyLimit::tooLarge},
      {17 * MiB, 1 * MiB, 16 * MiB, bodyLimit::tooLarge},
      // Small bodies expand as they like; past the floor, 100 times at most.
      {8 * MiB, 4096, 256 * MiB, bodyLimit::none},
      {8 * MiB + 100, 4096, 256 * MiB, bodyLimit::expandsTooMuch},
      {100 * MiB, MiB, 256 * MiB, bodyLimit::none},
      {100 * MiB + 100, MiB, 256 * MiB, bodyLimit::expandsTooMuch},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.decoded) + " from " + std::to_string(r.encoded));
    EXPECT_EQ(r.want, judgeBody(r.decoded, r.encoded, r.maxBody));
  }
  EXPECT_EQ("response body too large: more than 1024 bytes",
            bodyLimitCause(bodyLimit::tooLarge, 1024));
  EXPECT_EQ("response body expands too much: more than 100 times its encoded size",
            bodyLimitCause(bodyLimit::expandsTooMuch, 1024));
}

// Feeds lines to a head reader and writes down each step.
std::string read(headReader& r, std::initializer_list<std::string_view> lines) {
  std::string steps;
  for (std::string_view line : lines) {
    switch (r.take(line)) {
      case headReader::step::more:
        steps += '.';
        break;
      case headReader::step::interim:
        steps += 'i';
        break;
      case headReader::step::redirect:
        steps += 'r';
        break;
      case headReader::step::final:
        steps += 'f';
        break;
    }
  }
  return steps;
}

TEST(HeadReader, Heads) {
  struct row {
    const char* name;
    std::initializer_list<std::string_view> lines;
    std::string steps;
    int status;
    std::string_view contentType;
    bool emptyBody;
  };
  const row rows[] = {
      {"plain",
       {"HTTP/1.1 200 OK\r\n", "Content-Type:  a/b ; x=1 \r\n", "Content-Length: 5\r\n", "\r\n"},
       "...f",
       200,
       "a/b ; x=1",
       false},
      {"first content type",
       {"HTTP/1.1 500 Boom\r\n", "content-type: x/y\r\n", "Content-Type: z/w\r\n", "\r\n"},
       "...f",
       500,
       "x/y",
       false},
      {"empty body", {"HTTP/2 202 \r\n", "content-length: 0\r\n", "\r\n"}, "..f", 202, "", true},
      {"interim first",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n",
        "Content-Type: x/hint\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "\r\n"},
       ".i..i.f",
       201,
       "",
       false},
      // Only the first line of a head is its status line.
      {"header named like a status line",
       {"HTTP/1.1 200 OK\r\n", "HTTP/x: y\r\n", "HTTP/1.1 500 Oops\r\n", "Content-Type: a/b\r\n",
        "\r\n"},
       "....f",
       200,
       "a/b",
       false},
      {"redirect",
       {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "\r\n"},
       "..r",
       302,
       "",
       false},
      {"redirect without Location",
       {"HTTP/1.1 302 Found\r\n", "Location:  \r\n", "\r\n"},
       "..f",
       302,
       "",
       false},
      {"304 is no redirect",
       {"HTTP/1.1 304 Not Modified\r\n", "Location: /x\r\n", "\r\n"},
       "..f",
       304,
       "",
       false},
      {"bad status line", {"HTTP/1.1 2x0 OK\r\n", "\r\n"}, ".i", 0, "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    headReader reader;
    EXPECT_EQ(r.steps, read(reader, r.lines));
    EXPECT_EQ(r.status, reader.status());
    EXPECT_EQ(r.contentType, reader.contentType());
    EXPECT_EQ(r.emptyBody, reader.emptyBody());
  }
}

TEST(ParseStatusLine, Codes) {
  const std::pair<std::string_view, int> rows[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/2 404 \r\n", 404},
      {"HTTP/1.0 999", 999},
      {"HTTP/1.1 20", 0},
      {"HTTP/1.1 abc", 0},
      {"HTTP/1.1", 0},
      {"ICY 200 OK", 0},
      {"", 0},
  };
  for (const auto& [line, status] : rows) {
    SCOPED_TRACE(std::string(line));
    EXPECT_EQ(status, parseStatusLine(line));
  }
  EXPECT_TRUE(sameName("content-TYPE", "Content-Type"));
  EXPECT_FALSE(sameName("Content-Typ", "Content-Type"));
  EXPECT_FALSE(sameName("Content_Type", "Content-Type"));
}

TEST(FailureTexts, Wording) {
  failure f = sendFailure("POST", "http://user:S3CRET@127.0.0.1:1/mcp", "connection refused");
  EXPECT_EQ("Post \"http://user:***@127.0.0.1:1/mcp\": connection refused", f.text);
  EXPECT_EQ(failureKind::other, f.kind);
  f = sendFailure("delete", "file:///x", unsupportedSchemeCause("file"));
  EXPECT_EQ("Delete \"file:///x\": unsupported protocol scheme \"file\"", f.text);
  f = parseFailure("http://user:S3C#RETPW@h:1/x", "invalid port after host");
  EXPECT_EQ("parse \"http://user:***@h:1/x\": invalid port after host", f.text);
  EXPECT_EQ(failureKind::badURL, f.kind);
  EXPECT_EQ("no complete answer within the time limit of 2000 ms",
            timeLimitCause(std::chrono::milliseconds(2000)));
  EXPECT_EQ("stopped after 10 redirects", redirectLimitCause());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GET", "Get"}, {"post", "Post"}, {"", ""}, {"M-SEARCH", "M-search"}};
  for (const auto& [method, want] : cases) EXPECT_EQ(want, titleCase(method));
  EXPECT_EQ("connection refused", firstLower("Connection refused"));
  EXPECT_EQ("SSL certificate problem", firstLower("SSL certificate problem"));
}

}  // namespace
}  // namespace quzel::http::policy
