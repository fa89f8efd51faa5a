#include "relay/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "testutil/descriptors.h"
#include "testutil/relay_session.h"

namespace quzel::relay {
namespace {

using testutil::scopedEnv;

// A context whose output goes to a pipe that the test reads.
struct pipeContext {
  testutil::outputPipe out;
  std::unique_ptr<relayContext> ctx;

  explicit pipeContext(std::string desktopBase = "http://127.0.0.1:29979",
                       std::string origin = "https://example.test") {
    relaySettings s;
    s.sessionID = newUUIDv4();
    s.quzelOrigin = std::move(origin);
    s.desktopBase = std::move(desktopBase);
    s.outFd = out.writeEnd();
    ctx = std::make_unique<relayContext>(std::move(s));
  }
  // Everything written so far; the pipe is closed for writing after.
  std::string output() {
    EXPECT_TRUE(ctx->output().waitUntilWritten(std::chrono::seconds(10)));
    out.closeWriteEnd();
    return out.readToEnd(std::chrono::seconds(10));
  }
};

TEST(DesktopBaseURL, Table) {
  struct row {
    const char* env;
    std::string base;
  };
  const row rows[] = {
      {nullptr, "http://127.0.0.1:29979"},
      {"", "http://127.0.0.1:29979"},
      {"http://127.0.0.1:29979/", "http://127.0.0.1:29979"},
      {"http://h:1//", "http://h:1/"},
      {"/", ""},
      {" http://x ", " http://x "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.env ? r.env : "<unset>");
    scopedEnv env("QUZEL_DESKTOP_URL", r.env);
    EXPECT_EQ(r.base, desktopBaseURL());
  }
}

TEST(ClientOrigin, EnvironmentOrDefault) {
  {
    scopedEnv env("QUZEL_ORIGIN", "http://localhost:5173/");
    EXPECT_EQ("http://localhost:5173/", clientOrigin());
  }
  {
    scopedEnv env("QUZEL_ORIGIN", "");
    EXPECT_EQ(QUZEL_DEFAULT_ORIGIN, clientOrigin());
    EXPECT_EQ(0u, std::string_view(QUZEL_DEFAULT_ORIGIN).find("https://"));
  }
}

TEST(RelayContext, URLsArePlainConcatenations) {
  pipeContext p("http://h:1/", "https://o.test/");
  EXPECT_EQ("http://h:1//mcp", p.ctx->mcpURL());
  EXPECT_EQ("http://h:1//mcp/desktop/config.json", p.ctx->desktopMCPConfigURL());
  EXPECT_EQ("https://o.test//mcp/desktop/config.json", p.ctx->remoteConfigURL());
  pipeContext q("");
  EXPECT_EQ("/mcp", q.ctx->mcpURL());
}

TEST(NewUUIDv4, Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newUUIDv4();
    ASSERT_EQ(36u, id.size());
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ('-', id[k]);
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[k])) ||
                    (id[k] >= 'a' && id[k] <= 'f'))
            << id;
      }
    }
    EXPECT_EQ('4', id[14]);
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    seen.insert(id);
  }
  EXPECT_EQ(100u, seen.size());
}

TEST(RelayContext, ProtocolVersion) {
  pipeContext p;
  EXPECT_EQ("2025-03-26", p.ctx->negotiatedProtocolVersion());
  p.ctx->setProtocolVersion("2025-06-18");
  EXPECT_EQ("2025-06-18", p.ctx->negotiatedProtocolVersion());
  p.ctx->setProtocolVersion("");
  EXPECT_EQ("2025-03-26", p.ctx->negotiatedProtocolVersion());
}

TEST(RelayContext, ClientInfo) {
  pipeContext p;
  auto [none, known] = p.ctx->currentClientInfo();
  EXPECT_FALSE(known);
  EXPECT_EQ("", none.Name + none.Title + none.Version);

  p.ctx->setClientInfo(" agent ", "\tTitle\u3000", " 1.0\n");
  auto [info, stored] = p.ctx->currentClientInfo();
  EXPECT_TRUE(stored);
  EXPECT_EQ("agent", info.Name);
  EXPECT_EQ("Title", info.Title);
  EXPECT_EQ("1.0", info.Version);

  // A blank name changes nothing, whatever comes with it.
  p.ctx->setClientInfo(" \u00a0 ", "other", "2");
  EXPECT_EQ("Title", p.ctx->currentClientInfo().first.Title);

  // Another name replaces all three, an empty title included.
  p.ctx->setClientInfo("next", "", "2");
  auto [next, _] = p.ctx->currentClientInfo();
  EXPECT_EQ("next", next.Name);
  EXPECT_EQ("", next.Title);
  EXPECT_EQ("2", next.Version);
}

