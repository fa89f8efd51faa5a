// The validity test and the readers.
#include "json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_test_support.h"
#include "reference_json.h"

namespace quzel::json {
namespace {

// Checks the validity test and the readers mostly through tables: each row gives an input and the
// expected answer, and a trace names the row that fails. Other tests place special bytes at every
// offset of short strings, compare isValid with a reference reader on randomly edited documents,
// and count allocations through the replaced operator new. Output variables start with a marker
// value, so that a call which must leave them alone can be told from one that writes.
struct validityCase {
  std::string_view text;
  bool valid;
};

// Each row is judged as a whole text, so a valid value with anything but white space after it
// counts as invalid. Rows with a zero byte give their length, because a plain literal would end at
// that byte.
TEST(IsValid, FollowsTheGrammar) {
  const validityCase cases[] = {
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-0", true},
      {"42", true},
      {"-1.5e+10", true},
      {"1E2", true},
      {"1e-2", true},
      {"0.5", true},
      {"\"\"", true},
      {"\"x\"", true},
      {"{}", true},
      {"[]", true},
      {"[1,2,3]", true},
      {"{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}", true},
      {" \t\r\n{ \"k\" : [ 1 , 2.50 ] } \r\n\t ", true},
      {"{\"a\":1,\"a\":2}", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\uaBcD\"", true},
      // Lone surrogate escapes are valid syntax.
      {"\"\\ud800\"", true},
      {"\"\\udc00x\"", true},
      // Bytes from 0x20 up stand unescaped, ill-formed UTF-8 included.
      {"\"\xFF\xC0\x80\xED\xA0\x80\"", true},
      {"\"\x7F \xE2\x80\xA8\"", true},
      // Empty and white space only.
      {"", false},
      {" \t\r\n", false},
      // Not one value.
      {"{} {}", false},
      {"1 2", false},
      {"[1,2", false},
      {"{", false},
      {"[", false},
      {"]", false},
      {"}", false},
      {"[1,2]]", false},
      {"{\"a\":1}}", false},
      {"[1}", false},
      {"{\"a\":1]", false},
      // Comments, trailing commas, single quotes.
      {"// c\n1", false},
      {"/* c */ 1", false},
      {"[1] // c", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[,1]", false},
      {"[1,,2]", false},
      {"{,}", false},
      {"'a'", false},
      {"{'a':1}", false},
      // Objects need string names, colons and values.
      {"{a:1}", false},
      {"{1:1}", false},
      {"{\"a\"}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{\"a\"::1}", false},
      // Numbers.
      {"01", false},
      {"-01", false},
      {"00", false},
      {"+1", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"1.e3", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      {"1_000", false},
      {"1e+0", true},
      {"1E-01", true},  // leading zeros are allowed in the exponent
      {"-0.0e-0", true},
      {"2.", false},
      {"-.5", false},
      {"1e1.5", false},
      {"1.5.2", false},
      {"--1", false},
      {"[1 2]", false},
      {"{\"a\":1 \"b\":2}", false},
      {"[\"a\" , ]", false},
      {"[ 1\t,\r\n2 ]", true},
      // Literals.
      {"nul", false},
      {"nulll", false},
      {"True", false},
      {"NULL", false},
      {"tru", false},
      {"[tr]", false},
      {"[nulx]", false},
      {"[true1]", false},
      {"[1true]", false},
      // Strings.
      {"\"abc", false},
      {"\"\\\"", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\U0041\"", false},
      {"\"a\tb\"", false},
      {"\"a\nb\"", false},
      {std::string_view("\"a\0b\"", 5), false},
      {"\"\x1F\"", false},
      // Only the four JSON white space bytes are allowed around a value.
      {"\v1", false},
      {"1\f", false},
      {"\xC2\xA0"
       "1",
       false},
      {std::string_view("1\0", 2), false},
  };
  for (const validityCase& c : cases) {
    // Quoted and escaped, as many rows hold control bytes or ill-formed UTF-8 that would garble
    // the output.
    SCOPED_TRACE(printable(c.text));
    EXPECT_EQ(c.valid, isValid(c.text));
  }
}

// The control bytes 0x00 to 0x1F must be escaped in a string, and a raw one makes the text invalid
// wherever it stands.
TEST(IsValid, EveryControlByteInsideAStringIsInvalid) {
  for (int b = 0; b < 0x20; ++b) {
    // The byte is the third of a 13-byte body, with plain letters on both sides.
    const std::string s = std::string("\"ab") + static_cast<char>(b) + "cdefghijkl\"";
    EXPECT_FALSE(isValid(s)) << b;
  }
  // The other half of the rule: from 0x20 up any single byte may stand in a string, even 0x80 to
  // 0xFF, which are not UTF-8 alone. The quote and the backslash are skipped because they end the
  // string or start an escape.
  for (int b = 0x20; b < 0x100; ++b) {
    if (b == '"' || b == '\\') continue;
    const std::string s = std::string("\"abcdefghijk") + static_cast<char>(b) + "\"";
    EXPECT_TRUE(isValid(s)) << b;
  }
}

// The limit is inclusive and the same for arrays and objects: maxDepth open levels pass and one
// more fails. The scalar inside the innermost object adds no level.
TEST(IsValid, NestingLimit) {
  EXPECT_TRUE(isValid(nested(maxDepth)));
  EXPECT_FALSE(isValid(nested(maxDepth + 1)));
  EXPECT_TRUE(isValid(nestedObjects(maxDepth)));
  EXPECT_FALSE(isValid(nestedObjects(maxDepth + 1)));
  // Depth counts open containers, not containers seen.
  std::string wide = "[";
  // Three times maxDepth empty arrays stand side by side in one outer array, so no more than two
  // levels are ever open. A count that did not go down at each closing bracket would refuse this
  // text.
  for (int i = 0; i < 3 * maxDepth; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_TRUE(isValid(wide));
  // Mixed arrays and objects at depth 10000, where the bit of each level
  // matters for the closing bracket.
  std::string mixed;
  // Levels run object, array, array and repeat. At a depth of 10000 the innermost level is 9999, a
  // multiple of 3 and so an object, which needs a value after its colon.
  for (int i = 0; i < maxDepth; ++i) mixed += i % 3 == 0 ? "{\"k\":" : "[";
  for (int i = maxDepth - 1; i >= 0; --i) mixed += i % 3 == 0 ? "}" : "]";
  EXPECT_FALSE(isValid(mixed));  // the innermost object has no value
  mixed.clear();
  for (int i = 0; i < maxDepth; ++i) mixed += i % 3 == 0 ? "{\"k\":" : "[";
  // This one scalar is the value the innermost object lacked, and the same brackets now make a
  // valid text.
  mixed += "0";
  for (int i = maxDepth - 1; i >= 0; --i) mixed += i % 3 == 0 ? "}" : "]";
  EXPECT_TRUE(isValid(mixed));
  std::string swapped = mixed;
  // Only the last byte changes, so the mismatch shows up after every inner level has closed
  // properly.
  swapped[swapped.size() - 1] = ']';  // the outermost level is an object
  EXPECT_FALSE(isValid(swapped));
}

// A stop byte (quote, reverse solidus or control byte) at every offset of
// string bodies of many lengths, so that the block-wise skipping of plain
// bytes is exercised at each position of a block and near the end of input.
TEST(IsValid, StopBytesAtEveryOffsetOfAString) {
  // Up to 40 bytes cover two blocks of 16 and a tail of 8, so each offset is met both inside a
  // block and in the bytes after the last one.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string body(length, 'a');
      SCOPED_TRACE(testing::Message() << "length " << length << " at " << at);
      body[at] = '\x1F';
      EXPECT_FALSE(isValid("\"" + body + "\""));
      body[at] = '\x01';
      EXPECT_FALSE(isValid("\"" + body + "\""));
      body[at] = '"';  // the string ends there; anything after is left over
      EXPECT_FALSE(isValid("\"" + body + "\""));
      // Here the quote put in the body is the only closing one. The text is valid just when that
      // quote comes last: with length 5 and at 4 it reads "aaaa", while at 2 two letters are left
      // over.
      EXPECT_EQ(at + 1 == length, isValid("\"" + body));
      body[at] = '\\';
      // At the last offset the backslash escapes the closing quote instead, which leaves the
      // string open and is just as invalid.
      EXPECT_FALSE(isValid("\"" + body + "\""));  // \a is no escape
      // The n completes the escape \n. It stays in the body for the two checks below, where the
      // backslash is overwritten and the n is an ordinary letter.
      body.insert(at + 1, "n");
      EXPECT_TRUE(isValid("\"" + body + "\""));
      // A continuation byte without its lead byte: validity does not depend on well-formed UTF-8.
      body[at] = '\x80';
      EXPECT_TRUE(isValid("\"" + body + "\""));
      body[at] = '\x20';
      EXPECT_TRUE(isValid("\"" + body + "\""));
    }
    // Unterminated at every length.
    EXPECT_FALSE(isValid("\"" + std::string(length, 'a')));
  }
}

// Many small mutations of valid documents: each must be judged as the fuzz
// targets' reference reader, a plain recursive reading of the grammar,
// judges it.
TEST(IsValid, AgreesWithAReferenceParser) {
  const std::string seeds[] = {
      "{\"a\":[1,-2.5e+3,true,false,null],\"b\":{\"c\":\"d\\u0041\\n\"}}",
      " [ {} , [ ] , \"x\" , 0 , -0.0 , 1E2 ] ",
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\"}",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
  };
  // Mostly bytes that mean something in the grammar, so that an edit often makes a text that is
  // nearly valid; 0x01 and 0x80 stand for bytes refused and accepted inside a string.
  const std::string_view alphabet = "{}[]\":,\\ u0123456789-+.eEtrufalsn\t\n\r\x01\x80";
  // The seed is fixed, and the numbers are taken with % rather than through a standard
  // distribution, whose results may differ between libraries. A failing round therefore comes back
  // on the next run.
  std::mt19937 random(20240601);
  int valid = 0, invalid = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string s = seeds[random() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // The extra position lets an insertion land at the end, and keeps the divisor above zero if
      // earlier edits emptied the text. Erasing and replacing do nothing at that position.
      const std::size_t at = random() % (s.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          s.insert(at, 1, c);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = c;
          break;
      }
    }
    const bool expected = fuzz::reader::document(s).has_value();
    // Stops at the first disagreement and prints the text, since later rounds would add little.
    ASSERT_EQ(expected, isValid(s)) << printable(s);
    (expected ? valid : invalid)++;
  }
  // The mutations must reach both answers often enough to mean something.
  EXPECT_GT(valid, 1000);
  // Without these two bounds the test would also pass if nearly all edited texts were invalid and
  // both readers simply refused them.
  EXPECT_GT(invalid, 1000);
}

// Nesting as deep as the limit and one level deeper are both tried, as is a text that ends early,
// so neither the tracking of levels nor a failing return may allocate.
TEST(IsValid, DoesNotAllocate) {
  const std::string inputs[] = {
      nested(maxDepth),
      nestedObjects(maxDepth),
      nested(maxDepth + 1),
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":"
      "{\"name\":\"x\",\"arguments\":{\"q\":\"\\u00e9 \xFF\",\"n\":[1.5e3,-0,true,null]}}}",
      "[1,2",
  };
  {
    // Shows first that the replaced operator new is in effect. If it were not, the count would
    // stand still and the loop below would pass without proving anything.
    const std::size_t before = allocationCount;
    // Called directly: a new-expression whose block goes unused may be
    // left out altogether, and clang does leave it out.
    ::operator delete(::operator new(100));
    ASSERT_EQ(before + 1, allocationCount) << "the counter must see allocations";
  }
  for (const std::string& input : inputs) {
    // Taken right before the call, so that the strings built for the inputs are not counted.
    const std::size_t before = allocationCount;
    const bool valid = isValid(input);
    EXPECT_EQ(before, allocationCount) << input.substr(0, 40);
    // Of the five inputs only the one beyond the limit and the unfinished array are invalid.
    EXPECT_EQ(input != nested(maxDepth + 1) && input != "[1,2", valid);
  }
}

// Vertical tab and form feed are white space to the C library but not to JSON, so they stay and
// also shield what they enclose.
TEST(TrimWhitespace, OnlyJsonWhitespace) {
  EXPECT_EQ("{}", trimWhitespace(" \t\r\n{}\n\r\t "));
  EXPECT_EQ("\v{}\f", trimWhitespace("\v{}\f"));
  EXPECT_EQ("", trimWhitespace("  "));
}

// A minus sign and a digit both lead to number, which is what any first byte without a case of its
// own gives.
TEST(KindOf, FromFirstByte) {
  EXPECT_EQ(kind::null, kindOf("null"));
  EXPECT_EQ(kind::boolean, kindOf("true"));
  EXPECT_EQ(kind::boolean, kindOf("false"));
  EXPECT_EQ(kind::number, kindOf("-1"));
  EXPECT_EQ(kind::number, kindOf("0.5"));
  EXPECT_EQ(kind::string, kindOf("\"x\""));
  EXPECT_EQ(kind::array, kindOf("[]"));
  EXPECT_EQ(kind::object, kindOf("{}"));
}

// A name given twice is told twice, in the order of the text. The escaped name arrives as b, while
// the value beside it keeps its quotes and its \n escape as written.
TEST(ObjectReader, GivesNamesDecodedAndValuesExact) {
  objectReader r(
      "{ \"a\" : 1 , \"\\u0062\":\"x\\ny\",\"a\" :{ \"n\" : [ 1 , 2 ] } ,"
      "\"e\":[],\"z\":null}");
  std::string name;
  std::string_view value;
  // Copied into strings because the reader reuses name and replaces value at each step.
  std::vector<std::pair<std::string, std::string>> got;
  while (r.next(name, value)) got.emplace_back(name, std::string(value));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "\"x\\ny\""}, {"a", "{ \"n\" : [ 1 , 2 ] }"}, {"e", "[]"}, {"z", "null"},
  };
  EXPECT_EQ(want, got);
  // Once the closing brace has been met, further calls keep returning false.
  EXPECT_FALSE(r.next(name, value));
}

