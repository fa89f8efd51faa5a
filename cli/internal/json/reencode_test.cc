// The streamed edit of params._meta against the tree's edit, which is the
// reference: the same bytes, or both leaving the message unchanged.
#include "json/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_test_support.h"

namespace quzel::json {
namespace {

// Each comparison sends one message through two helpers that insert this same member: `treeEdit`
// gives the expected bytes and `streamEdit` the bytes under test. Both give nullopt where the
// message is to be left alone, so `expectSameEdit` can compare whether there is a result before it
// compares the bytes. The hand-written cases and the large messages skip the tree and check
// `streamEdit` against literal text.
constexpr std::string_view kMember = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kIdentity = R"({"name":"agent","title":"A <1>","version":"3"})";
// Not empty, so that an edit which cuts the output back to nothing, instead of to its length at
// the call, is noticed.
constexpr std::string_view kPrefix = "kept>";

// The tree's edit, as the relay made it before: absent where the message
// goes unchanged.
std::optional<std::string> treeEdit(std::string_view message) {
  // Once params is an object, a failed parse is the one way left to nullopt. The cases with 1e400
  // therefore agree with the stream only if the parse refuses such a number.
  std::optional<tree> t = tree::parse(message);
  if (!t || t->typeOf(t->root()) != tree::type::object) return std::nullopt;
  const std::optional<tree::node> params = t->member(t->root(), "params");
  if (!params || t->typeOf(*params) != tree::type::object) return std::nullopt;
  std::optional<tree::node> meta = t->member(*params, "_meta");
  if (!meta || t->typeOf(*meta) != tree::type::object) {
    // A `_meta` of another type is lost, not kept beside the new one: `{"_meta":7}` ends up
    // holding just the identity.
    meta = t->setEmptyObject(*params, "_meta");
  }
  t->setRaw(*meta, kMember, std::string(kIdentity));
  std::string out;
  t->write(out);
  return out;
}

// The streamed edit, appended after a prefix that must stay; absent where
// the message goes unchanged (then nothing may be appended).
std::optional<std::string> streamEdit(std::string_view message) {
  // The result refers to the bytes of `message` and does not copy them, so `message` has to
  // outlive the edit. Text that is not valid gives nullopt here, as a failed parse does in
  // `treeEdit`.
  const std::optional<validText> valid = validate(message);
  if (!valid) return std::nullopt;
  std::string out(kPrefix);
  const reencoded r = appendWithMetaMember(out, *valid, kMember, kIdentity);
  // Stands before the switch so that it covers the three outcomes. `substr` from 0 does not throw
  // even if the output has become shorter than the prefix.
  EXPECT_EQ(kPrefix, std::string_view(out).substr(0, kPrefix.size()));
  switch (r) {
    case reencoded::written:
      return out.substr(kPrefix.size());
    case reencoded::unchanged:
      EXPECT_EQ(kPrefix, out);
      return std::nullopt;
    case reencoded::failed:
      // The nullopt returned next would look like agreement wherever the tree also leaves the
      // message alone, so the failure has to be recorded here.
      ADD_FAILURE() << "failed with memory to spare";
      return std::nullopt;
  }
  // Reached by no named outcome, as each case above returns; it gives the function a value on the
  // path after the switch.
  return std::nullopt;
}

// The start of a long text, quoted and escaped.
std::string shown(std::string_view s) { return printable(s.substr(0, 200)); }

// Uses EXPECT checks, which do not stop the caller. Loops that want to end at the first difference
// ask `HasFailure()` after the call.
void expectSameEdit(std::string_view message) {
  SCOPED_TRACE(shown(message));
  const std::optional<std::string> want = treeEdit(message);
  const std::optional<std::string> got = streamEdit(message);
  // Without this line, a result on just one side would pass unnoticed, because the bytes are
  // compared only when both are there.
  EXPECT_EQ(want.has_value(), got.has_value());
  if (want && got) {
    EXPECT_EQ(*want, *got);
  }
}

// `names` has to end with a name and its colon, since the next level or `inner` follows directly.
// Depth 2 with names `"b":1,"a":` and inner `1` gives `{"b":1,"a":{"b":1,"a":1}}`.
std::string nestedMembers(int depth, std::string_view names, std::string_view inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += std::string("{") + std::string(names);
  s += inner;
  s.append(static_cast<std::size_t>(depth), '}');
  return s;
}

struct editCase {
  const char* what;
  std::string message;
};

// Several cases sit on a boundary of the writer. With the names i, io, io.z and j, the binary
// search tries index 2 (`io.z`, not less), then index 1 (`io`, less), and so inserts the identity
// at 2. 123456789012345 has 15 significant digits and is laid out directly; 1234567890123456 has
// 16 and takes the tree's path. 9007199254740993 has no double of its own, so its spelling is
// kept.
TEST(AppendWithMetaMember, TrickyMessagesAsTheTreeWritesThem) {
  // Raw literals pass their backslashes on to the JSON reader, while `\xFF` and the like in plain
  // literals put the byte itself into the message. In the case with many members out of order,
  // params has 29 members and its `_meta` 19, both above the 16 up to which `close` sorts by
  // insertion, so they go through `std::stable_sort`. Their repeated names check that the later
  // value still wins after that sort.
  const editCase cases[] = {
      {"a tools/call",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x","arguments":{"b":1.50,"a":true}}})"},
      {"_meta with members", R"({"params":{"_meta":{"progressToken":"p","a":[1],"zz":{}}}})"},
      {"the identity already there",
       R"({"params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"old":1},"z":0}}})"},
      {"the identity as the only member",
       R"({"params":{"_meta":{"io.modelcontextprotocol/clientInfo":1}}})"},
      {"names around the identity's", R"({"params":{"_meta":{"io":1,"io.z":2,"j":3,"i":4}}})"},
      {"duplicates at every level",
       R"({"id":1,"params":{"a":1},"id":2,"params":{"_meta":{"y":2,"x":1,"y":3},"b":[{"k":1,"k":2}],"b":0,"_meta":{"w":[{"q":1,"q":{"r":2,"r":3}}]}}})"},
      {"the last params is not an object", R"({"params":{"x":1},"params":null})"},
      {"the last params is an object", R"({"params":null,"params":{"x":1}})"},
      {"the last _meta is not an object", R"({"params":{"_meta":{"a":1},"_meta":"s"}})"},
      {"the last _meta is an object", R"({"params":{"_meta":7,"_meta":{"b":1}}})"},
      {"_meta null", R"({"params":{"_meta":null,"z":null}})"},
      {"_meta an array", R"({"params":{"_meta":[{"a":1}],"a":0}})"},
      {"_meta a string", R"({"params":{"_meta":"{}"}})"},
      {"_meta false", R"({"params":{"_meta":false}})"},
      {"_meta a number", R"({"params":{"_meta":-0.0}})"},
      {"_meta missing, names before and after it", R"({"params":{"Z":1,"_a":2,"a":3,"^":4}})"},
      {"params empty", R"({"params":{}})"},
      {"params empty with white space", "{\"params\":{ \t\r\n }}"},
      {"_meta empty", R"({"params":{"_meta":{}}})"},
      {"params missing", R"({"jsonrpc":"2.0","method":"notifications/x"})"},
      {"params an array", R"({"method":"m","params":[1,{"_meta":{}}]})"},
      {"params a string", R"({"params":"{}"})"},
      {"params in another case", R"({"Params":{}})"},
      {"names spelled with escapes", R"({"p\u0061rams":{"\u005fmeta":{"a":1}}})"},
      {"a name given twice, once escaped",
       R"({"params":{"a":1,"\u0061":2,"_meta":{"\u0069o.modelcontextprotocol/clientInfo":0}}})"},
      {"an array message", R"([{"params":{}}])"},
      {"a string message", R"("params")"},
      {"the text null", "null"},
      {"a number message", "12"},
      {"an empty object", "{}"},
      {"white space everywhere",
       " \t\r\n{ \"params\" :\n{ \"_meta\" : { } , \"x\" : [ 1 , { } , [ ] , { \"b\" : 1 , \"a\" : "
       "2 } ] } , \"id\" : 1 } \r\n"},
      {"escapes", R"({"params":{"s":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac","\n\t":"x"}})"},
      {"\\u0000 and controls", R"({"params":{"\u0000":"\u0000\u001f\u007f\u0080","a\u0000b":1}})"},
      {"<, > and &", R"({"params":{"<&>":"<a href='x'>&amp;</a>","\u003c":"\u0026\u003E"}})"},
      {"line separators",
       "{\"params\":{\"s\":\"\xE2\x80\xA8\\u2028\xE2\x80\xA9\\u2029\xE2\x80\xAA\"}}"},
      {"surrogate pairs",
       R"({"params":{"s":"\ud83d\ude00\uD83D\uDE00x\udbff\udfff","\ud800\udc00":1}})"},
      {"lone surrogates",
       R"({"params":{"s":["\ud800","\ud800x","\udc00","\ud800\ud800\udc00","\ud800\u0041","\udc00\ud800","\ud800\n"]}})"},
      {"invalid UTF-8 in strings",
       "{\"params\":{\"s\":[\"\xFF\",\"\xC0\x80\",\"\xED\xA0\x80\",\"\xE2\x82\","
       "\"\xF4\x90\x80\x80\","
       "\"\xF0\x9F\x98\",\"a\xC3\",\"\xE2\x80\",\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]}}"},
      {"invalid UTF-8 in names",
       "{\"params\":{\"\xFF\":1,\"\xEF\xBF\xBD\":2,\"\xC3\xA9\":3,\"\xC3\":4,\"z\":5}}"},
      {"invalid UTF-8 in the name params", "{\"params\xFF\":{}}"},
      {"non-ASCII names sort after ASCII",
       "{\"params\":{\"\xC3\xA9\":1,\"z\":2,\"_meta\":{\"\xE2\x82\xAC\":1,\"~\":2}}}"},
      {"numbers",
       R"({"params":{"n":[9007199254740993,9007199254740992,1.50,1E2,1e2,-0,-0.0,0,0.000,1e-7,0.000001,0.0000001,)"
       R"(123456789012345678,123456789012345,1234567890123456,1e21,1E+21,100000000000000000000000,)"
       R"(0.1,0.30000000000000004,0.30000000000000000,5e-324,2e-324,1e-400,-1e-400,0e400,)"
       R"(17976931348623157e292,1.7976931348623157e308,-12.500e1,100e-2,0.5e1,1.5e-10,-32700,)"
       R"(12345678901234567890,0.10000000000000000001,1e-99999999999999999999,0e99999999999999999999,)"
       R"(9007199254740993.0,1.2345678901234567,0.12345678901234567800,-0.00000123456789012345000,)"
       // below the normal doubles, where fewer digits are kept
       R"(12345678901234.5e-334,0.000123456789012345e-316,98765432.1e-330,15e-321,2.2250738585072014e-308]}})"},
      {"a number too large for a double", R"({"params":{"x":1e400}})"},
      {"a negative one", R"({"params":{"x":[-1e400]}})"},
      {"one of 400 digits", R"({"params":{"x":)" + std::string(400, '9') + "}}"},
      {"one in a dropped duplicate", R"({"params":{"x":1e400,"x":1}})"},
      {"one in a _meta that is replaced", R"({"params":{"_meta":[1e999]}})"},
      {"one outside params", R"({"id":1e309,"params":{}})"},
      {"a large but finite one", R"({"params":{"x":1e308,"y":)" + std::string(300, '9') + "}}"},
      {"empty containers", R"({"params":{"a":[],"b":{},"c":[{},[]],"d":[[[{}]]]}})"},
      {"objects in arrays",
       R"({"params":{"a":[{"z":1,"y":[{"d":1,"c":2}]},{"b":1,"a":2}]},"id":[{"y":1,"x":2}]})"},
      {"many members out of order",
       R"({"params":{"q":1,"w":2,"e":3,"r":4,"t":5,"y":6,"u":7,"i":8,"o":9,"p":10,"a":11,"s":12,)"
       R"("d":13,"f":14,"g":15,"h":16,"j":17,"k":18,"l":19,"z":20,"x":21,"c":22,"v":23,"b":24,)"
       R"("n":25,"m":26,"q":27,"a":28,"_meta":{"9":1,"8":2,"7":3,"6":4,"5":5,"4":6,"3":7,"2":8,)"
       R"("1":9,"0":10,"19":11,"18":12,"17":13,"16":14,"15":15,"14":16,"13":17,"12":18,"0":19}}})"},
      {"names already in order",
       R"({"id":1,"jsonrpc":"2.0","method":"m","params":{"_meta":{"a":1},"name":"x"}})"},
      {"a long string with special bytes",
       "{\"params\":{\"s\":\"" + std::string(100, 'a') + "<" + std::string(33, 'b') +
           "\\n\xC3\xA9" + std::string(17, 'c') + "\xFF" + std::string(64, 'd') + "\\u2028\"}}"},
  };
  for (const editCase& c : cases) {
    SCOPED_TRACE(c.what);
    expectSameEdit(c.message);
  }
}