// Every line goes out as one output line: a line feed added, and line
// breaks inside taken out (with the white space outside strings when the
// line is JSON).
TEST(RelayContext, WriteLineWritesOneLine) {
  pipeContext p;
  p.ctx->writeLine("{}");
  p.ctx->writeLine("{\r\n  \"a\" : \"b\\n c\"\n}\n");
  p.ctx->writeLine("x\ny\r");
  p.ctx->writeLine("");
  p.ctx->output().writeLine("raw\n");
  EXPECT_EQ("{}\n{\"a\":\"b\\n c\"}\nxy\n\nraw\n\n", p.output());
}

TEST(RelayContext, WriteEncodesResponse) {
  pipeContext p;
  p.ctx->write(toErrorResponse(std::nullopt, parseErrorCode, "Parse error"));
  EXPECT_EQ(
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n",
      p.output());
}

// Checks that `out` holds `count` lines, each of one letter repeated: line
// `t` of letter 'a' + t is 100000 + t bytes long.
void expectWholeLines(const std::string& out, std::size_t count) {
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    ASSERT_NE(std::string::npos, nl);
    std::string_view line(out.data() + start, nl - start);
    ASSERT_FALSE(line.empty());
    int t = line[0] - 'a';
    ASSERT_EQ(static_cast<std::size_t>(100000 + t), line.size());
    EXPECT_EQ(std::string_view::npos, line.find_first_not_of(line[0]));
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(count, lines);
}

// Lines handed over whose buffers have no room left for the line feed, from
// many threads while the reader has not started: each still goes out whole,
// with its line feed, also when more lines queue up behind it.
TEST(RelayContext, OwnedLinesWithFullBuffersStayWhole) {
  pipeContext p;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string line(100000 + t, static_cast<char>('a' + t));
        line.shrink_to_fit();
        if (i % 2 == 0) {
          p.ctx->writeLine(std::move(line));
        } else {
          p.ctx->output().writeLine(line);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  std::string out;
  std::thread reader([&] { out = p.out.readToEnd(std::chrono::seconds(60)); });
  const bool written = p.ctx->output().waitUntilWritten(std::chrono::seconds(10));
  p.out.closeWriteEnd();
  reader.join();
  ASSERT_TRUE(written);
  expectWholeLines(out, 20);
}

// Lines written at the same time from many threads never interleave.
TEST(RelayContext, ConcurrentLinesStayWhole) {
  pipeContext p;
  std::string out;
  std::thread reader([&] { out = p.out.readToEnd(std::chrono::seconds(60)); });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      std::string line(100000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 10; ++i) p.ctx->writeLine(line);
    });
  }
  for (auto& w : writers) w.join();
  // Lines the pipe could not take at once are still being written.
  const bool written = p.ctx->output().waitUntilWritten(std::chrono::seconds(10));
  p.out.closeWriteEnd();
  reader.join();
  ASSERT_TRUE(written);
  expectWholeLines(out, 80);
}

// The output tells a waiter once when the lines queued beyond the bound
// have been taken by the writer: not while the reader does not read, once
// when it reads again. Nothing is lost meanwhile.
TEST(RelayContext, OutputTellsWhenThereIsRoomAgain) {
  constexpr std::size_t bound = 1 << 20;
  pipeContext p;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto ready = [&] {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  };
  const std::string line(100000, 'a');
  // The pipe is not read: the writer blocks on its first batch, and lines
  // queue behind it until the bound is passed.
  int lines = 0;
  bool waiting = false;
  while (lines < 100 && !waiting) {
    p.ctx->writeLine(line);
    ++lines;
    // The writer has taken the first line (and is blocked in writing it)
    // before more queue up; a waiter told that the queue is empty now is
    // not this test's.
    while (lines == 1 && !p.ctx->output().whenRoom(1, [] {})) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiting = !p.ctx->output().whenRoom(bound, ready);
  }
  ASSERT_TRUE(waiting) << "the bound was never passed";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(0, calls) << "room was reported while nothing was read";
  }
  std::string out;
  std::thread reader([&] { out = p.out.readToEnd(std::chrono::seconds(60)); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; }));
  }
  const bool written = p.ctx->output().waitUntilWritten(std::chrono::seconds(10));
  EXPECT_TRUE(p.ctx->output().whenRoom(bound, ready));
  p.out.closeWriteEnd();
  reader.join();
  ASSERT_TRUE(written);
  EXPECT_EQ(1, calls);
  expectWholeLines(out, static_cast<std::size_t>(lines));
}

}  // namespace
}  // namespace quzel::relay