// Member names arrive decoded, so escaped and case-folded spellings of a
// field's name are recognised.
TEST(ObjectReader, NamesMatchFieldsAfterDecoding) {
  // The names decode to iD, to long s followed by um, and to the Kelvin sign followed by ey. The
  // last is long s again, this time as its raw bytes C5 BF instead of an escape.
  objectReader r("{\"\\u0069\\u0044\":1,\"\\u017fum\":2,\"\\u212Aey\":3,\"\xC5\xBFum\":4}");
  std::string name;
  std::string_view value;
  ASSERT_TRUE(r.next(name, value));
  EXPECT_TRUE(nameMatches(name, "id"));
  ASSERT_TRUE(r.next(name, value));
  EXPECT_TRUE(nameMatches(name, "sum"));
  ASSERT_TRUE(r.next(name, value));
  EXPECT_TRUE(nameMatches(name, "key"));
  ASSERT_TRUE(r.next(name, value));
  EXPECT_TRUE(nameMatches(name, "SUM"));
  EXPECT_EQ("4", value);
  EXPECT_FALSE(r.next(name, value));
}

// The closing brace stands where a name would have to start, so the very first call returns false.
TEST(ObjectReader, EmptyObject) {
  objectReader r("{ }");
  std::string name = "unchanged";
  std::string_view value;
  EXPECT_FALSE(r.next(name, value));
}

