#include "testutil/relay_session.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include "version/version.h"

namespace quzel::testutil {

std::string_view builtVersion() { return version::cli; }

std::string initializeReply(std::string_view id, std::string_view version,
                            std::string_view instructionsJSON) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"protocolVersion":")" +
         std::string(version) +
         R"(","capabilities":{"tools":{}},"serverInfo":{"name":"quzel-desktop","version":")" +
         std::string(builtVersion()) + R"("},"instructions":)" + std::string(instructionsJSON) +
         "}}";
}

std::string call(int id, std::string_view method) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":{"name":"x"}})";
}

std::string result(int id, std::string_view value) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + std::string(value) +
         "}";
}

std::string errorReply(int id, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32603,"message":")" + std::string(message) + R"("}})";
}

std::string notRunningTool(int id) {
  return result(id, R"({"content":[{"type":"text","text":")" + std::string(kNotRunning) +
                        R"("}],"isError":true})");
}

int idIn(std::string_view body) {
  std::size_t at = body.find("\"id\":");
  return at == std::string_view::npos ? -1 : std::atoi(body.data() + at + 5);
}

std::string noOrigin() { return nothingListens("127.0.0.2"); }

std::vector<std::string> relayEnv(const std::string& desktop, const std::string& origin) {
  std::vector<std::string> env = {"QUZEL_DESKTOP_URL=" + desktop, "QUZEL_ORIGIN=" + origin,
                                  "QUZEL_LOG="};
  for (const char* name : kProxyVariables) env.push_back(std::string(name) + "=");
  return env;
}

std::size_t countMethod(const scriptedServer& server, std::string_view method) {
  std::size_t n = 0;
  for (const recordedRequest& r : server.requests()) n += r.method == method;
  return n;
}

std::vector<std::string> readLines(childProcess& relay, std::size_t n,
                                   std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (lines.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::optional<std::string> line = relay.readLine(left);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::optional<std::string> readLongLine(childProcess& relay, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string more = relay.remainingOutput();
    if (more.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const std::size_t from = line.size();
    line += more;
    const std::size_t lf = line.find('\n', from);
    if (lf != std::string::npos) {
      if (lf + 1 != line.size()) return std::nullopt;  // more than one line
      line.resize(lf);
      return line;
    }
  }
  return std::nullopt;
}

void writeInPieces(childProcess& relay, std::string_view bytes) {
  constexpr std::size_t piece = 1 << 20;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    relay.write(bytes.substr(at, piece));
  }
}

namespace {

long statusField(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}

}  // namespace

int threadsOf(int pid) { return static_cast<int>(statusField(pid, "Threads")); }
long residentKiB(int pid) { return statusField(pid, "VmRSS"); }
long peakResidentKiB(int pid) { return statusField(pid, "VmHWM"); }

}  // namespace quzel::testutil
