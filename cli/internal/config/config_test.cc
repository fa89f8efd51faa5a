#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testutil/scripted_server.h"

namespace quzel::config {
namespace {

using namespace std::chrono_literals;
using testutil::reply;
using testutil::scriptedServer;

constexpr std::string_view configPath = "/mcp/desktop/config.json";

struct parseCase {
  std::string_view document;
  std::optional<std::string_view> tools;  // absent: rejected
  std::string_view instructions;
};

TEST(ParseConfig, ValidityTable) {
  const parseCase cases[] = {
      {R"({"tools": [], "instructions": ""})", "[]", ""},
      {R"({"tools": [1, "x"], "instructions": "hi"})", R"([1, "x"])", "hi"},
      // The array keeps its inner white space and line breaks, bracket to
      // bracket; the white space around the document and the value goes.
      {" \r\n{\"tools\" :\n [ {\"a\" : 1},\n  2 ] \r\n, \"instructions\":\"x\"} \n",
       "[ {\"a\" : 1},\n  2 ]", "x"},
      {R"({"Tools":[1],"INSTRUCTIONS":"a","other":{"x":[]}})", "[1]", "a"},
      // U+017F (long s) folds to "s".
      {"{\"tool\xC5\xBF\":[],\"instructions\":\"a\"}", "[]", "a"},
      {R"({"tools":[1],"TOOLS":[2],"instructions":"a"})", "[2]", "a"},
      {R"({"tools":null,"Tools":[3],"instructions":"a"})", "[3]", "a"},
      {R"({"tools":[],"instructions":null,"Instructions":"b"})", "[]", "b"},
      {R"({"tools":[],"instructions":"a\u003cb\n\ud83d\ude00"})", "[]", "a<b\n\xF0\x9F\x98\x80"},
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"not json", std::nullopt, ""},
      {R"({"tools":[],"instructions":""} x)", std::nullopt, ""},
      {R"({"tools":[],"instructions":""}{})", std::nullopt, ""},
      {R"({"tools":[],"instructions":"",})", std::nullopt, ""},
      {"[]", std::nullopt, ""},
      {R"("{\"tools\":[],\"instructions\":\"\"}")", std::nullopt, ""},
      {"1", std::nullopt, ""},
      {"true", std::nullopt, ""},
      {"false", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {R"({"instructions":""})", std::nullopt, ""},
      {R"({"tools":null,"instructions":""})", std::nullopt, ""},
      {R"({"tools":{},"instructions":""})", std::nullopt, ""},
      {R"({"tools":"[]","instructions":""})", std::nullopt, ""},
      {R"({"tools":1,"instructions":""})", std::nullopt, ""},
      {R"({"tools":true,"instructions":""})", std::nullopt, ""},
      {R"({"tools":[1],"Tools":null,"instructions":"a"})", std::nullopt, ""},
      {R"({"tools":[]})", std::nullopt, ""},
      {R"({"tools":[],"instructions":null})", std::nullopt, ""},
      {R"({"tools":[],"instructions":"a","INSTRUCTIONS":null})", std::nullopt, ""},
      {R"({"tools":[],"instructions":5})", std::nullopt, ""},
      {R"({"tools":[],"instructions":[]})", std::nullopt, ""},
      {R"({"tools":[],"instructions":{}})", std::nullopt, ""},
      {R"({"tools":[],"instructions":true})", std::nullopt, ""},
      // A member of the wrong type fails the document even when a later
      // occurrence is a string.
      {R"({"tools":[],"instructions":5,"instructions":"x"})", std::nullopt, ""},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(std::string(c.document));
    std::optional<mcpConfig> got = parseConfig(c.document);
    ASSERT_EQ(c.tools.has_value(), got.has_value());
    if (!got) continue;
    EXPECT_EQ(*c.tools, got->tools);
    EXPECT_EQ(c.instructions, got->instructions);
  }
}

TEST(IsQuzelDevOrigin, HostTable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost:5173", true},
      {"HTTPS://LOCALHOST", true},
      {"http://LocalHost:3000/path?q=1#frag", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:", true},
      {"http://user:secret@localhost:3000", true},
      {"//localhost:3000", true},
      // U+017F (long s) folds to "s" under simple case folding.
      {"http://localho\xC5\xBFt", true},
      {"http://[::1]:3000", false},
      {"http://[::1]", false},
      {"http://127.0.0.2", false},
      {"http://localhost.:3000", false},
      {"localhost:3000", false},
      {"localhost", false},
      {"https://quzel.app", false},
      {"http://localhost.quzel.app", false},
      {"http://127.0.0.1.nip.io", false},
      // U+212A (Kelvin sign) is no letter of "localhost".
      {"http://\xE2\x84\xAAocalhost", false},
      {"", false},
      // These do not parse.
      {"http://localhost:abc", false},
      {"http://local host", false},
      {"http://localhost/%zz", false},
      {"http://localhost/#%zz", false},
      {"http://localhost\n", false},
      {":localhost", false},
      {"http://%6Cocalhost", false},
      {"http://[::1", false},
      {"http://us\"er@localhost", false},
  };
  for (const auto& [origin, dev] : cases) {
    SCOPED_TRACE(std::string(origin));
    EXPECT_EQ(dev, isQuzelDevOrigin(origin));
  }
}

TEST(EmptyMCPConfig, InstructionsFollowTheOrigin) {
  mcpConfig dev = emptyMCPConfig("http://localhost:5173");
  EXPECT_EQ("[]", dev.tools);
  EXPECT_EQ(devFallbackInstructions, dev.instructions);
  mcpConfig prod = emptyMCPConfig("https://quzel.app");
  EXPECT_EQ("[]", prod.tools);
  EXPECT_EQ(fallbackInstructions, prod.instructions);
  EXPECT_EQ(191u, fallbackInstructions.size());
  EXPECT_EQ(223u, devFallbackInstructions.size());
}

TEST(WithQueryParameter, Table) {
  struct row {
    std::string_view url, name, value;
    std::optional<std::string_view> want;
  };
  const row rows[] = {
      {"http://127.0.0.1:29979/mcp/desktop/config.json", "io.modelcontextprotocol/clientInfo",
       R"({"name":"demo agent","version":"1.2"})",
       "http://127.0.0.1:29979/mcp/desktop/config.json?io.modelcontextprotocol%2FclientInfo="
       "%7B%22name%22%3A%22demo+agent%22%2C%22version%22%3A%221.2%22%7D"},
      // Existing parameters stay, sorted by name; the one set replaces its
      // old values; the fragment is kept.
      {"http://h/p?z=1&a=b+c&k=old&k=older#frag", "k", "v", "http://h/p?a=b+c&k=v&z=1#frag"},
      // Repeated names keep their values in order.
      {"http://h/p?b=2&a=1&b=1", "k", "v", "http://h/p?a=1&b=2&b=1&k=v"},
      // Pairs with a malformed escape or a ";" are dropped, as are empty
      // pairs; a name without "=" gets an empty value.
      {"http://h/p?a=%zz&b;c=1&&d=%41&x", "k", "v", "http://h/p?d=A&k=v&x="},
      {"http://h/p?", "k", "v", "http://h/p?k=v"},
      {"http://h", "k", "v", "http://h?k=v"},
      {"http://h/p", "k", "~-_.*'()!\xC3\xA9/ +%\x01\xFF",
       "http://h/p?k=~-_.%2A%27%28%29%21%C3%A9%2F+%2B%25%01%FF"},
      {"http://h:port/p", "k", "v", std::nullopt},
      {"http://h/%zz", "k", "v", std::nullopt},
      {"http://h/p\x7f", "k", "v", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.url));
    std::optional<std::string> got = withQueryParameter(r.url, r.name, r.value);
    ASSERT_EQ(r.want.has_value(), got.has_value());
    if (got) {
      EXPECT_EQ(*r.want, *got);
    }
  }
}

std::string document(std::string_view instructions) {
  return R"({"tools":[{"name":"t"}],"instructions":")" + std::string(instructions) + "\"}";
}

reply okDocument(std::string_view instructions) {
  return reply::http(200, "application/json", document(instructions));
}

// A clock that moves only when told to; safe to read from any thread.
class fakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(ticks_.load()));
  }
  void advance(std::chrono::steady_clock::duration d) { ticks_ += d.count(); }
  configCache::clock fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_{std::chrono::hours(1).count() * 1000000000LL};
};

