// Throughput of the JSON paths that every relayed message takes: the validity
// test of each input line, reading the envelope, and compacting raw values.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "json/json.h"

namespace quzel::json {
namespace {

const std::string& toolsCall() {
  static const std::string message =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"search_notes",)"
      R"("arguments":{"query":"quarterly planning review & follow-ups","folder":"/Users/)"
      R"(someone/Documents/Work","limit":25,"includeArchived":false,"tags":["planning",)"
      R"("q3","team"]},"_meta":{"progressToken":"c0ffee-1234"}}})";
  return message;
}

// A tools/list result with many tools, each with a description and an input
// schema, as a desktop application returns it.
const std::string& toolsList() {
  static const std::string message = [] {
    std::string s = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)";
    for (int i = 0; i < 200; ++i) {
      if (i > 0) s += ',';
      const std::string n = std::to_string(i);
      s += R"({"name":"tool_)" + n +
           R"(","description":"Searches the user's notes for text that matches the query and )"
           R"(returns the matching notes with their titles, folders and a short excerpt. )"
           R"(Use it when the user asks about something they wrote down before.",)"
           R"("inputSchema":{"type":"object","properties":{"query":{"type":"string",)"
           R"("description":"Words to look for"},"limit":{"type":"integer","minimum":1,)"
           R"("maximum":100,"default":20},"folder":{"type":"string"}},"required":["query"]},)"
           R"("annotations":{"readOnlyHint":true,"openWorldHint":false}})";
    }
    s += "]}}";
    return s;
  }();
  return message;
}

void isValidBench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(isValid(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void envelopeBench(benchmark::State& state, const std::string& text) {
  std::string name;
  std::string_view value;
  for (auto _ : state) {
    objectReader members(text);
    while (members.next(name, value)) benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void compactBench(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(appendCompact(out, text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void treeBench(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    std::optional<tree> t = tree::parse(text);
    t->write(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(isValidBench, toolsCall, toolsCall());
BENCHMARK_CAPTURE(isValidBench, toolsList, toolsList());
BENCHMARK_CAPTURE(envelopeBench, toolsCall, toolsCall());
BENCHMARK_CAPTURE(envelopeBench, toolsList, toolsList());
BENCHMARK_CAPTURE(compactBench, toolsCall, toolsCall());
BENCHMARK_CAPTURE(compactBench, toolsList, toolsList());
BENCHMARK_CAPTURE(treeBench, toolsCall, toolsCall());
BENCHMARK_CAPTURE(treeBench, toolsList, toolsList());

}  // namespace
}  // namespace quzel::json

BENCHMARK_MAIN();