// What readMembers tells, one "depth name=value" line per member.
std::vector<std::string> membersTold(validText text) {
  std::vector<std::string> told;
  // Names and values are copied into the line at once: the name is a view of a buffer that the
  // walk overwrites at the next member of that level.
  readMembers(text, [&](int depth, std::string_view name, std::string_view value) {
    told.push_back(std::to_string(depth) + " " + std::string(name) + "=" + std::string(value));
  });
  return told;
}

// Each row goes through both ways of reading, on text already validated and in one pass with the
// test, and both must tell the same members in the same order.
TEST(ReadMembers, TellsTwoLevelsWhereEachValueEnds) {
  struct row {
    std::string text;
    std::vector<std::string> told;
  };
  // An inner member is told when its value ends, which is before the object around it ends. That
  // is why the two members of p come ahead of p itself, and why k, at the third level, appears
  // only within the value of m.
  const row rows[] = {
      {R"({"a":1,"b":"x"})", {"1 a=1", "1 b=\"x\""}},
      // A member's members come before it; deeper ones are not told.
      {R"({"p":{"n":"t","m":{"k":[1,{"d":2}]}},"z":null})",
       {"2 n=\"t\"", R"(2 m={"k":[1,{"d":2}]})", R"(1 p={"n":"t","m":{"k":[1,{"d":2}]}})",
        "1 z=null"}},
      // Objects inside an array are no member's members.
      {R"({"a":[{"x":1},2],"e":{},"f":[]})", {R"(1 a=[{"x":1},2])", "1 e={}", "1 f=[]"}},
      // Names decoded, values exact without the white space around them.
      {" { \"\\u0069d\" : 5 , \"p\" : { \"q\" : [ 1 ] } } ",
       {"1 id=5", "2 q=[ 1 ]", R"(1 p={ "q" : [ 1 ] })"}},
      {R"({"a":1,"a":2})", {"1 a=1", "1 a=2"}},
      {"{}", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    std::optional<validText> v = validate(r.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(r.told, membersTold(*v));
    // Testing and reading in one pass tells the same.
    std::vector<std::string> told;
    std::optional<validText> checked =
        readMembersIfValid(r.text, [&](int depth, std::string_view name, std::string_view value) {
          told.push_back(std::to_string(depth) + " " + std::string(name) + "=" +
                         std::string(value));
        });
    ASSERT_TRUE(checked.has_value());
    // The result covers the whole input, with the white space around the object.
    EXPECT_EQ(r.text, checked->text());
    EXPECT_EQ(r.told, told);
  }
}

// readMembers says false for a valid text that is no object, while readMembersIfValid still
// returns the text, because it reports validity and not the kind. The first row has objects at the
// second level, but inside an array.
TEST(ReadMembers, NonObjectsTellNothing) {
  for (std::string_view text : {"[{\"a\":{\"b\":1}}]", "5", "\"x\"", "null", "[]"}) {
    SCOPED_TRACE(text);
    int told = 0;
    const auto count = [&](int, std::string_view, std::string_view) { ++told; };
    // The result of validate is used without a check, which holds because all five texts are
    // valid.
    EXPECT_FALSE(readMembers(*validate(text), count));
    EXPECT_TRUE(readMembersIfValid(text, count).has_value());
    EXPECT_EQ(0, told);
  }
}

// Each text breaks at a different place: an object left open, something after it, a bad literal, a
// missing colon, no text at all, and an array closed by a brace.
TEST(ReadMembers, InvalidTextIsRefused) {
  const auto ignore = [](int, std::string_view, std::string_view) {};
  for (std::string_view text :
       {"{\"a\":1", "{\"a\":1} x", "{\"a\":tru}", "{\"a\" 1}", "", "{\"p\":{\"q\":[1,}}}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(readMembersIfValid(text, ignore).has_value());
  }
  // As deep as the validity test allows, and no deeper.
  const std::string deepest =
      "{\"a\":" + std::string(maxDepth - 1, '[') + std::string(maxDepth - 1, ']') + "}";
  // The object is itself one level, so maxDepth - 1 arrays inside it reach the limit exactly; the
  // next text has one array more and goes over.
  EXPECT_TRUE(readMembersIfValid(deepest, ignore).has_value());
  const std::string tooDeep =
      "{\"a\":" + std::string(maxDepth, '[') + std::string(maxDepth, ']') + "}";
  EXPECT_FALSE(readMembersIfValid(tooDeep, ignore).has_value());
}

// Commas inside a string or a nested container must not split an element, and white space within
// an element is kept while that around it is dropped.
TEST(ArrayReader, GivesElementsExact) {
  arrayReader r("[ 1 ,\"a,b\" , [ ] ,{\"x\":[1,2]},null ]");
  std::string_view element;
  std::vector<std::string> got;
  while (r.next(element)) got.emplace_back(element);
  EXPECT_EQ((std::vector<std::string>{"1", "\"a,b\"", "[ ]", "{\"x\":[1,2]}", "null"}), got);
  EXPECT_FALSE(r.next(element));
  arrayReader empty("[]");
  EXPECT_FALSE(empty.next(element));
}

// The name is the spelling met in the text, and the field is the one looked for.
struct nameCase {
  std::string_view name;
  std::string_view field;
  bool matches;
};

// Lengths in bytes may differ in a match: long s with um is four bytes against the three of sum.
// Rows such as "[" against "{" differ only in bit 0x20, which folds case for letters and must not
// do so for other bytes.
TEST(NameMatches, SimpleCaseFolding) {
  const nameCase cases[] = {
      {"id", "id", true},
      {"ID", "id", true},
      {"Id", "id", true},
      {"iD", "id", true},
      {"JSONRPC", "jsonrpc", true},
      {"jsonRpc", "jsonrpc", true},
      {"protocolversion", "protocolVersion", true},
      {"PROTOCOLVERSION", "protocolVersion", true},
      {"\xC5\xBF", "s", true},  // U+017F long s
      {"\xC5\xBF", "S", true},
      {"\xC5\xBFum", "sum", true},
      {"\xE2\x84\xAA", "k", true},  // U+212A Kelvin sign
      {"\xE2\x84\xAA"
       "ey",
       "Key", true},
      {"jsonrpc\xC5\xBF", "jsonrpcs", true},
      {"\xC5\xBF", "k", false},
      {"\xE2\x84\xAA", "s", false},
      {"id", "ids", false},
      {"ids", "id", false},
      {"", "id", false},
      {"", "", true},
      {"i", "id", false},
      {"\xC4\xB0"
       "d",
       "id", false},  // U+0130 does not fold simply to i
      {"\xC4\xB1"
       "d",
       "id", false},  // U+0131 dotless i
      {"\xEF\xBD\x89"
       "d",
       "id", false},  // fullwidth i
      {"\xFF"
       "d",
       "id", false},
      {"i_d", "i-d", false},
      {"@", "`", false},  // 0x40 and 0x60 are not letters
      {"[", "{", false},
      {"method", "method", true},
      {"METHOD", "method", true},
      {"methoD ", "method", false},
  };
  for (const nameCase& c : cases) {
    // Both sides are printed, since several rows share a field or a name.
    SCOPED_TRACE(printable(c.name) + " vs " + printable(c.field));
    EXPECT_EQ(c.matches, nameMatches(c.name, c.field));
  }
}

struct textCase {
  std::string_view value;
  bool ok;
  std::string_view text;  // expected out; "<unchanged>" when left as it was
};

// A call that succeeds replaces the text, except for null, which succeeds and keeps it. After a
// failure the old text must still be there in full, with no half-decoded string in its place.
TEST(ReadText, DecodesStrings) {
  constexpr std::string_view unchanged = "<unchanged>";
  // In the row with two high surrogates and a low one, the first becomes U+FFFD without using up
  // the second, which then pairs with the low one to give U+10000, or F0 90 80 80.
  const textCase cases[] = {
      {"\"abc\"", true, "abc"},
      {" \"abc\" \n", true, "abc"},
      {"\"\"", true, ""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"\\/\b\f\n\r\t"},
      {"\"\\u0061\\u00e9\\u20AC\"", true, "a\xC3\xA9\xE2\x82\xAC"},
      {"\"\\u0000\"", true, std::string_view("\0", 1)},
      {"\"\\ud83d\\ude00\"", true, "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00\"", true, "\xF0\x9F\x98\x80"},
      // Unpaired surrogate escapes become U+FFFD.
      {"\"\\ud800\"", true, "\xEF\xBF\xBD"},
      {"\"\\ud800x\"", true, "\xEF\xBF\xBDx"},
      {"\"\\udc00\\ud800\"", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\ud800\\u0041\"", true,
       "\xEF\xBF\xBD"
       "A"},
      {"\"\\ud800\\ud800\\udc00\"", true, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\"\\ud800\\n\"", true, "\xEF\xBF\xBD\n"},
      // Each ill-formed byte becomes one U+FFFD; well-formed bytes stay.
      {"\"a\xFF"
       "b\"",
       true,
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC0\x80\"", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\"", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\xAC\xF0\x9F\x98\x80\"", true, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"<&>\xE2\x80\xA8\"", true, "<&>\xE2\x80\xA8"},
      // null succeeds and leaves the text.
      {"null", true, unchanged},
      {" null ", true, unchanged},
      // Other values, invalid and empty input fail.
      {"1", false, unchanged},
      {"true", false, unchanged},
      {"false", false, unchanged},
      {"{}", false, unchanged},
      {"[\"a\"]", false, unchanged},
      {"", false, unchanged},
      {"   ", false, unchanged},
      {"\"abc", false, unchanged},
      {"\"a\" \"b\"", false, unchanged},
      {"\"a\nb\"", false, unchanged},
  };
  for (const textCase& c : cases) {
    SCOPED_TRACE(printable(c.value));
    // Set afresh for every row, so that a text left by the row before cannot pass for an unchanged
    // one.
    std::string out(unchanged);
    EXPECT_EQ(c.ok, readText(c.value, out));
    EXPECT_EQ(c.text, out);
  }
}

// Escapes and non-ASCII bytes at every offset of string bodies of many
// lengths.
TEST(ReadText, SpecialBytesAtEveryOffset) {
  // Each row pairs bytes as they stand in the JSON with the bytes expected after decoding.
  // Escapes, a well-formed sequence, an ill-formed byte and 0x7F, the last ASCII byte, all take
  // part.
  const stringCase specials[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\u00e9", "\xC3\xA9"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    // Here at may equal length, which puts the special bytes right before the closing quote.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const stringCase& c : specials) {
        // Different letters before and after make a lost, repeated or misplaced byte visible in
        // the comparison.
        const std::string before(at, 'a'), after(length - at, 'b');
        std::string out;
        ASSERT_TRUE(readText("\"" + before + std::string(c.text) + after + "\"", out));
        ASSERT_EQ(before + std::string(c.written) + after, out)
            << printable(c.text) << " at " << at << " of " << length;
      }
    }
  }
}

// Numbers beyond the range of a double fail, while those too small for one succeed as zero. Other
// kinds and invalid texts fail, and null succeeds; in these cases the variable keeps its value.
TEST(ReadDouble, NumbersAndNull) {
  struct doubleCase {
    std::string_view value;
    bool ok;
    double number;
  };
  // No row expects 42.5 as a number it has read, so finding it afterwards means that nothing was
  // written.
  constexpr double unchanged = 42.5;
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one below. The
  // rows with twenty-digit exponents check that such an exponent neither wraps around nor hides a
  // zero: 0e99999999999999999999 is still 0.
  const doubleCase cases[] = {
      {"1", true, 1},
      {"1.0", true, 1},
      {"1e0", true, 1},
      {"10e-1", true, 1},
      {" -2.5 ", true, -2.5},
      {"0", true, 0},
      {"1E2", true, 100},
      {"9007199254740993", true, 9007199254740992.0},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"5e-324", true, 5e-324},
      {"1e-400", true, 0},
      {"null", true, unchanged},
      {"1e400", false, unchanged},
      {"-1e400", false, unchanged},
      {"1.7976931348623159e308", false, unchanged},
      {"\"1\"", false, unchanged},
      {"true", false, unchanged},
      {"[]", false, unchanged},
      {"{}", false, unchanged},
      {"", false, unchanged},
      {"01", false, unchanged},
      {"NaN", false, unchanged},
      {"1e99999999999999999999", false, unchanged},
      {"0.000001e99999999999999999999", false, unchanged},
      {"1e-99999999999999999999", true, 0},
      {"0e99999999999999999999", true, 0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      // Exact rounding where it is hardest: halfway between two doubles
      // (ties to even), just past halfway, the smallest subnormal's
      // rounding boundary, and the largest subnormal's neighbourhood.
      {"1.00000000000000011102230246251565404236316680908203125", true, 1},
      {"1.000000000000000111022302462515654042363166809082031251", true, 1.0000000000000002},
      {"2.4703282292062328e-324", true, 5e-324},
      {"2.4703282292062327e-324", true, 0},
      {"2.2250738585072011e-308", true, 2.2250738585072011e-308},
      {"[1]", false, unchanged},
      {"1 2", false, unchanged},
  };
  for (const doubleCase& c : cases) {
    SCOPED_TRACE(printable(c.value));
    double out = unchanged;
    EXPECT_EQ(c.ok, readDouble(c.value, out));
    // Compared exactly and not within a tolerance, as the last bit is what the rounding rows are
    // about.
    EXPECT_EQ(c.number, out);
  }
  // The comparison above takes 0 and -0 as equal, so the sign of a zero needs checks of its own.
  // Starting from 1 shows that the zero was really written.
  double negativeZero = 1;
  ASSERT_TRUE(readDouble("-0", negativeZero));
  EXPECT_TRUE(negativeZero == 0 && std::signbit(negativeZero));
  double underflow = 1;
  // The underflow has to keep the sign too, so the result is -0.
  ASSERT_TRUE(readDouble("-1e-400", underflow));
  EXPECT_TRUE(underflow == 0 && std::signbit(underflow));
}

// Covers the three outcomes: an array gives its elements, null gives none and says so through
// present, and anything else fails.
TEST(ReadRawList, ArrayNullAndOthers) {
  std::vector<std::string_view> out;
  bool present = false;
  ASSERT_TRUE(readRawList(" [ {\"a\" : 1} , 2.50 , \"x\" ] ", out, present));
  EXPECT_TRUE(present);
  // The elements are views with their spelling kept: 2.50 keeps its last zero and the object its
  // inner space.
  EXPECT_EQ((std::vector<std::string_view>{"{\"a\" : 1}", "2.50", "\"x\""}), out);

  // An empty array and null both leave the list empty; only present tells them apart.
  ASSERT_TRUE(readRawList("[]", out, present));
  EXPECT_TRUE(present);
  EXPECT_TRUE(out.empty());

  // Filled beforehand to show that null really clears the list.
  out = {"stale"};
  ASSERT_TRUE(readRawList("null", out, present));
  EXPECT_FALSE(present);
  EXPECT_TRUE(out.empty());

  for (const std::string_view other : {"{}", "1", "\"[]\"", "true", "", "[1,", "[1] [2]"}) {
    SCOPED_TRACE(printable(other));
    // Both outputs get values that a failed call must not change. The quoted "[]" is a string
    // rather than an array, and "[1," begins like an array but is refused before anything is
    // stored.
    out = {"kept"};
    present = true;
    EXPECT_FALSE(readRawList(other, out, present));
    EXPECT_EQ(std::vector<std::string_view>{"kept"}, out);
    EXPECT_TRUE(present);
  }
}

}  // namespace
}  // namespace quzel::json
