// Many calls at once, and very large ones, end to end through the built
// binary: thousands of calls in flight against a desktop that holds them,
// more calls than descriptors, handshakes and batches beside single calls,
// and 100 MB lines both ways. The rows where much happens at once form the
// suite LoadConcurrent, which also runs under ThreadSanitizer.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testutil/child_process.h"
#include "testutil/holding_desktop.h"
#include "testutil/relay_session.h"
#include "testutil/scripted_server.h"

namespace quzel {
namespace {

using namespace std::chrono_literals;
using namespace testutil;  // the relay session helpers

constexpr auto lineLimit = 20s;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer makes every exchange many times slower.
constexpr std::size_t kLinesInFlight = 1000;
#else
constexpr std::size_t kLinesInFlight = 10000;
#endif

// Ten thousand calls in flight at once against a desktop that holds them all:
// every one is answered with its own result. Each call in flight holds one
// connection, so the open-file limit bounds how many can wait at once; the
// relay raises its soft limit to the hard one, and so does this test for
// the desktop's side.
TEST(LoadConcurrent, TenThousandLinesInFlight) {
  rlimit files{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
  std::size_t lines =
      std::min<std::size_t>(kLinesInFlight, files.rlim_max > 1024 ? files.rlim_max - 512 : 512);
  // Under Wine every exchange in flight holds a thread of Wine's, about
  // 1 MiB resident each (real Windows holds none): ten thousand would take
  // 10 GB, so a Windows build under Wine is tested with 500.
  if (testCommandSet()) lines = 500;
  RecordProperty("lines_in_flight", static_cast<int>(lines));

  holdingDesktop desktop(lines, 90s);
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  std::string input;
  for (std::size_t id = 1; id <= lines; ++id) input += call(static_cast<int>(id)) + "\n";
  writeInPieces(relay, input);

  std::vector<std::string> got = readLines(relay, lines, 180s);
  EXPECT_EQ(lines, got.size());
  EXPECT_EQ(lines, desktop.mostHeld()) << "not every call was in flight at once";
  std::vector<bool> seen(lines + 1, false);
  std::size_t wrong = 0;
  for (const std::string& line : got) {
    const int id = idIn(line);
    if (id < 1 || static_cast<std::size_t>(id) > lines || seen[id] || line != result(id)) {
      if (++wrong <= 3) ADD_FAILURE() << line;
      continue;
    }
    seen[id] = true;
  }
  EXPECT_EQ(0u, wrong);
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(60s).value_or(-1));
}

// A call waiting for the desktop holds no thread: with 500 calls in flight
// the relay still runs on a handful of threads, so memory grows by a
// connection per call and not by a thread stack.
TEST(LoadConcurrent, CallsInFlightHoldNoThread) {
  constexpr std::size_t lines = 500;
  std::atomic<int> pid{0};
  std::atomic<int> threadsWhileHeld{-1};
  holdingDesktop desktop(lines, 60s, [&] { threadsWhileHeld = threadsOf(pid); });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  pid = relay.pid();
  std::string input;
  for (std::size_t id = 1; id <= lines; ++id) input += call(static_cast<int>(id)) + "\n";
  relay.write(input);
  std::vector<std::string> got = readLines(relay, lines, 120s);
  EXPECT_EQ(lines, got.size());
  EXPECT_EQ(lines, desktop.mostHeld());
  // The count comes from /proc, which systems other than Linux lack. Under
  // Wine (QUZEL_TEST_COMMAND) each exchange in flight holds a thread of
  // Wine's own HTTP stack, which real Windows does not: not counted there.
  if (std::filesystem::exists("/proc/self/status") && !testCommandSet()) {
    EXPECT_GT(threadsWhileHeld.load(), 0);
    EXPECT_LE(threadsWhileHeld.load(), 8);
  }
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(60s).value_or(-1));
}

// More calls in flight than the open-file limit allows (here a hard limit of
// 128, set by the shell that starts the relay): the calls that find no
// descriptor get an error that says so, never the answer that the desktop
// isn't running, and every other call is answered by the desktop.
TEST(LoadConcurrent, MoreCallsThanDescriptors) {
  if (testCommandSet()) {
    GTEST_SKIP() << "the open-file limit is POSIX's (ulimit -n); Windows has none for sockets";
  }
  constexpr std::size_t lines = 200;
  holdingDesktop desktop(lines, 3s);
  childProcess relay({"/bin/sh", "-c", "ulimit -n 128 && exec \"$0\" mcp", quzelBinary()},
                     relayEnv(desktop.baseURL(), noOrigin()));
  std::string input;
  for (std::size_t id = 1; id <= lines; ++id) input += call(static_cast<int>(id)) + "\n";
  relay.write(input);
  std::vector<std::string> got = readLines(relay, lines, 60s);
  ASSERT_EQ(lines, got.size());
  std::size_t answered = 0, refused = 0;
  for (const std::string& line : got) {
    const int id = idIn(line);
    if (line == result(id)) {
      ++answered;
    } else if (line.starts_with(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                R"(,"error":{"code":-32603,"message":"Post \")") &&
               line.ends_with(R"(\": socket: too many open files"}})")) {
      ++refused;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_GT(answered, 0u);
  EXPECT_GT(refused, 0u) << "the limit was never reached";
  EXPECT_EQ(lines, answered + refused);
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

// Handshakes and tool lists arriving together share one resolution of the
// configuration: one request to the desktop, the same tools for all.
TEST(LoadConcurrent, HandshakesShareOneResolution) {
  scriptedServer desktop([](const recordedRequest& r) {
    if (r.method != "GET") return reply::http(200, "", "");
    reply slow = reply::http(200, "application/json",
                             R"({"tools":[{"name":"echo"}],"instructions":"Use echo."})");
    slow.delay = 500ms;
    return slow;
  });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  std::string input;
  for (int id = 1; id <= 20; ++id) {
    input +=
        id % 2
            ? R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"agent )" +
                  std::to_string(id) + R"("}}})"
            : R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})";
    input += "\n";
  }
  relay.write(input);
  std::vector<std::string> lines = readLines(relay, 20, lineLimit);
  ASSERT_EQ(20u, lines.size());
  for (const std::string& line : lines) {
    const int id = idIn(line);
    SCOPED_TRACE(id);
    if (id % 2) {
      EXPECT_NE(std::string::npos, line.find(R"("instructions":"Use echo.")")) << line;
    } else {
      EXPECT_EQ(result(id, R"({"tools":[{"name":"echo"}]})"), line);
    }
  }
  EXPECT_EQ(1u, countMethod(desktop, "GET"));
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