// A few edits spelled out, so that the tree and the stream cannot both be
// wrong in the same way.
TEST(AppendWithMetaMember, WritesTheIdentityInPlace) {
  const std::string who = R"("io.modelcontextprotocol/clientInfo":)" + std::string(kIdentity);
  // `sent` is nullopt where the message must go unchanged. In the third case the second params
  // wins, its `_meta` of 1 gives way to an object, `1E2` becomes `100`, and of the two members `b`
  // the value 2 stays.
  const struct {
    std::string message;
    std::optional<std::string> sent;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x","arguments":{"b":1.50,"a":true}}})",
       R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{)" + who +
           R"(},"arguments":{"a":true,"b":1.5},"name":"x"}})"},
      {R"({"params":{"_meta":{"progressToken":"p","a":null},"x":"<\u00e9\ud800"}})",
       R"({"params":{"_meta":{"a":null,)" + who +
           R"(,"progressToken":"p"},"x":"\u003c)"
           "\xC3\xA9\xEF\xBF\xBD"
           R"("}})"},
      {R"( { "params" : { } , "params" : { "_meta" : 1 , "a" : [ 1E2 , { "b" : 1 , "b" : 2 } ] } } )",
       R"({"params":{"_meta":{)" + who + R"(},"a":[100,{"b":2}]}})"},
      {R"({"params":{"x":1e400}})", std::nullopt},
      {R"({"params":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Comparing the optionals themselves lets nullopt equal only nullopt, so an unexpected edit
    // fails as well as a missing one.
    EXPECT_EQ(c.sent, streamEdit(c.message));
  }
}

