// Cost of the relay's own work on each message, without threads or network:
// reading the envelope, putting the client identity into a forwarded
// message, reading an event-stream answer, and the whole local answer to a
// ping. The JSON primitives under them are measured in json_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/context.h"
#include "relay/dispatch.h"
#include "relay/event_stream.h"
#include "relay/forwarding.h"
#include "relay/records.h"

namespace quzel::relay {
namespace {

const std::string kToolsCall =
    R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"search_notes",)"
    R"("arguments":{"query":"quarterly planning review & follow-ups","folder":"/Users/)"
    R"(someone/Documents/Work","limit":25,"includeArchived":false,"tags":["planning",)"
    R"("q3","team"]},"_meta":{"progressToken":"c0ffee-1234"}}})";

// A tool result of a few KiB, as a desktop application returns it.
std::string toolResult(int id) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "Note " + std::to_string(i) +
            ": planning review, follow-ups for the team, owners and dates. ";
  }
  return R"({"result":{"content":[{"type":"text","text":")" + text +
         R"("}],"isError":false},"jsonrpc":"2.0","id":)" + std::to_string(id) + "}";
}

// The event stream of one call: two progress notifications, then the answer.
std::string eventStream() {
  const std::string progress =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"c0ffee-1234","progress":)";
  return "event: message\ndata: " + progress + "1,\"total\":2}}\n\n" +
         "event: message\ndata: " + progress + "2,\"total\":2}}\n\n" +
         "event: message\ndata: " + toolResult(42) + "\n\n";
}

relaySettings quietSettings() {
  relaySettings s;
  s.sessionID = "00000000-0000-4000-8000-000000000000";
  s.quzelOrigin = "http://127.0.0.1:9";
  s.desktopBase = "http://127.0.0.1:9";
  s.outFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return s;
}

void bytesPerIteration(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void readEnvelopeBench(benchmark::State& state) {
  for (auto _ : state) {
    jsonRPCEnvelope env;
    benchmark::DoNotOptimize(readEnvelope(kToolsCall, env));
    benchmark::DoNotOptimize(env);
  }
  bytesPerIteration(state, kToolsCall.size());
}
BENCHMARK(readEnvelopeBench);

void attachClientInfoBench(benchmark::State& state) {
  relayContext ctx(quietSettings());
  ctx.setClientInfo("claude-code", "Claude Code", "2.0.14");
  const json::validText message = *json::validate(kToolsCall);
  for (auto _ : state) benchmark::DoNotOptimize(attachClientInfoTo(ctx, message));
  bytesPerIteration(state, kToolsCall.size());
}
BENCHMARK(attachClientInfoBench);

// Without a known identity the message goes unchanged: the cost of finding
// that out.
void attachNoClientInfoBench(benchmark::State& state) {
  relayContext ctx(quietSettings());
  const json::validText message = *json::validate(kToolsCall);
  for (auto _ : state) benchmark::DoNotOptimize(attachClientInfoTo(ctx, message));
  bytesPerIteration(state, kToolsCall.size());
}
BENCHMARK(attachNoClientInfoBench);

void parseAndPickBench(benchmark::State& state) {
  const std::string body = eventStream();
  for (auto _ : state) {
    std::vector<std::string> messages = parseSSEJSONRPCMessages(body);
    benchmark::DoNotOptimize(pickJSONRPCResponse(messages, "42"));
  }
  bytesPerIteration(state, body.size());
}
BENCHMARK(parseAndPickBench);

// The stream as the forwarding reads it: fed in pieces of `range(0)` bytes.
void streamReaderBench(benchmark::State& state) {
  const std::string body = eventStream();
  const auto piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    eventStreamReader reader("42");
    std::string_view rest = body;
    bool found = false;
    while (!rest.empty() && !found) {
      const std::size_t n = std::min(piece, rest.size());
      found = reader.feed(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    benchmark::DoNotOptimize(reader.finish());
  }
  bytesPerIteration(state, body.size());
}
BENCHMARK(streamReaderBench)->Arg(64)->Arg(16 * 1024);

// The whole local answer to a ping as the reading loop gives it: read once,
// answered, written to /dev/null.
void pingBench(benchmark::State& state) {
  relayContext ctx(quietSettings());
  const std::string ping = R"({"jsonrpc":"2.0","id":123456,"method":"ping"})";
  const json::validText message = *json::validate(ping);
  for (auto _ : state) {
    handleJSONRPCMessage(ctx, std::make_unique<inboundMessage>(json::validString(message)), [] {});
  }
  bytesPerIteration(state, ping.size());
}
BENCHMARK(pingBench);

}  // namespace
}  // namespace quzel::relay

BENCHMARK_MAIN();