class ConfigSources : public ::testing::Test {
 protected:
  void SetUp() override { http::globalInit(); }

  sources from(const scriptedServer& desktop, const scriptedServer& origin,
               std::optional<std::string> identity = std::nullopt) {
    return from(desktop.baseURL(), origin.baseURL(), std::move(identity));
  }
  sources from(const std::string& desktopBase, const std::string& originBase,
               std::optional<std::string> identity = std::nullopt) {
    sources s;
    s.desktopConfigURL = desktopBase + std::string(configPath);
    s.remoteConfigURL = originBase + std::string(configPath);
    s.origin = "https://quzel.app";
    s.clientInfoJSON = [identity] { return identity; };
    s.client = &client_;
    return s;
  }

  http::client client_{http::settings{2s, 2s, configMaxBodyBytes}};
};

TEST_F(ConfigSources, DesktopAnswersAndTheOriginIsNotAsked) {
  scriptedServer desktop([](const auto&) {
    return reply::http(200, "application/json", R"({"tools": [], "instructions": ""})");
  });
  scriptedServer origin([](const auto&) { return okDocument("origin"); });

  mcpConfig got = resolveUncached(from(desktop, origin));
  EXPECT_EQ("[]", got.tools);
  EXPECT_EQ("", got.instructions);
  EXPECT_EQ(0u, origin.requestCount());
  ASSERT_EQ(1u, desktop.requestCount());
  testutil::recordedRequest req = desktop.requests()[0];
  EXPECT_EQ("GET", req.method);
  EXPECT_EQ(configPath, req.target);
  EXPECT_EQ("CLI", req.header("X-Quzel-From"));
  EXPECT_FALSE(req.hasHeader("Mcp-Session-Id"));
  EXPECT_FALSE(req.hasHeader("Mcp-Protocol-Version"));
  EXPECT_TRUE(req.body.empty());
}

