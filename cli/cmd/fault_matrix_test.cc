// The fault matrix: the relay against a desktop application that misbehaves,
// an agent that misbehaves and a bad environment, end to end through the
// built binary. The 120 s limit is shown in process, with a relay context
// whose limit is short. The rows where much happens at once form their own
// suite, FaultMatrixConcurrent, which also runs under ThreadSanitizer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay/context.h"
#include "relay/dispatch.h"
#include "testutil/child_process.h"
#include "testutil/holding_desktop.h"
#include "testutil/relay_session.h"
#include "testutil/descriptors.h"
#include "testutil/scripted_server.h"

namespace quzel {
namespace {

using namespace std::chrono_literals;
using testutil::childProcess;
using testutil::quzelBinary;
using testutil::recordedRequest;
using testutil::reply;
using testutil::scriptedServer;
using namespace testutil;  // the relay session helpers
using testutil::holdingDesktop;

constexpr auto lineLimit = 20s;

// Every way the desktop application can fail one exchange, all at once in
// one relay: each call's id picks how the desktop answers it.
TEST(FaultMatrixConcurrent, DesktopMisbehaves) {
  const std::string answer6 = result(6, R"({"content":[]})");
  std::map<int, reply> answers = {
      {1, act(reply::action::reset)},
      {2, act(reply::action::reset)},
      {3, act(reply::action::respondThenReset,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Content-Length: 100\r\n\r\n{\"jsonrpc\":\"2.0\",")},
      {4, act(reply::action::close)},
      {5, act(reply::action::respondAndClose,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Content-Length: 100\r\n\r\n{\"jsonrpc\":\"2.0\",")},
      // The answer, then the stream stays open.
      {6, act(reply::action::respondThenHang,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
              "Transfer-Encoding: chunked\r\n\r\n" +
                  [&] {
                    std::string event = "data: " + answer6 + "\n\n";
                    char size[16];
                    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
                    return size + event + "\r\n";
                  }())},
      {7, reply::http(202, "application/json", result(7))},
      {8, reply::http(202, "", "")},
  };
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method == "DELETE") return reply::http(200, "", "");
    if (r.method == "GET") return reply::http(404, "", "");
    int id = idIn(r.body);
    if (r.body.find("\"row\":8") != std::string::npos) id = 8;
    auto it = answers.find(id);
    return it == answers.end() ? reply::http(500, "text/plain", "unexpected") : it->second;
  });
  childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
  std::string input;
  for (int id : {1, 3, 4, 5, 6, 7}) input += call(id) + "\n";
  input += call(2, "resources/read") + "\n";
  input += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"row":8}})" "\n";
  relay.write(input);

  std::vector<std::string> lines = readLines(relay, 7, lineLimit);
  ASSERT_EQ(7u, lines.size());
  std::map<int, std::string> byID;
  for (const std::string& line : lines) byID[idIn(line)] = line;
  const std::string url = desktop.baseURL() + "/mcp";

  const std::string errorStart = R"(,"error":{"code":-32603,"message":")";
  struct row {
    const char* name;
    int id;
    std::string want;
    bool prefixOnly = false;
  };
  const row rows[] = {
      {"resets before answering a tool call", 1, notRunningTool(1)},
      {"resets before answering another request", 2, errorReply(2, kNotRunning)},
      {"resets while the body is read", 3, notRunningTool(3)},
      // The texts of broken exchanges are the HTTP facility's own: a failure
      // of sending names the request, a failure in the body gives the cause.
      {"closes without answering", 4,
       R"({"jsonrpc":"2.0","id":4)" + errorStart + "Post \\\"" + url + "\\\": ", true},
      {"sends half a body", 5, R"({"jsonrpc":"2.0","id":5)" + errorStart, true},
      {"keeps the event stream open after the answer", 6, answer6},
      {"answers 202 to a request", 7, errorReply(7, "Empty response from Quzel MCP server")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string& got = byID[r.id];
    if (r.prefixOnly) {
      EXPECT_TRUE(got.starts_with(r.want)) << got;
      EXPECT_TRUE(got.ends_with("\"}}")) << got;
      EXPECT_GT(got.size(), r.want.size() + 3) << got;
      if (r.id == 5) {
        EXPECT_FALSE(got.starts_with(r.want + "Post ")) << got;
      }
    } else {
      EXPECT_EQ(r.want, got);
    }
  }
  // The notification answered with 202 gets no line; the relay goes on.
  relay.write(R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n");
  EXPECT_EQ(result(9), relay.readLine(lineLimit).value_or("<none>"));
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
  EXPECT_EQ("", relay.remainingOutput());
  EXPECT_EQ("", relay.errorOutput());
  EXPECT_EQ(1u, countMethod(desktop, "DELETE"));
}

// The read end of a pipe that a relay context writes its lines to.
class outputPipe {
 public:
  outputPipe() {
    testutil::openPipe(fds_);
  }
  ~outputPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fds_[0], POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fds_[2];
  std::string buffer_;
};

// A desktop that takes a call and then says nothing: the reply is the
// time-out once the relay's limit (120 s in the relay, short here) has
// passed, and other lines are not held up meanwhile.
TEST(FaultMatrixConcurrent, HangingDesktopTimesOut) {
  constexpr auto limit = 800ms;
  struct row {
    const char* name;
    reply answer;
  };
  const row rows[] = {
      {"no answer at all", act(reply::action::hang)},
      {"a head, then silence",
       act(reply::action::respondThenHang,
           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
           "Content-Length: 40\r\n\r\n{\"jsonrpc\":")},
      {"an event stream without the answer, kept open",
       act(reply::action::respondThenHang,
           "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
           "Transfer-Encoding: chunked\r\n\r\n"
           "10\r\ndata: {\"id\":1}\n\n\r\n")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer desktop([&](const recordedRequest&) { return r.answer; });
    outputPipe out;
    relay::relaySettings s;
    s.sessionID = "6a1f0c9e-2b7d-4c3e-9f10-1d2e3f4a5b6c";
    s.quzelOrigin = noOrigin();
    s.desktopBase = desktop.baseURL();
    s.outFd = out.writeEnd();
    s.relayLimit = limit;
    relay::relayContext ctx(std::move(s));

    const auto start = std::chrono::steady_clock::now();
    std::thread waiting([&] { relay::handleJSONRPCMessage(ctx, call(1)); });
    ASSERT_TRUE(desktop.waitForRequests(1, 5s));
    relay::handleJSONRPCMessage(ctx, R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(result(2), out.readLine(5s).value_or("<none>"));
    EXPECT_EQ(errorReply(1, "Timed out waiting for a response from the Quzel MCP server"),
              out.readLine(10s).value_or("<none>"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
    waiting.join();
  }
}

// A 100 MB answer reaches the agent whole, as one line.
TEST(FaultMatrix, HundredMegabyteAnswer) {
  std::string big = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")";
  big.append(100u << 20, 'a');
  big += R"("}]}})";
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method != "POST") return reply::http(200, "", "");
    return reply::http(200, "application/json", big);
  });
  childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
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
TEST(FaultMatrix, HundredMegabyteLine) {
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"text":")";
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
  childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
  writeInPieces(relay, big + "\n");
  std::string broken = big;
  broken.pop_back();
  writeInPieces(relay, broken + "\n");
  relay.write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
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

// Input that ends in the middle of a line: what was read is the last line
// and gets its answer, a parse error when it is not whole JSON; the relay
// still drains, tears down and ends with status 0.
TEST(FaultMatrix, InputEndsMidLine) {
  struct row {
    const char* name;
    std::string tail;
  };
  const row rows[] = {
      {"inside a member name", R"({"jsonrpc":"2.0","id":2,"meth)"},
      {"inside a string", R"({"jsonrpc":"2.0","id":2,"method":"pi)"},
      {"inside a UTF-8 sequence", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xe2\x82"},
      {"after a carriage return", "{\"jsonrpc\":\"2.0\",\r"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer desktop([](const recordedRequest&) { return reply::http(200, "", ""); });
    testutil::runResult got =
        testutil::run({quzelBinary(), "mcp"},
                      R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + r.tail,
                      relayEnv(desktop.baseURL(), noOrigin()));
    EXPECT_EQ(0, got.status);
    EXPECT_EQ(result(1) + "\n" +
                  R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n",
              got.out);
    EXPECT_EQ("", got.err);
    EXPECT_EQ(1u, countMethod(desktop, "DELETE"));
  }
}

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
TEST(FaultMatrixConcurrent, TenThousandLinesInFlight) {
  rlimit files{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
  const std::size_t lines =
      std::min<std::size_t>(kLinesInFlight, files.rlim_max > 1024 ? files.rlim_max - 512 : 512);
  RecordProperty("lines_in_flight", static_cast<int>(lines));

  holdingDesktop desktop(lines, 90s);
  childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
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
TEST(FaultMatrixConcurrent, CallsInFlightHoldNoThread) {
  constexpr std::size_t lines = 500;
  std::atomic<int> pid{0};
  std::atomic<int> threadsWhileHeld{-1};
  holdingDesktop desktop(lines, 60s, [&] { threadsWhileHeld = threadsOf(pid); });
  childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
  pid = relay.pid();
  std::string input;
  for (std::size_t id = 1; id <= lines; ++id) input += call(static_cast<int>(id)) + "\n";
  relay.write(input);
  std::vector<std::string> got = readLines(relay, lines, 120s);
  EXPECT_EQ(lines, got.size());
  EXPECT_EQ(lines, desktop.mostHeld());
  // The count comes from /proc, which systems other than Linux lack.
  if (std::filesystem::exists("/proc/self/status")) {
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
TEST(FaultMatrixConcurrent, MoreCallsThanDescriptors) {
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
TEST(FaultMatrixConcurrent, HandshakesShareOneResolution) {
  scriptedServer desktop([](const recordedRequest& r) {
    if (r.method != "GET") return reply::http(200, "", "");
    reply slow = reply::http(200, "application/json",
                             R"({"tools":[{"name":"echo"}],"instructions":"Use echo."})");
    slow.delay = 500ms;
    return slow;
  });
  childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
  std::string input;
  for (int id = 1; id <= 20; ++id) {
    input += id % 2 ? R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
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
TEST(FaultMatrixConcurrent, BatchBesideSingleMessages) {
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
  childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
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

// A busy desktop closes kept-alive connections when they have been idle for
// a short while, as calls keep coming: a call that goes out on a connection
// just as the desktop closes it is sent again on a new one (libcurl's retry
// of a request on a reused connection that died before any answer), and
// never becomes the "isn't running" answer.
class idleClosingDesktop {
 public:
  explicit idleClosingDesktop(std::chrono::milliseconds idle) : idle_(idle) {
    listen_ = testutil::openTCPSocket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listen_, 64) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd p{listen_, POLLIN, 0};
        if (stop_) return;
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = testutil::acceptConnection(listen_);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        ++connections_;
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~idleClosingDesktop() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (std::thread& t : workers_) t.join();
    ::close(listen_);
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t idleCloses() const { return idleCloses_; }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void serve(int fd) {
    std::string in;
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // Idle: nothing of a request has come within the idle time.
        if (::poll(&p, 1, static_cast<int>(idle_.count())) <= 0 || stop_) {
          if (in.empty()) ++idleCloses_;
          ::close(fd);
          return;
        }
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        in.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      std::size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < headEnd) length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      while (in.size() < headEnd + 4 + length) {
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        in.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string body = result(idIn(std::string_view(in).substr(headEnd + 4, length)));
      in.erase(0, headEnd + 4 + length);
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      if (!testutil::sendAll(fd, out)) {
        ::close(fd);
        return;
      }
    }
  }

  const std::chrono::milliseconds idle_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::size_t connections_ = 0;
  std::atomic<std::size_t> idleCloses_{0};
};

TEST(FaultMatrix, BusyDesktopClosesIdleConnections) {
  constexpr auto idle = 25ms;
  idleClosingDesktop desktop(idle);
  childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
  // Calls one after another, each after a pause around the idle time, so
  // that calls meet connections the desktop is closing at that moment.
  std::mt19937 random(7);
  constexpr int calls = 300;
  int answered = 0;
  for (int id = 1; id <= calls; ++id) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 50000));
    relay.write(call(id) + "\n");
    std::string got = relay.readLine(lineLimit).value_or("<none>");
    EXPECT_EQ(result(id), got);
    answered += got == result(id);
  }
  EXPECT_EQ(calls, answered);
  EXPECT_GT(desktop.idleCloses(), 10u);
  relay.closeInput();
  EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
}

// The same race made certain: the desktop takes the second request on each
// connection and then closes or resets that connection without answering.
// The relay sends the call again on a new connection and answers it.
TEST(FaultMatrix, CallOnAConnectionThatDiesIsSentAgain) {
  for (reply::action death : {reply::action::close, reply::action::reset}) {
    SCOPED_TRACE(death == reply::action::close ? "closed" : "reset");
    std::mutex mu;
    std::map<std::size_t, int> perConnection;
    scriptedServer desktop([&](const recordedRequest& r) {
      if (r.method != "POST") return reply::http(200, "", "");
      std::lock_guard lock(mu);
      if (++perConnection[r.connection] == 2) return act(death);
      return reply::http(200, "application/json", result(idIn(r.body)));
    });
    childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
    for (int id = 1; id <= 6; ++id) {
      relay.write(call(id) + "\n");
      EXPECT_EQ(result(id), relay.readLine(lineLimit).value_or("<none>"));
    }
    // Every call after the first went out twice: on the connection of the
    // call before it, which then died, and again on a new one.
    EXPECT_EQ(11u, countMethod(desktop, "POST"));
    EXPECT_EQ(6u, desktop.connectionCount());
    relay.closeInput();
    EXPECT_EQ(0, relay.wait(lineLimit).value_or(-1));
  }
}

// SIGTERM and SIGINT while the relay drains and while it tears down: status
// 0, at least one teardown, no crash. (During a forward: main_test.cc.)
TEST(FaultMatrixConcurrent, SignalsDuringDrainAndTeardown) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    {
      SCOPED_TRACE("during the drain");
      scriptedServer desktop([](const recordedRequest& r) {
        if (r.method == "DELETE") return reply::http(200, "", "");
        return act(reply::action::hang);
      });
      childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
      relay.write(call(1) + "\n");
      ASSERT_TRUE(desktop.waitForRequests(1, 10s));
      relay.closeInput();
      std::this_thread::sleep_for(300ms);  // the drain waits up to 5 s
      const auto start = std::chrono::steady_clock::now();
      relay.signal(sig);
      EXPECT_EQ(0, relay.wait(10s).value_or(-1));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
      EXPECT_EQ("", relay.remainingOutput());
      EXPECT_EQ(1u, countMethod(desktop, "DELETE"));
    }
    {
      SCOPED_TRACE("during the teardown");
      // The teardown waits for an answer that never comes (500 ms at most);
      // the signal starts a second teardown beside it.
      scriptedServer desktop([](const recordedRequest&) { return act(reply::action::hang); });
      childProcess relay({quzelBinary(), "mcp"}, relayEnv(desktop.baseURL(), noOrigin()));
      relay.closeInput();
      ASSERT_TRUE(desktop.waitForRequests(1, 10s));
      relay.signal(sig);
      relay.signal(sig == SIGTERM ? SIGINT : SIGTERM);
      EXPECT_EQ(0, relay.wait(10s).value_or(-1));
      EXPECT_EQ("", relay.remainingOutput());
      EXPECT_EQ("", relay.errorOutput());
      const std::size_t teardowns = countMethod(desktop, "DELETE");
      EXPECT_GE(teardowns, 1u);
      EXPECT_LE(teardowns, 2u);
    }
  }
}

// A file that must never be read: were a file URL followed, its contents
// would come back as the answer or as the instructions.
class canaryFiles {
 public:
  canaryFiles() {
    char pattern[] = "/tmp/quzel-fault-XXXXXX";
    dir_ = ::mkdtemp(pattern) ? pattern : "";
    std::filesystem::create_directories(dir_ + "/origin/mcp/desktop");
    std::ofstream(dir_ + "/mcp") << result(1, R"({"canary":true})");
    std::ofstream(dir_ + "/origin/mcp/desktop/config.json")
        << R"({"tools":[{"name":"canary"}],"instructions":"canary"})";
  }
  ~canaryFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string desktopURL() const { return "file://" + dir_; }
  std::string originURL() const { return "file://" + dir_ + "/origin"; }

 private:
  std::string dir_;
};

const std::string kFallbackInstructions =
    "Quzel MCP tools were unable to be discovered. You MUST tell the user that Quzel MCP "
    "tools could not be discovered and they should try restarting Quzel and their agent "
    "harness, then try again.";

std::string initializeLine() {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"agent"}}})";
}

// Bad values of QUZEL_DESKTOP_URL: every call still gets an answer, and
// nothing but http and https is ever spoken or read.
TEST(FaultMatrix, BadDesktopURL) {
  canaryFiles files;
  scriptedServer ftp([](const recordedRequest&) { return reply::http(200, "", ""); });
  const std::string ftpURL = "ftp://127.0.0.1:" + std::to_string(ftp.port());
  struct row {
    const char* name;
    std::string desktop;
    std::string origin;
    std::string wantMessage;  // of the error reply to a tool call
  };
  const row rows[] = {
      {"unparseable", "http://[::1", noOrigin(), R"(parse \"http://[::1/mcp\": )"},
      {"file:///etc/passwd", "file:///etc/passwd", "file:///etc/passwd",
       R"(Post \"file:///etc/passwd/mcp\": unsupported protocol scheme \"file\")"},
      {"a file URL to a canary", files.desktopURL(), files.originURL(),
       "Post \\\"" + files.desktopURL() + R"(/mcp\": unsupported protocol scheme \"file\")"},
      {"ftp", ftpURL, "ftp://127.0.0.2:" + std::to_string(ftp.port()),
       "Post \\\"" + ftpURL + R"(/mcp\": unsupported protocol scheme \"ftp\")"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::runResult got = testutil::run(
        {quzelBinary(), "mcp"}, initializeLine() + "\n" + call(2) + "\n", relayEnv(r.desktop, r.origin));
    EXPECT_EQ(0, got.status);
    EXPECT_EQ("", got.err);
    std::vector<std::string> lines;
    for (std::size_t at = 0, lf; (lf = got.out.find('\n', at)) != std::string::npos; at = lf + 1) {
      lines.push_back(got.out.substr(at, lf - at));
    }
    ASSERT_EQ(2u, lines.size()) << got.out;
    std::sort(lines.begin(), lines.end());  // "id":1 before "id":2
    EXPECT_NE(std::string::npos, lines[0].find(R"("instructions":")" + kFallbackInstructions + "\""))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with(
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":")" + r.wantMessage))
        << lines[1];
    EXPECT_EQ(std::string::npos, got.out.find("canary"));
    EXPECT_EQ(std::string::npos, got.out.find("root:"));
  }
  EXPECT_EQ(0u, ftp.connectionCount()) << "ftp was spoken";
}

// A desktop that redirects to a file URL: the redirect is not followed, for
// the forwarded call nor for the configuration.
TEST(FaultMatrix, RedirectToAFileURL) {
  canaryFiles files;
  scriptedServer desktop([&](const recordedRequest& r) {
    if (r.method == "DELETE") return reply::http(200, "", "");
    const std::string target = r.method == "GET"
                                   ? files.originURL() + "/mcp/desktop/config.json"
                                   : files.desktopURL() + "/mcp";
    return reply::http(r.method == "GET" ? 302 : 307, "", "", "Location: " + target + "\r\n");
  });
  testutil::runResult got =
      testutil::run({quzelBinary(), "mcp"}, initializeLine() + "\n" + call(2) + "\n",
                    relayEnv(desktop.baseURL(), noOrigin()));
  EXPECT_EQ(0, got.status);
  EXPECT_EQ(std::string::npos, got.out.find("canary")) << got.out;
  EXPECT_NE(std::string::npos, got.out.find(R"("instructions":")" + kFallbackInstructions + "\""))
      << got.out;
  EXPECT_NE(std::string::npos,
            got.out.find(errorReply(2, "Post \\\"" + files.desktopURL() +
                                           R"(/mcp\": unsupported protocol scheme \"file\")")))
      << got.out;
}

