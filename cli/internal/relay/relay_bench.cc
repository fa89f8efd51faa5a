// Cost of the relay's own work on each message, without threads or network:
// reading the envelope, putting the client identity into a forwarded
// message, reading an event-stream answer, the whole local answer to a ping,
// and everything done for one large call. The JSON primitives under them are measured in
// json_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/context.h"
#include "relay/dispatch.h"
#include "relay/era.h"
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

// The relay's own work on one large echo call of `range(0)` bytes of text,
// without threads or network: the line taken and read, the identity put in
// for a desktop of the handshake era, the event-stream answer read in the
// 4 KiB pieces the HTTP client hands over, fitted for the client and written
// to /dev/null.
void largeCallBench(benchmark::State& state) {
  relayContext ctx(quietSettings());
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string unit = "The quick brown fox jumps over the lazy dog. 0123456789 ";
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  const std::string line =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo",)"
      R"("arguments":{"text":")" +
      text + R"("}}})";
  const std::string answer =
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[{"
      "\"type\":\"text\",\"text\":\"" +
      text + "\"}]}}\n\n";
  era::desktopView desktop;
  desktop.negotiatedVersion = "2025-06-18";
  desktop.clientInfo = R"({"name":"claude-code","title":"Claude Code","version":"2.0.14"})";
  for (auto _ : state) {
    std::optional<json::validString> taken = json::takeIfValid(std::string(line));
    inboundMessage m(std::move(*taken));
    era::desktopForm form =
        era::toDesktop(m.text(), m.method, m.env.ID, m.env.Params, m.meta, desktop);
    benchmark::DoNotOptimize(form.body);
    eventStreamReader reader(m.env.ID);
    for (std::size_t at = 0; at < answer.size(); at += 4096) {
      if (reader.feed(std::string_view(answer).substr(at, 4096))) break;
    }
    reader.finish();
    ctx.writeLine(era::forClient(*reader.takePicked(), m.meta.modern, m.method, m.env.ID));
  }
  ctx.output().waitUntilWritten(std::chrono::seconds(10));
  bytesPerIteration(state, line.size() + answer.size());
}
BENCHMARK(largeCallBench)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);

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