TEST_F(ConfigSources, DesktopAnswerDecidesWhetherTheOriginIsAsked) {
  struct row {
    std::string_view name;
    reply desktopReply;
    std::string_view want;  // the instructions of the result
    std::string_view why;   // why the desktop's document was passed over
  };
  const row rows[] = {
      {"404", reply::http(404, "application/json", document("desktop")), "origin", "status:404"},
      {"500", reply::http(500, "text/plain", "boom"), "origin", "status:500"},
      {"204", reply::http(204, "", ""), "origin", "invalid"},
      {"not json", reply::http(200, "application/json", "<html>"), "origin", "invalid"},
      {"tools null", reply::http(200, "application/json", R"({"tools":null,"instructions":"d"})"),
       "origin", "invalid"},
      {"no instructions", reply::http(200, "application/json", R"({"tools":[]})"), "origin",
       "invalid"},
      {"closed unanswered", reply{reply::action::close, "", 0ms}, "origin", "failed"},
      {"body cut short",
       reply{reply::action::respondAndClose,
             "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"tools\":[]", 0ms},
       "origin", "failed"},
      {"too slow", reply{reply::action::hang, "", 0ms}, "origin", "timeout"},
      {"content type not examined", reply::http(200, "text/html", document("desktop")), "desktop",
       ""},
      {"valid but past the size limit",
       reply::http(200, "application/json",
                   document("desktop") + std::string(configMaxBodyBytes, ' ')),
       "origin", "failed"},
      {"201", reply::http(201, "application/json", document("desktop")), "desktop", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    scriptedServer desktop([&](const auto&) { return r.desktopReply; });
    scriptedServer origin([](const auto&) { return okDocument("origin"); });
    resolutionReport report;
    mcpConfig got = resolveUncached(from(desktop, origin), &report);
    EXPECT_EQ(r.want, got.instructions);
    EXPECT_EQ(r.want == "origin" ? 1u : 0u, origin.requestCount());
    // What the diagnostics log is told: the source taken, and why the
    // desktop's was not.
    EXPECT_EQ(r.want, report.source);
    EXPECT_EQ(r.why, report.desktop);
    EXPECT_EQ("", report.origin);
  }
}

TEST_F(ConfigSources, RedirectIsFollowed) {
  scriptedServer desktop([](const testutil::recordedRequest& req) {
    if (req.target == "/moved") return okDocument("moved");
    return reply::http(302, "", "", "Location: /moved\r\n");
  });
  scriptedServer origin([](const auto&) { return okDocument("origin"); });
  EXPECT_EQ("moved", resolveUncached(from(desktop, origin)).instructions);
  EXPECT_EQ(0u, origin.requestCount());
}

TEST_F(ConfigSources, IdentityGoesToTheDesktopOnly) {
  scriptedServer desktop([](const auto&) { return reply::http(404, "", ""); });
  scriptedServer origin([](const auto&) { return okDocument("origin"); });

  mcpConfig got =
      resolveUncached(from(desktop, origin, R"({"name":"demo agent","version":"1.2"})"));
  EXPECT_EQ("origin", got.instructions);
  ASSERT_EQ(1u, desktop.requestCount());
  ASSERT_EQ(1u, origin.requestCount());
  testutil::recordedRequest d = desktop.requests()[0];
  EXPECT_EQ(std::string(configPath) +
                "?io.modelcontextprotocol%2FclientInfo=%7B%22name%22%3A%22demo+agent%22%2C%22"
                "version%22%3A%221.2%22%7D",
            d.target);
  EXPECT_EQ("CLI", d.header("X-Quzel-From"));
  testutil::recordedRequest o = origin.requests()[0];
  EXPECT_EQ("GET", o.method);
  EXPECT_EQ(configPath, o.target);
  EXPECT_EQ("CLI", o.header("X-Quzel-From"));
}

TEST_F(ConfigSources, FallbackWhenNeitherSourceDelivers) {
  scriptedServer desktop([](const auto&) { return reply::http(500, "", ""); });
  scriptedServer origin([](const auto&) { return reply::http(404, "", ""); });

  sources s = from(desktop, origin);
  resolutionReport report;
  mcpConfig got = resolveUncached(s, &report);
  EXPECT_EQ("fallback", report.source);
  EXPECT_EQ("status:500", report.desktop);
  EXPECT_EQ("status:404", report.origin);
  EXPECT_EQ("[]", got.tools);
  EXPECT_EQ(fallbackInstructions, got.instructions);
  EXPECT_EQ(1u, desktop.requestCount());
  EXPECT_EQ(1u, origin.requestCount());

  s.origin = "http://localhost:5173";
  EXPECT_EQ(devFallbackInstructions, resolveUncached(s).instructions);
}

TEST_F(ConfigSources, UnreachableOrUnparsableDesktopFallsThroughToTheOrigin) {
  scriptedServer origin([](const auto&) { return okDocument("origin"); });
  const std::pair<std::string, std::string_view> bases[] = {
      {testutil::nothingListens(), "refused"},
      {"http://[::1", "bad-url"},
      {"http://127.0.0.1:notaport", "bad-url"},
  };
  for (const auto& [base, why] : bases) {
    SCOPED_TRACE(base);
    resolutionReport report;
    EXPECT_EQ("origin", resolveUncached(from(base, origin.baseURL()), &report).instructions);
    EXPECT_EQ("origin", report.source);
    EXPECT_EQ(why, report.desktop);
  }
  EXPECT_EQ(3u, origin.requestCount());
}

TEST_F(ConfigSources, CacheServesFreshResultWithoutRequests) {
  std::atomic<int> served{0};
  scriptedServer desktop([&](const auto&) {
    std::string version = "v";
    version += std::to_string(++served);
    return okDocument(version);
  });
  scriptedServer origin([](const auto&) { return okDocument("origin"); });
  fakeClock clock;
  configCache cache(clock.fn());
  sources s = from(desktop, origin);

  resolvedConfig first = cache.resolveConfig(s);
  EXPECT_EQ("v1", first.instructions());
  EXPECT_EQ("desktop", first.report().source);
  clock.advance(1s);
  resolvedConfig again = cache.resolveConfig(s);
  EXPECT_EQ("v1", again.instructions());
  EXPECT_EQ(R"([{"name":"t"}])", again.tools());
  EXPECT_EQ("cache", again.report().source);
  EXPECT_EQ(1u, desktop.requestCount());
  clock.advance(4s);  // exactly 5 s after the resolution ended: stale
  resolvedConfig fresh = cache.resolveConfig(s);
  EXPECT_EQ("v2", fresh.instructions());
  EXPECT_EQ("desktop", fresh.report().source);
  EXPECT_EQ(2u, desktop.requestCount());
  EXPECT_EQ(0u, origin.requestCount());
}

TEST_F(ConfigSources, CacheKeepsTheFallbackToo) {
  scriptedServer desktop([](const auto&) { return reply::http(404, "", ""); });
  scriptedServer origin([](const auto&) { return reply::http(404, "", ""); });
  fakeClock clock;
  configCache cache(clock.fn());
  sources s = from(desktop, origin);

  EXPECT_EQ(fallbackInstructions, cache.resolveConfig(s).instructions());
  clock.advance(4999ms);
  EXPECT_EQ(fallbackInstructions, cache.resolveConfig(s).instructions());
  EXPECT_EQ(1u, desktop.requestCount());
  EXPECT_EQ(1u, origin.requestCount());
  clock.advance(1ms);
  cache.resolveConfig(s);
  EXPECT_EQ(2u, desktop.requestCount());
  EXPECT_EQ(2u, origin.requestCount());
}

TEST_F(ConfigSources, FreshnessCountsFromTheEndOfTheResolution) {
  fakeClock clock;
  // The resolution itself takes 3 s by the clock.
  scriptedServer desktop([&](const auto&) {
    clock.advance(3s);
    return okDocument("desktop");
  });
  scriptedServer origin([](const auto&) { return okDocument("origin"); });
  configCache cache(clock.fn());
  sources s = from(desktop, origin);

  cache.resolveConfig(s);
  clock.advance(4900ms);  // 7.9 s after the start, 4.9 s after the end
  cache.resolveConfig(s);
  EXPECT_EQ(1u, desktop.requestCount());
  clock.advance(100ms);
  cache.resolveConfig(s);
  EXPECT_EQ(2u, desktop.requestCount());
}

TEST_F(ConfigSources, ConcurrentCallersShareOneResolution) {
  scriptedServer desktop([](const auto&) {
    reply r = okDocument("shared");
    r.delay = 500ms;
    return r;
  });
  scriptedServer origin([](const auto&) { return okDocument("origin"); });
  configCache cache;
  sources s = from(desktop, origin);

  std::vector<std::string> got(4);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { got[0] = cache.resolveConfig(s).instructions(); });
  // The others arrive while the first one's request is still unanswered.
  ASSERT_TRUE(desktop.waitForRequests(1, 2s));
  for (std::size_t i = 1; i < got.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = cache.resolveConfig(s).instructions(); });
  }
  for (std::thread& t : callers) t.join();
  for (const std::string& g : got) EXPECT_EQ("shared", g);
  EXPECT_EQ(1u, desktop.requestCount());
  EXPECT_EQ(0u, origin.requestCount());
}

