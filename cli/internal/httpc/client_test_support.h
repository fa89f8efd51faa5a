// For the HTTP client's tests only: the fixture they share (no proxy
// settings, libcurl initialised), a sink that records what it gets, and small
// helpers around the scripted loopback server. Used from the test thread;
// the sinks are called on the client's own thread.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "httpc/client_test_platform.h"
#include "httpc/http_client.h"
#include "testutil/environment.h"
#include "testutil/scripted_server.h"

namespace quzel::http::clienttest {

using namespace std::chrono_literals;
using testutil::act;
using testutil::kProxyVariables;
using testutil::recordedRequest;
using testutil::reply;
using testutil::scopedEnv;
using testutil::scriptedServer;

// Records what the client hands to a sink.
class recordingSink : public responseSink {
 public:
  bodyAction onHead(int status, std::string_view contentType) override {
    ++heads;
    this->status = status;
    this->contentType = contentType;
    return action;
  }
  bodyStep onBody(std::string_view piece) override {
    body += piece;
    ++pieces;
    return stopAfterFirstPiece ? bodyStep::stop : bodyStep::more;
  }
  void onLength(std::size_t bytes) override {
    lengths.push_back(bytes);
    piecesBeforeLength = pieces;
  }

  bodyAction action = bodyAction::read;
  bool stopAfterFirstPiece = false;
  int heads = 0;
  int pieces = 0;
  int status = 0;
  std::string contentType;
  std::string body;
  std::vector<std::size_t> lengths;  // each length announced to the sink
  int piecesBeforeLength = -1;       // pieces it had when the last came
};

struct sentExchange {
  result res;
  recordingSink sink;
};

// Every test starts without proxy settings, whatever the machine has.
// A test that cannot apply to this backend or system is skipped by name,
// with the reason.
class HttpClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { globalInit(); }
  void SetUp() override {
    if (auto why = notHere(testing::UnitTest::GetInstance()->current_test_info()->name()))
      GTEST_SKIP() << *why;
  }

  sentExchange post(client& c, const std::string& url, std::string_view body = "{}",
                    std::span<const header> headers = {}) {
    request req;
    req.method = "POST";
    req.url = url;
    req.headers = headers;
    req.body = body;
    req.hasBody = true;
    sentExchange ex;
    ex.res = c.send(req, ex.sink);
    return ex;
  }

  sentExchange get(client& c, const std::string& url) {
    request req;
    req.method = "GET";
    req.url = url;
    sentExchange ex;
    ex.res = c.send(req, ex.sink);
    return ex;
  }

  static scopedEnv::vars unsetProxies() {
    scopedEnv::vars out;
    for (const char* name : kProxyVariables) out.emplace_back(name, nullptr);
    return out;
  }
  scopedEnv noProxies_{unsetProxies()};
};

inline std::vector<std::string> headerNames(const recordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& line : r.headerLines) names.push_back(line.substr(0, line.find(':')));
  std::sort(names.begin(), names.end());
  return names;
}

// The sorted header names that a request with `names` carries on the wire.
inline std::vector<std::string> withAddedHeaders(std::vector<std::string> names) {
  for (auto& added : addedRequestHeaders()) names.push_back(added);
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the row `row` of the running test applies here; a row that does
// not is reported as skipped, with the reason.
inline bool rowApplies(std::string_view row) {
  std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
  name += '/';
  name += row;
  std::optional<std::string> why = notHere(name);
  if (why) std::printf("[  SKIPPED ] row %s: %s\n", name.c_str(), why->c_str());
  return !why;
}

// Serves a redirect chain: "/hop/N" redirects with `status` to "/hop/N+1"
// until `hops` redirects were made, then answers 200 with the method and
// body it got.
inline reply redirectChain(const recordedRequest& r, int status, int hops) {
  int n = std::atoi(r.target.c_str() + std::string("/hop/").size());
  if (n < hops)
    return reply::http(status, "text/plain", "moved",
                       "Location: /hop/" + std::to_string(n + 1) + "\r\n");
  return reply::http(200, "text/plain", r.method + " " + r.body);
}

}  // namespace quzel::http::clienttest
