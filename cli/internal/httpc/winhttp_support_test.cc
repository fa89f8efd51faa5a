// The WinHTTP backend's pieces that need no server: where a redirect leads,
// the request line's target, the proxy as WinHTTP takes it, how error codes
// are described, and the decoder.
#include "httpc/winhttp_support.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

namespace quzel::http::winhttp {
namespace {

using namespace std::chrono_literals;

// The reference resolution examples of the URI standard, from one base.
TEST(WinHttpSupport, ResolveReference) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> rows[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x?y", "https://other:8443/x?y"},
  };
  for (auto [ref, want] : rows) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(want, resolveReference(base, ref));
  }
  EXPECT_EQ("http://h:1/next", resolveReference("http://h:1", "next"));
}

TEST(WinHttpSupport, RequestTarget) {
  EXPECT_EQ("/mcp", requestTarget("http://127.0.0.1:1/mcp"));
  EXPECT_EQ("/", requestTarget("http://h"));
  EXPECT_EQ("/?x=1", requestTarget("http://h?x=1"));
  EXPECT_EQ("/a/b?c=d", requestTarget("https://u:p@h:8/a/b?c=d#frag"));
}

// WinHTTP takes "host:port" only: a scheme would be read as a host name.
TEST(WinHttpSupport, ProxyHostPort) {
  EXPECT_EQ("127.0.0.1:18080", proxyHostPort("http://127.0.0.1:18080"));
  EXPECT_EQ("127.0.0.1:18080", proxyHostPort("127.0.0.1:18080"));
  EXPECT_EQ("proxy.test:80", proxyHostPort("http://Proxy.test/"));
  EXPECT_EQ("[::1]:3128", proxyHostPort("http://[::1]:3128"));
}

// The codes of both families (Winsock's, which come through under Wine,
// and WinHTTP's own) are described alike and sorted into the same kinds.
TEST(WinHttpSupport, Classify) {
  struct row {
    unsigned long code;
    bool connected;
    failureKind kind;
    const char* text;
  };
  const row rows[] = {
      {ERROR_WINHTTP_CANNOT_CONNECT, false, failureKind::refused, "connection refused"},
      {WSAECONNREFUSED, false, failureKind::refused, "connection refused"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, false, failureKind::nameResolution,
       "could not resolve host: h.invalid"},
      {WSAECONNRESET, true, failureKind::reset, "connection reset by peer"},
      {ERROR_WINHTTP_CONNECTION_ERROR, true, failureKind::reset, "connection reset by peer"},
      {WSAECONNABORTED, true, failureKind::reset, "connection aborted"},
      {ERROR_WINHTTP_TIMEOUT, true, failureKind::timeout,
       "no complete answer within the time limit of 5000 ms"},
      {WSAETIMEDOUT, true, failureKind::timeout,
       "no complete answer within the time limit of 5000 ms"},
      // Not yet connected, and the connection attempt's limit was the tighter.
      {ERROR_WINHTTP_TIMEOUT, false, failureKind::connectTimeout,
       "connection attempt timed out after 300 ms"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, true, failureKind::other,
       "connection closed before an answer arrived"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    for (bool headDone : {false, true}) {
      errorContext e;
      e.code = r.code;
      e.connected = r.connected;
      e.headDone = headDone && r.connected;
      e.host = "h.invalid";
      e.hopLimit = 5000ms;
      e.limit = 5000ms;
      e.connectLimit = 300ms;
      failure f = classify(e);
      EXPECT_EQ(r.kind, f.kind);
      EXPECT_EQ(e.headDone, f.readingBody);
      if (!e.headDone) {
        EXPECT_EQ(r.text, f.text);
      }
    }
  }
}

TEST(WinHttpSupport, Decoder) {
  static constexpr char gz[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x49\x4d\xce\x4f\x49\x4d\x51\xb2\x52"
      "\x4a\xaf\xca\x2c\x50\x48\xca\x4f\xa9\x54\xaa\x05\x00\xf0\xe7\x5a\x55\x17\x00\x00\x00";
  const std::string_view stream(gz, sizeof gz - 1);
  bool unknown = true;
  EXPECT_EQ(nullptr, decoder::forEncoding("", unknown));
  EXPECT_FALSE(unknown);
  EXPECT_EQ(nullptr, decoder::forEncoding("identity", unknown));
  EXPECT_FALSE(unknown);
  EXPECT_EQ(nullptr, decoder::forEncoding("br", unknown));
  EXPECT_TRUE(unknown);

  for (const char* coding : {"gzip", "x-gzip", " GZIP "}) {
    SCOPED_TRACE(coding);
    auto d = decoder::forEncoding(coding, unknown);
    ASSERT_NE(nullptr, d);
    std::string out, error;
    // Byte by byte, as a body may come.
    for (char c : stream)
      ASSERT_TRUE(d->decode(
          std::string_view(&c, 1),
          [&](std::string_view piece) {
            out += piece;
            return true;
          },
          error))
          << error;
    EXPECT_EQ("{\"decoded\":\"gzip body\"}", out);
  }

  auto d = decoder::forEncoding("gzip", unknown);
  std::string error;
  EXPECT_FALSE(d->decode(
      "notgzip", [](std::string_view) { return true; }, error));
  EXPECT_NE(std::string::npos, error.find("error decoding the body")) << error;
}

}  // namespace
}  // namespace quzel::http::winhttp