// Callers with a limit share one resolution on the cache's own thread, at
// most one at a time however many wait: those whose limit passes first get
// nothing and leave it running, one that waits long enough gets its result,
// and the result then stays in the cache.
TEST_F(ConfigSources, CallersWithALimitShareOneResolution) {
  // The desktop answers when the test lets it.
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  scriptedServer desktop([&](const auto&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return answer; });
    return okDocument("shared");
  });
  scriptedServer origin([](const auto&) { return okDocument("origin"); });
  configCache cache;
  http::client patientClient{http::settings{30s, 2s, configMaxBodyBytes}};
  sources s = from(desktop, origin);
  s.client = &patientClient;

  constexpr std::size_t hurried = 100;
  std::atomic<std::size_t> without{0};
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < hurried; ++i) {
    callers.emplace_back([&] {
      if (!cache.resolveConfigWithin(s, 50ms)) ++without;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(hurried, without.load());
  ASSERT_TRUE(desktop.waitForRequests(1, 10s));
  std::optional<std::string> patient;
  std::thread waiting([&] {
    if (auto c = cache.resolveConfigWithin(s, 20s)) patient = c->instructions();
  });
  {
    std::lock_guard lock(mu);
    answer = true;
    cv.notify_all();
  }
  waiting.join();
  EXPECT_EQ("shared", patient.value_or("<none>"));
  EXPECT_EQ(1u, desktop.requestCount());
  // Fresh now: no wait and no request.
  std::optional<resolvedConfig> cached = cache.resolveConfigWithin(s, 0ms);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ("shared", cached->instructions());
  EXPECT_EQ(1u, desktop.requestCount());
  EXPECT_EQ(0u, origin.requestCount());
}

}  // namespace
}  // namespace quzel::config