// Random messages from parts that each rule cares about: names that repeat,
// are escaped or are not UTF-8; strings with every kind of special byte;
// numbers of every form; white space anywhere.
class messageMaker {
 public:
  // A fixed seed repeats the same messages from run to run of one build. Another standard library
  // may give others, as the algorithm of `uniform_int_distribution` is left to the library, and
  // the operands of `+` that draw numbers may be evaluated in another order.
  explicit messageMaker(unsigned seed) : rng_(seed) {}

  std::string message() {
    std::string s = "{";
    // `pick(5)` gives 0 to 4 and the loop below runs up to and including it, so a message has one
    // to five members.
    const int members = pick(5);
    for (int i = 0; i <= members; ++i) {
      if (i > 0) s += ',';
      // A message may get params several times or not at all, which tests both the choice of the
      // last one and the unchanged answer.
      if (pick(3) == 0) {
        s += space() + R"("params")" + space() + ':' + params(2);
      } else {
        s += name() + ':' + value(3);
      }
    }
    return s + space() + "}";
  }

 private:
  // The distribution includes both its ends, hence `n - 1`. `n` must be at least 1, or the range
  // would be upside down.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // The size is taken from the array's type, so a list can grow without a count to adjust, and
  // each entry is equally likely.
  template <std::size_t n>
  std::string_view any(const std::string_view (&list)[n]) {
    return list[static_cast<std::size_t>(pick(static_cast<int>(n)))];
  }

