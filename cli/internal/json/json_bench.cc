// Throughput of the JSON paths that every relayed message takes: the validity
// test of each input line, reading the envelope, compacting raw values, and
// putting the client identity into a forwarded message (through the tree,
// the reference, and streamed, the relay's path).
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

// A tools/call whose one argument is a 4 MB text: the bulk of the bytes lie
// inside one string.
const std::string& bigStringCall() {
  static const std::string message = [] {
    std::string text;
    const std::string_view line =
        R"(Quarterly planning notes, owners & dates, with a path C:\\Users\\x and a )"
        R"(quote \"like this\"; follow-ups for the team.\n)";
    while (text.size() < 4 * 1000 * 1000) text += line;
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"save_note",)"
           R"("arguments":{"text":")" +
           text + R"("}}})";
  }();
  return message;
}

// A tools/call carrying a 2 MB array of numbers of mixed forms.
const std::string& numberArrayCall() {
  static const std::string message = [] {
    std::string numbers;
    const char* const forms[] = {"0", "42", "-7", "3.25", "1024", "-0.5", "123456", "2.5e3"};
    for (std::size_t i = 0; numbers.size() < 2 * 1000 * 1000; ++i) {
      if (i > 0) numbers += ',';
      numbers += forms[i % 8];
    }
    return R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"plot",)"
           R"("arguments":{"values":[)" +
           numbers + R"(]}}})";
  }();
  return message;
}

constexpr std::string_view kClientInfoMember = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kClientInfo =
    R"({"name":"claude-code","title":"Claude Code","version":"2.0.14"})";

// The identity put into params._meta through the generic tree: read the
// whole message into nodes, edit, write it all again.
void treeInjectionBench(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    std::optional<tree> t = tree::parse(text);
    const tree::node params = *t->member(t->root(), "params");
    std::optional<tree::node> meta = t->member(params, "_meta");
    if (!meta || t->typeOf(*meta) != tree::type::object) {
      meta = t->setEmptyObject(params, "_meta");
    }
    t->setRaw(*meta, kClientInfoMember, std::string(kClientInfo));
    t->write(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same edit streamed from text already tested (the test itself is
// isValidBench's row for the same message).
void streamInjectionBench(benchmark::State& state, const std::string& text) {
  const validText message = *validate(text);
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(appendWithMetaMember(out, message, kClientInfoMember, kClientInfo));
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
BENCHMARK_CAPTURE(treeInjectionBench, toolsCall, toolsCall());
BENCHMARK_CAPTURE(treeInjectionBench, bigStringCall, bigStringCall());
BENCHMARK_CAPTURE(treeInjectionBench, numberArrayCall, numberArrayCall());
BENCHMARK_CAPTURE(streamInjectionBench, toolsCall, toolsCall());
BENCHMARK_CAPTURE(streamInjectionBench, bigStringCall, bigStringCall());
BENCHMARK_CAPTURE(streamInjectionBench, numberArrayCall, numberArrayCall());
BENCHMARK_CAPTURE(isValidBench, bigStringCall, bigStringCall());
BENCHMARK_CAPTURE(isValidBench, numberArrayCall, numberArrayCall());

}  // namespace
}  // namespace quzel::json

BENCHMARK_MAIN();
