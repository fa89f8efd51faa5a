// Compressed and hostile answers: what a body may decode to, and that one
// decoding answer holds up no other exchange.
#include "httpc/http_client.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "httpc/client_test_support.h"
#include "httpc/test_memory.h"

namespace quzel::http {
namespace {

using namespace clienttest;

TEST_F(HttpClientTest, GzipIsRequestedAndDecoded) {
  static constexpr char gz[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x49\x4d\xce\x4f\x49\x4d\x51\xb2\x52"
      "\x4a\xaf\xca\x2c\x50\x48\xca\x4f\xa9\x54\xaa\x05\x00\xf0\xe7\x5a\x55\x17\x00\x00\x00";
  scriptedServer server([](const recordedRequest&) {
    return reply::http(200, "application/json", std::string_view(gz, sizeof gz - 1),
                       "Content-Encoding: gzip\r\n");
  });
  client c(5s);
  auto ex = get(c, server.baseURL() + "/config");
  ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
  EXPECT_EQ("{\"decoded\":\"gzip body\"}", ex.sink.body);
  EXPECT_EQ("gzip", server.requests()[0].header("Accept-Encoding"));
}

// gzip streams made with zlib for the tests of hostile answers.
class gzipWriter {
 public:
  explicit gzipWriter(int level = Z_BEST_COMPRESSION) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~gzipWriter() { deflateEnd(&z_); }
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;

  /// Compresses `data` and flushes to a byte boundary; with `Z_FULL_FLUSH`
  /// what follows refers to nothing before, so the bytes of equal blocks
  /// after the first are equal too.
  std::string add(std::string_view data, int flush) {
    std::string out;
    if (!ok_) return out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char buf[65536];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      deflate(&z_, flush);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || z_.avail_in != 0);
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

/// A whole gzip stream of `data`.
std::string gzipped(std::string_view data) { return gzipWriter(Z_BEST_SPEED).add(data, Z_FINISH); }

// A sink that pauses at each MiB of body it has taken, and tells the test,
// which resumes it a moment later. What it refused comes first again.
class pausingSink : public responseSink {
 public:
  void onStart(std::uint64_t exchange) override {
    std::lock_guard lock(mu);
    number = exchange;
  }
  bodyAction onHead(int, std::string_view) override { return bodyAction::read; }
  bodyStep onBody(std::string_view piece) override {
    std::lock_guard lock(mu);
    if (paused) ++callsWhilePaused;
    if (!refused.empty()) {
      if (!piece.starts_with(refused)) refusedComesFirst = false;
      refused.clear();
    }
    if (body.size() >= nextPause) {
      nextPause += std::size_t{1} << 20;
      refused = piece;
      paused = true;
      ++pauses;
      changed.notify_all();
      return bodyStep::pause;
    }
    body += piece;
    return bodyStep::more;
  }

  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t number = 0;
  std::string body;
  std::string refused;  // the piece last refused, until offered again
  std::size_t nextPause = std::size_t{1} << 20;
  bool paused = false;
  int pauses = 0;
  int callsWhilePaused = 0;
  bool refusedComesFirst = true;
  std::optional<result> res;
};

// A sink may pause its transfer: nothing reaches it until it is resumed,
// and then every byte comes, in order, the refused piece first; plain and
// compressed bodies alike. A transfer paused for good still ends at the
// request's time limit, as a time-out.
TEST_F(HttpClientTest, SinkPausesAndResumes) {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{13} << 19); ++i) {
    text += "line " + std::to_string(i) + " of a body that is read in pauses\n";
  }
  struct row {
    const char* name;
    std::string extraHeaders;
    std::string body;
  };
  const row rows[] = {
      {"plain", "", text},
      {"gzip", "Content-Encoding: gzip\r\n", gzipped(text)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server([&](const recordedRequest&) {
      return reply::http(200, "text/plain", r.body, r.extraHeaders);
    });
    client c(30s);
    pausingSink sink;
    request req;
    req.method = "GET";
    const std::string url = server.baseURL() + "/body";
    req.url = url;
    const std::uint64_t number = c.start(req, sink, [&](result got) {
      std::lock_guard lock(sink.mu);
      sink.res = std::move(got);
      sink.changed.notify_all();
    });
    std::unique_lock lock(sink.mu);
    EXPECT_EQ(number, sink.number);
    while (sink.changed.wait_for(lock, 20s, [&] { return sink.paused || sink.res; }) && !sink.res) {
      // Paused: nothing comes meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(30ms);
      lock.lock();
      sink.paused = false;
      lock.unlock();
      c.resume(number);
      lock.lock();
    }
    ASSERT_TRUE(sink.res) << "no end within 20 s";
    ASSERT_FALSE(sink.res->fail) << sink.res->fail->text;
    EXPECT_EQ(200, sink.res->status);
    EXPECT_EQ(6, sink.pauses);
    EXPECT_EQ(0, sink.callsWhilePaused);
    EXPECT_TRUE(sink.refusedComesFirst);
    EXPECT_TRUE(sink.body == text)
        << "the body came with " << sink.body.size() << " bytes of " << text.size();
    // A number whose exchange has ended is ignored.
    lock.unlock();
    c.resume(number);
  }

  {
    SCOPED_TRACE("paused until the time limit");
    scriptedServer server(
        [&](const recordedRequest&) { return reply::http(200, "text/plain", text); });
    client c(1s);
    pausingSink sink;
    request req;
    req.method = "GET";
    const std::string url = server.baseURL() + "/body";
    req.url = url;
    c.start(req, sink, [&](result got) {
      std::lock_guard lock(sink.mu);
      sink.res = std::move(got);
      sink.changed.notify_all();
    });
    std::unique_lock lock(sink.mu);
    ASSERT_TRUE(sink.changed.wait_for(lock, 20s, [&] { return sink.res.has_value(); }))
        << "a transfer paused for good never ended";
    ASSERT_TRUE(sink.res->fail) << "a transfer paused for good ended without a failure";
    EXPECT_EQ(failureKind::timeout, sink.res->fail->kind) << sink.res->fail->text;
    EXPECT_TRUE(sink.res->fail->readingBody);
    EXPECT_EQ(1, sink.pauses);
    EXPECT_GE(sink.body.size(), std::size_t{1} << 20);
    EXPECT_TRUE(text.starts_with(sink.body));
  }
}

// A sink learns the announced length of a body before its first piece: the
// length as sent (of a compressed body, less than it decodes to), and
// nothing for a body of unknown length.
TEST_F(HttpClientTest, AnnouncedLengthComesBeforeTheBody) {
  const std::string text(100000, 'a');
  const std::string packed = gzipped(text);
  struct lengthCase {
    const char* name;
    std::string response;
    std::vector<std::size_t> lengths;
  };
  const std::vector<lengthCase> cases = {
      {"Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" + text,
       {100000}},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + text + "\r\n0\r\n\r\n",
       {}},
      {"gzip with Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(packed.size()) + "\r\n\r\n" + packed,
       {packed.size()}},
  };
  for (const lengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer server(
        [&](const recordedRequest&) { return act(reply::action::respond, c.response); });
    client cl(5s);
    auto ex = get(cl, server.baseURL() + "/body");
    ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
    EXPECT_EQ(text, ex.sink.body);
    EXPECT_EQ(c.lengths, ex.sink.lengths);
    if (!c.lengths.empty()) {
      EXPECT_EQ(0, ex.sink.piecesBeforeLength);
    }
  }
}

/// A gzip stream that never ends: `count` blocks of `block`, each flushed
/// on its own. Blocks of 1 MiB of zeros come to about 1 KiB each.
std::string gzipBlocks(std::string_view block, std::size_t count) {
  gzipWriter w;
  std::string out = w.add(block, Z_FULL_FLUSH);
  const std::string next = w.add(block, Z_FULL_FLUSH);
  out.reserve(out.size() + next.size() * count);
  for (std::size_t i = 1; i < count; ++i) out += next;
  return out;
}

/// 1 MiB that compresses about 70 to 1: each 4 KiB holds a few bytes of
/// noise among zeros.
std::string sparseNoise() {
  std::string block(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (std::size_t at = 0; at < block.size(); at += 4096)
    for (std::size_t i = 0; i < 48; ++i) {
      x = x * 1664525u + 1013904223u;
      block[at + i] = static_cast<char>(x >> 24);
    }
  return block;
}

/// The head of a gzip answer whose body lasts until the connection closes.
const std::string kGzipHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n\r\n";

// A body may not decode past the client's limit, and a compressed one may
// not expand far beyond what real JSON does: either ends that exchange with
// a failure that says so. A head that announces too long a body fails before
// the body is read.
TEST_F(HttpClientTest, BodyLimits) {
  const std::string bomb = gzipBlocks(std::string(1 << 20, '\0'), 3200);
  const std::string noise = gzipBlocks(sparseNoise(), 40);
  ASSERT_LT(noise.size() * 20, std::size_t{40} << 20) << "noise compresses less than 20 to 1";
  ASSERT_GT(noise.size() * 100, std::size_t{40} << 20) << "noise compresses more than 100 to 1";
  const std::string plain(3 << 20, 'x');
  struct row {
    const char* name;
    std::string bytes;
    std::size_t maxBody;
    const char* text;  // the whole failure text; "%s" stands for the URL's failure prefix
    bool readingBody;
  };
  const row rows[] = {
      {"gzip bomb", kGzipHead + bomb, defaultMaxBodyBytes,
       "response body expands too much: more than 100 times its encoded size", true},
      {"compressed past the limit", kGzipHead + noise, 16 << 20,
       "response body too large: more than 16777216 bytes", true},
      {"plain past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n300000\r\n" + plain + "\r\n0\r\n\r\n",
       2 << 20, "response body too large: more than 2097152 bytes", true},
      {"announced past the limit", reply::http(200, "application/json", plain).bytes, 2 << 20,
       "%sresponse body too large: more than 2097152 bytes", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server(
        [&](const recordedRequest&) { return act(reply::action::respondThenHang, r.bytes); });
    settings s;
    s.limit = 20s;
    s.maxBodyBytes = r.maxBody;
    client c(s);
    std::string url = server.baseURL() + "/mcp";
    auto ex = post(c, url);
    ASSERT_TRUE(ex.res.fail);
    std::string want = r.text;
    if (auto at = want.find("%s"); at != std::string::npos)
      want.replace(at, 2, "Post \"" + url + "\": ");
    EXPECT_EQ(want, ex.res.fail->text);
    EXPECT_EQ(r.readingBody, ex.res.fail->readingBody);
    EXPECT_EQ(failureKind::other, ex.res.fail->kind);
    EXPECT_LE(ex.sink.body.size(), r.maxBody);
  }
}

// A large answer within the limits passes whole, compressed or not.
TEST_F(HttpClientTest, LargeAnswersPass) {
  std::string json = "[";
  json.reserve((std::size_t{100} << 20) + 64);
  char item[64];
  for (std::uint32_t i = 0; json.size() < (std::size_t{100} << 20); ++i) {
    int n = std::snprintf(item, sizeof item, "{\"id\":%u,\"value\":%u},", i, i * 2654435761u);
    json.append(item, static_cast<std::size_t>(n));
  }
  json.back() = ']';
  const std::string compressed = gzipped(json);
  ASSERT_GT(compressed.size() * 20, json.size()) << "compresses like real JSON";
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    scriptedServer server([&](const recordedRequest&) {
      return gzip ? reply::http(200, "application/json", compressed, "Content-Encoding: gzip\r\n")
                  : reply::http(200, "application/json", json);
    });
    client c(300s);  // slow builds (under a sanitizer) take long over 100 MB
    auto ex = get(c, server.baseURL() + "/big");
    ASSERT_FALSE(ex.res.fail) << ex.res.fail->text;
    EXPECT_EQ(json.size(), ex.sink.body.size());
    EXPECT_TRUE(json == ex.sink.body);
  }
}

// While one answer decodes as much as the limits allow, another exchange on
// the same client is served: it completes before the first one ends.
TEST_F(HttpClientTest, DecodingAnswerDoesNotHoldUpOthers) {
  // About 270 MB from 4 MB: past the default limit, but never more than 100
  // times the bytes read.
  const std::string stream = kGzipHead + gzipBlocks(sparseNoise(), 270);
  scriptedServer bombServer(
      [&](const recordedRequest&) { return act(reply::action::respondThenHang, stream); });
  scriptedServer quick(
      [](const recordedRequest&) { return reply::http(200, "text/plain", "quick"); });

  struct countingSink : responseSink {
    bodyAction onHead(int, std::string_view) override { return bodyAction::read; }
    bodyStep onBody(std::string_view piece) override {
      if (bytes.fetch_add(piece.size()) == 0) {
        std::lock_guard lock(mu);
        cv.notify_all();
      }
      return bodyStep::more;
    }
    std::atomic<std::size_t> bytes{0};
    std::mutex mu;
    std::condition_variable cv;
  } bombSink;
  std::atomic<bool> bombEnded{false};
  std::optional<result> bombResult;
  std::binary_semaphore bombDone{0};

  client c(30s);
  std::string bombURL = bombServer.baseURL() + "/bomb";
  request req;
  req.method = "GET";
  req.url = bombURL;
  c.start(req, bombSink, [&](result r) {
    bombResult = std::move(r);
    bombEnded = true;
    bombDone.release();
  });
  {
    std::unique_lock lock(bombSink.mu);
    ASSERT_TRUE(bombSink.cv.wait_for(lock, 10s, [&] { return bombSink.bytes > 0; }));
  }
  auto second = get(c, quick.baseURL() + "/q");
  const bool bombEndedFirst = bombEnded;
  ASSERT_FALSE(second.res.fail) << second.res.fail->text;
  EXPECT_EQ("quick", second.sink.body);
  EXPECT_FALSE(bombEndedFirst) << "the second exchange waited for the first";
  bombDone.acquire();
  ASSERT_TRUE(bombResult->fail);
  EXPECT_EQ("response body too large: more than 268435456 bytes", bombResult->fail->text);
}

// One fetch by a client like the configuration's (bodies up to 16 MiB,
// `limit` 2 s) of an answer that `server` makes, with how long it took and
// how far the process's peak memory rose meanwhile (absent where unknown).
struct boundedFetch {
  std::optional<failure> fail;
  response res;
  std::chrono::steady_clock::duration took{};
  std::optional<std::size_t> peakRise;
};

boundedFetch fetchLikeConfiguration(const scriptedServer& server,
                                    std::chrono::milliseconds limit = 2s) {
  settings s;
  s.limit = limit;
  s.maxBodyBytes = 16 << 20;
  client c(s);
  request req;
  req.method = "GET";
  std::string url = server.baseURL() + "/mcp/desktop/config.json";
  req.url = url;
  boundedFetch out;
  const bool measured = httptest::resetPeakMemory();
  const std::optional<std::size_t> before = httptest::peakMemory();
  const auto started = std::chrono::steady_clock::now();
  out.fail = c.fetch(req, out.res);
  out.took = std::chrono::steady_clock::now() - started;
  const std::optional<std::size_t> after = httptest::peakMemory();
  if (measured && before && after) out.peakRise = *after - *before;
  return out;
}

// The configuration client's bounds hold whatever the body does: its 2 s
// limit, and memory of the order that an honest answer of its largest size
// takes.
TEST_F(HttpClientTest, ConfigurationFetchStaysBounded) {
  const std::string largest(16 << 20, ' ');
  scriptedServer honestServer(
      [&](const recordedRequest&) { return reply::http(200, "application/json", largest); });
  // However slow the build, the honest answer is read whole.
  const boundedFetch honest = fetchLikeConfiguration(honestServer, 60s);
  ASSERT_FALSE(honest.fail) << honest.fail->text;
  ASSERT_EQ(largest.size(), honest.res.body.size());

  struct row {
    const char* name;
    std::string body;
    const char* text;
  };
  const row rows[] = {
      {"gzip bomb", gzipBlocks(std::string(1 << 20, '\0'), 3200),
       "response body expands too much: more than 100 times its encoded size"},
      {"endless compressed body", gzipBlocks(sparseNoise(), 400),
       "response body too large: more than 16777216 bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer server([&](const recordedRequest&) {
      return act(reply::action::respondThenHang, kGzipHead + r.body);
    });
    const boundedFetch got = fetchLikeConfiguration(server);
    ASSERT_TRUE(got.fail);
    // A limit ends it; on a slow build (under a sanitizer, say) the time
    // limit may come first.
    EXPECT_TRUE(got.fail->text == r.text || got.fail->kind == failureKind::timeout)
        << got.fail->text;
    EXPECT_EQ("", got.res.body);
    EXPECT_LT(got.took, 3500ms) << "well past the 2 s limit";
    if (got.peakRise && honest.peakRise) {
      // Of the order of the honest answer: twice what it took leaves room
      // for the heap's own ways and the few MiB libcurl may keep decoded
      // for a paused transfer. An unbounded body takes hundreds of MiB in
      // the same 2 s.
      EXPECT_LT(*got.peakRise, 2 * *honest.peakRise + (std::size_t{8} << 20));
    }
  }
}

}  // namespace
}  // namespace quzel::http