  std::string space() {
    // The empty entry stands three times among six, so about half of the places get no white
    // space.
    static constexpr std::string_view spaces[] = {"", "", "", " ", "\n\t ", "\r\n"};
    return std::string(any(spaces));
  }

  std::string name() {
    static constexpr std::string_view names[] = {R"("a")",
                                                 R"("b")",
                                                 R"("A")",
                                                 R"("\u0061")",
                                                 R"("_meta")",
                                                 R"("\u005fmeta")",
                                                 R"("params")",
                                                 R"("io.modelcontextprotocol/clientInfo")",
                                                 R"("")",
                                                 R"("z")",
                                                 "\"\xC3\xA9\"",
                                                 "\"\xFF\"",
                                                 "\"\xEF\xBF\xBD\"",
                                                 R"("\ud800")",
                                                 R"("\ufffd")",
                                                 R"("<&>")",
                                                 R"("\u0000")",
                                                 R"("id")",
                                                 R"("io")",
                                                 R"("\/")",
                                                 R"("/")"};
    return space() + std::string(any(names)) + space();
  }

  // One call in 400 gives 1e400. A single such number leaves the whole message unchanged, wherever
  // it stands, so a much higher rate would crowd out the written edits that the random test
  // counts.
  std::string scalar() {
    static constexpr std::string_view scalars[] = {
        "null",
        "true",
        "false",
        "0",
        "-0",
        "1.50",
        "1E2",
        "9007199254740993",
        "1e-7",
        "0.000001",
        "123456789012345678",
        "100000000000000000000000",
        "0.1",
        "-0.0",
        "5e-324",
        "-12.500e1",
        "1e308",
        "17976931348623157e292",
        "2.5e3",
        "3.14159",
        "0.30000000000000004",
        "42",
        R"("")",
        R"("x")",
        R"("<>&")",
        R"("\u2028")",
        "\"\xE2\x80\xA9\"",
        R"("\ud83d\ude00")",
        R"("\ud800")",
        R"("\udc00\ud800")",
        "\"\xF0\x9F\x98\x80\"",
        "\"\xED\xA0\x80\"",
        "\"\xC3\"",
        R"("\"\\\/\b\f\n\r\t")",
        R"("\u0000\u001F\u007F")",
        R"("The quick brown fox jumps over the lazy dog, again & again")",
        "\"caf\xC3\xA9 \xE2\x82\xAC 5 \xFF\xFE end of a longer text of some length\""};
    // A number whose double is infinite now and then.
    if (pick(400) == 0) return "1e400";
    return std::string(any(scalars));
  }

  std::string value(int depth) {
    // Depth 0 always takes a scalar, which ends the recursion. Above that, two picks in five give
    // a scalar, two an object and one an array.
    const int k = depth == 0 ? 0 : pick(5);
    std::string s = space();
    if (k <= 1) {
      s += scalar();
    } else if (k <= 3) {
      s += object(depth - 1);
    } else {
      s += '[';
      const int n = pick(4);
      for (int i = 0; i < n; ++i) s += (i > 0 ? "," : "") + value(depth - 1);
      s += space() + ']';
    }
    return s + space();
  }

  // `depth` is what the member values may still use, and `value` has already taken one off before
  // calling. From `value(3)` the objects get 2, 1 and 0, so at most three containers nest. Names
  // are drawn independently and may repeat.
  std::string object(int depth) {
    std::string s = "{";
    const int n = pick(6);
    for (int i = 0; i < n; ++i) s += (i > 0 ? "," : "") + name() + ':' + value(depth);
    return s + space() + '}';
  }

  // Mostly an object, often with a _meta that is one.
  std::string params(int depth) {
    // One time in eight params is any value at all, so it may be a scalar or an array, for which
    // the edit must decline.
    if (pick(8) == 0) return value(depth);
    std::string s = space() + "{";
    const int n = pick(5);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ',';
      // `name()` can also give `_meta`, plain or escaped, so an object and a value of another type
      // may compete for the name, and the last one has to decide.
      if (pick(3) == 0) {
        s += R"("_meta":)" + (pick(4) == 0 ? value(depth) : object(depth));
      } else {
        s += name() + ':' + value(depth);
      }
    }
    return s + space() + '}';
  }

  // Shared by all the methods: one more or one fewer draw anywhere changes everything generated
  // after it.
  std::mt19937 rng_;
};