// A batch beside single messages, against a slow desktop: the singles are
// not held up by the batch, whose members go one after another and whose
// replies leave as one line in order.
TEST(LoadConcurrent, BatchBesideSingleMessages) {
  std::mutex mu;
  std::vector<int> order;
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method != "POST") return reply::http(200, "", "");
    const int id = idIn(r.body);
    {
      std::lock_guard lock(mu);
      order.push_back(id);
    }
    if (id < 0) return reply::http(202, "", "");
    reply slow = reply::http(200, "application/json", result(id));
    slow.delay = id > 100 ? 1000ms : 200ms;
    return slow;
  });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  std::string input = "[" + call(101) + "," + call(102) +
                      R"(,{"jsonrpc":"2.0","method":"notifications/cancelled"},)" +
                      R"({"jsonrpc":"2.0","id":103,"method":"ping"},)" + call(104) + "]\n";
  for (int id = 1; id <= 10; ++id) input += call(id) + "\n";
  relay.write(input);
  std::vector<std::string> lines = readLines(relay, 11, lineLimit);
  ASSERT_EQ(11u, lines.size());
  // The batch takes three slow exchanges in a row; every single one only
  // one, all at the same time.
  EXPECT_EQ("[" + result(101) + "," + result(102) + "," + result(103) + "," + result(104) + "]",
            lines.back());
  std::vector<std::string> singles(lines.begin(), lines.end() - 1);
  std::sort(singles.begin(), singles.end(),
            [](const std::string& a, const std::string& b) { return idIn(a) < idIn(b); });
  for (int id = 1; id <= 10; ++id) EXPECT_EQ(result(id), singles[id - 1]);
  {
    std::lock_guard lock(mu);
    std::vector<int> batch;
    for (int id : order) {
      if (id > 100 || id < 0) batch.push_back(id);
    }
    EXPECT_EQ((std::vector<int>{101, 102, -1, 104}), batch);
  }
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

// A 100 MB answer reaches the agent whole, as one line.
TEST(Load, HundredMegabyteAnswer) {
  std::string big = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")";
  big.append(100u << 20, 'a');
  big += R"("}]}})";
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method != "POST") return reply::http(200, "", "");
    return reply::http(200, "application/json", big);
  });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  relay.write(call(1) + "\n");
  std::optional<std::string> line = readLongLine(relay, 120s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(big.size(), line->size());
  EXPECT_TRUE(*line == big);
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

// A 100 MB line from the agent reaches the desktop byte for byte; one that is
// not JSON gets the parse error; the lines after both are handled.
TEST(Load, HundredMegabyteLine) {
  std::string big =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"text":")";
  big.append(100u << 20, 'b');
  big += R"("}}})";
  std::mutex mu;
  std::string received;
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method != "POST") return reply::http(200, "", "");
    std::lock_guard lock(mu);
    received = r.body;
    return reply::http(200, "application/json", result(idIn(r.body)));
  });
  childProcess relay(quzelCommand({"mcp"}), relayEnv(desktop.baseURL(), noOrigin()));
  writeInPieces(relay, big + "\n");
  std::string broken = big;
  broken.pop_back();
  writeInPieces(relay, broken + "\n");
  relay.write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
              "\n");
  std::vector<std::string> lines = readLines(relay, 3, 120s);
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> want = {
      result(1), result(2),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"};
  EXPECT_EQ(want, lines);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(big.size(), received.size());
    EXPECT_TRUE(received == big);
  }
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

}  // namespace
}  // namespace quzel