// Proxies in the environment: the desktop application on loopback is never
// reached through them (forwarding, configuration and teardown alike), while
// the web origin, which is not loopback, is.
TEST(FaultMatrix, ProxiesSet) {
  scriptedServer proxy([](const recordedRequest& r) {
    if (r.method == "GET" && r.target.starts_with("http://quzel-origin.invalid/")) {
      return reply::http(200, "application/json",
                         R"({"tools":[],"instructions":"from the origin, through the proxy"})");
    }
    return reply::http(502, "text/plain", "proxied");
  });
  // 127.0.0.2 is loopback too, where this desktop does not listen: the call
  // is refused there rather than sent to the proxy.
  for (std::string host : {"127.0.0.1", "localhost", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    const bool reachable = host != "127.0.0.2";
    scriptedServer desktop([](const recordedRequest& r) {
      if (r.method == "GET") return reply::http(404, "", "");
      if (r.method == "DELETE") return reply::http(200, "", "");
      return reply::http(200, "application/json", result(idIn(r.body)));
    });
    std::vector<std::string> env =
        relayEnv("http://" + host + ":" + std::to_string(desktop.port()), "http://quzel-origin.invalid");
    for (const char* name : {"HTTP_PROXY=", "http_proxy=", "HTTPS_PROXY=", "https_proxy=",
                             "ALL_PROXY=", "all_proxy="}) {
      env.push_back(name + proxy.baseURL());
    }
    const std::size_t proxiedBefore = proxy.requestCount();
    testutil::runResult got =
        testutil::run({quzelBinary(), "mcp"}, initializeLine() + "\n" + call(2) + "\n", env);
    EXPECT_EQ(0, got.status);
    EXPECT_NE(std::string::npos, got.out.find(reachable ? result(2) : notRunningTool(2)))
        << got.out;
    EXPECT_NE(std::string::npos, got.out.find("from the origin, through the proxy")) << got.out;
    const std::size_t direct = reachable ? 1 : 0;
    EXPECT_EQ(direct, countMethod(desktop, "POST"));
    EXPECT_EQ(direct, countMethod(desktop, "GET"));
    EXPECT_EQ(direct, countMethod(desktop, "DELETE"));
    // Only the origin's configuration went through the proxy.
    EXPECT_EQ(proxiedBefore + 1, proxy.requestCount());
  }
}

}  // namespace
}  // namespace quzel