TEST(AppendWithMetaMember, RandomMessagesAsTheTreeWritesThem) {
  messageMaker maker(20260728);
  int written = 0, unchanged = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string message = maker.message();
    // A message that is not valid would give nullopt on both sides and count as agreement, so a
    // mistake in the generator has to stop the test here.
    ASSERT_TRUE(isValid(message)) << shown(message);
    expectSameEdit(message);
    // Ends at the first difference, as the messages that follow would only bury it in reports.
    if (HasFailure()) break;
    (treeEdit(message) ? written : unchanged)++;
  }
  // Both answers must come up often enough to mean something.
  EXPECT_GT(written, 1000);
  EXPECT_GT(unchanged, 1000);
}

// Every input the fuzzers keep, as a message and inside params and _meta.
TEST(AppendWithMetaMember, FuzzCorpusAsTheTreeWritesIt) {
  std::size_t files = 0;
  // Exactly two levels are read. An entry directly below the corpus directory that is not itself a
  // directory makes the inner iterator throw.
  for (const auto& dir : std::filesystem::directory_iterator(QUZEL_FUZZ_CORPUS_DIR)) {
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
      // Binary mode keeps line ends and other control bytes as stored, where a platform would
      // otherwise translate them.
      std::ifstream in(file.path(), std::ios::binary);
      const std::string doc{std::istreambuf_iterator<char>(in), {}};
      SCOPED_TRACE(file.path().string());
      ++files;
      expectSameEdit(doc);
      // The same input now stands as params itself, then as `_meta`, then as a neighbour of a good
      // `_meta`. An input that is an object thus becomes in turn the place where `_meta` is added,
      // the place where the identity is added, and plain content to be sorted and rewritten.
      expectSameEdit(R"({"params":)" + doc + "}");
      expectSameEdit(R"({"params":{"_meta":)" + doc + "}}");
      expectSameEdit(R"({"id":1,"params":{"x":)" + doc + R"(,"_meta":{"progressToken":1}}})");
      if (HasFailure()) return;
    }
  }
  // An empty directory would otherwise pass without a single comparison.
  EXPECT_GT(files, 1000u) << "the corpus was not found in " << QUZEL_FUZZ_CORPUS_DIR;
}

// Nesting at the limit, with members to sort at every level, on a small stack.
TEST(AppendWithMetaMember, DeepMessagesOnASmallStack) {
  // The counts add up to `maxDepth` in each message. The first has root, params and `_meta`, then
  // `maxDepth - 3` objects; the second has root and params, `maxDepth - 3` arrays and one object.
  // In the last, root and `maxDepth - 2` objects are one level short, and the empty object `z` in
  // the innermost one makes up the difference.
  const std::string messages[] = {
      // root, params and _meta, then objects to the deepest level
      R"({"params":{"_meta":{"x":)" + nestedMembers(maxDepth - 3, R"("b":1,"a":)", "1") + "}}}",
      // arrays down to an object at the deepest level
      R"({"params":{"a":)" + std::string(maxDepth - 3, '[') + R"({"c":2,"b":1,"c":3})" +
          std::string(maxDepth - 3, ']') + "}}",
      // every level out of order
      R"({"z":[],"params":{"b":1,"a":2},"a":)" + nestedMembers(maxDepth - 1, R"("z":0,"a":)", "1") +
          "}",
      R"({"params":)" + nestedMembers(maxDepth - 2, R"("z":{},"_meta":)", "null") + "}",
  };
  for (const std::string& message : messages) {
    ASSERT_TRUE(isValid(message));
    std::optional<std::string> want, got;
    // Both edits run inside, so recursion that follows the nesting would show in either. The
    // results live outside, and the assertions follow the call because a failed ASSERT in the
    // lambda would leave only the lambda.
    runOnSmallStack([&] {
      want = treeEdit(message);
      got = streamEdit(message);
    });
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*want == *got) << shown(*got);
  }
}

// Large messages whose bytes are known without a tree: 64 MB of commas in one
// string and an array of 8 million zeros.
TEST(AppendWithMetaMember, LargeMessages) {
  // Ends with the brace that closes `_meta` and a comma, ready for the other member. `_` sorts
  // before the lower-case letters, so `_meta` comes before both `text` and `a`, and the rest of
  // params follows as it was.
  const std::string who =
      R"({"_meta":{"io.modelcontextprotocol/clientInfo":)" + std::string(kIdentity) + "},";
  const std::string commas(64 << 20, ',');
  std::string zeros = "0";
  // `8 << 20` is 8388608 zeros, with a comma between each two: 16777215 bytes of text.
  for (int i = 1; i < 8 << 20; ++i) zeros += ",0";
  const struct {
    std::string message, sent;
  } cases[] = {
      {R"({"params":{"text":")" + commas + R"("}})",
       R"({"params":)" + who + R"("text":")" + commas + R"("}})"},
      {R"({"params":{"a":[)" + zeros + "]}}", R"({"params":)" + who + R"("a":[)" + zeros + "]}}"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = streamEdit(c.message);
    ASSERT_TRUE(got.has_value());
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both texts in full when they
    // differ; `shown` keeps the report to the first 200 bytes.
    EXPECT_TRUE(c.sent == *got) << shown(*got);
  }
}

// Whichever allocation fails, the edit reports it and appends nothing; with
// every allocation served it writes the whole message.
TEST(AppendWithMetaMember, FailedAllocationsAreReported) {
  // The names run from k59 down to k0, so they arrive out of order. The entries alone take 1310
  // bytes, 50 of 22 and 10 of 21, which is above `kSmallMessage` and moves the records to the
  // heap.
  std::string many;
  for (int i = 0; i < 60; ++i) many += R"("k)" + std::to_string(59 - i) + R"(":[{"b":1,"a":2}],)";
  const struct {
    std::string message;
    int leastAllocations;
  } cases[] = {
      // records on the stack: the output is the one allocation
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":)"
       R"({"z":[{"b":1,"a":"é"}],"a":0.50},"_meta":{"progressToken":"t","a":1}}})",
       1},
      // records on the heap, and names that need decoding
      {R"({"id":1,"params":{"arguments":{)" + many + R"("a":0},"_meta":{"b":1}}})", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.size());
    const std::optional<std::string> want = treeEdit(c.message);
    ASSERT_TRUE(want);
    // Refers to the bytes of `c.message`, which stay in place through the whole loop. It can be
    // reused for each round, because the edit only reads it.
    const validText valid = *validate(c.message);
    int failures = 0;
    // Round k makes the k-th allocation of the edit fail. The loop has no bound of its own and
    // ends at the first round in which the edit succeeds without getting as far as that
    // allocation.
    for (std::size_t k = 1;; ++k) {
      std::string out(kPrefix);
      // Set after `out` is built, so that counting starts with the edit itself.
      failingAllocation = allocationCount + k;
      const reencoded r = appendWithMetaMember(out, valid, kMember, kIdentity);
      // Has to be read before the limit is cleared and before the checks below, which may allocate
      // and move the count.
      const bool reached = allocationCount >= failingAllocation;
      // Cleared before anything else runs, or an allocation made by the test framework could be
      // the one that fails.
      failingAllocation = 0;
      SCOPED_TRACE(k);
      if (r == reencoded::failed) {
        ++failures;
        // A failure reported before the chosen allocation was reached would have some other cause.
        EXPECT_TRUE(reached);
        EXPECT_EQ(kPrefix, out);
        continue;
      }
      ASSERT_EQ(reencoded::written, r);
      EXPECT_EQ(std::string(kPrefix) + *want, out);
      // Success with the allocation reached does not end the loop: `std::stable_sort`, for one,
      // can do its work without the extra memory it asks for. The output must be complete in that
      // case too, and later allocations still have to be tried.
      if (!reached) break;
    }
    // A lower bound, since the exact number depends on how the library's vectors and strings grow.
    // It shows that failures really took place and the loop did not pass at once.
    EXPECT_GE(failures, c.leastAllocations);
  }

  // A message too large for the memory at hand, then one that fits.
  const std::string large = R"({"params":{"text":")" + std::string(8 << 20, 'x') + R"("}})";
  const validText validLarge = *validate(large);
  // The message is a little over 8 MB and the edit reserves its full length and more in one piece.
  // The limit of 4 MB must therefore refuse it, and 64 MB leaves room.
  for (const std::size_t limit : {std::size_t{4} << 20, std::size_t{64} << 20}) {
    std::string out(kPrefix);
    largestAllocation = limit;
    const reencoded r = appendWithMetaMember(out, validLarge, kMember, kIdentity);
    // Lifted before the checks, whose expected text is itself larger than the first limit.
    largestAllocation = 0;
    if (limit < large.size()) {
      EXPECT_EQ(reencoded::failed, r);
      EXPECT_EQ(kPrefix, out);
    } else {
      EXPECT_EQ(reencoded::written, r);
      EXPECT_TRUE(
          std::string(kPrefix) + R"({"params":{"_meta":{"io.modelcontextprotocol/clientInfo":)" +
              std::string(kIdentity) + R"(},"text":")" + std::string(8 << 20, 'x') + R"("}})" ==
          out);
    }
  }
}

TEST(Validate, OnlyValidTextAndItsBytesUnchanged) {
  EXPECT_FALSE(validate(""));
  EXPECT_FALSE(validate("{\"a\":}"));
  // The brackets are balanced, so it is the nesting, one level beyond the limit, that is refused.
  EXPECT_FALSE(validate(std::string(maxDepth + 1, '[') + std::string(maxDepth + 1, ']')));
  const std::string text = " { \"a\" : [ 1 , \"<\" ] } \n";
  const std::optional<validText> v = validate(text);
  ASSERT_TRUE(v);
  // Equal addresses, not just equal text, show that the result is a view of the caller's bytes.
  // The caller has to keep them alive and unmodified while it is in use.
  EXPECT_EQ(text.data(), v->text().data());
  EXPECT_EQ(text.size(), v->text().size());
  std::string compact, stripped;
  appendCompact(compact, *v);
  appendStripped(stripped, *v);
  // Both forms drop the white space between tokens; they differ in the `<`, which the compact form
  // escapes and the stripped form leaves as written.
  EXPECT_EQ(R"({"a":[1,"\u003c"]})", compact);
  EXPECT_EQ(R"({"a":[1,"<"]})", stripped);
}

}  // namespace
}  // namespace quzel::json
