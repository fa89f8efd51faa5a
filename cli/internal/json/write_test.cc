// The writers: strings, numbers, compacted and stripped values.
#include "json/json.h"

#include <fast_float/fast_float.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "json/json_test_support.h"

namespace quzel::json {
namespace {

TEST(AppendString, EscapingRules) {
  const stringCase cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string_view("\0\x01\x1F\x0B\x0E", 5), "\"\\u0000\\u0001\\u001f\\u000b\\u000e\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"/ \x7F '", "\"/ \x7F '\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A stays
      // One \ufffd per ill-formed byte.
      {"\xFF", "\"\\ufffd\""},
      {"a\xC0\x80z", "\"a\\ufffd\\ufffdz\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xE2\x80", "\"\\ufffd\\ufffd\""},
      {"\xF0\x9F\x98", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      // The error message example: line feed, tab, 0x01, apostrophe, 0xFF.
      {"a\nb\tc\x01"
       "d'e\xFF",
       "\"a\\nb\\tc\\u0001d'e\\ufffd\""},
  };
  for (const stringCase& c : cases) {
    SCOPED_TRACE(printable(c.text));
    std::string out = "prefix:";
    appendString(out, c.text);
    EXPECT_EQ("prefix:" + std::string(c.written), out);
  }
}

// Each byte that appendString changes, at every offset of texts of many
// lengths, so that the block-wise copying of plain bytes meets it at each
// position of a block and near the end.
TEST(AppendString, SpecialBytesAtEveryOffset) {
  const stringCase specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x1F", "\\u001f"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\xFF", "\\ufffd"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"\x7F", "\x7F"},
      {"/", "/"},
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const stringCase& c : specials) {
        const std::string before(at, 'a'), after(length - at, 'b');
        std::string out;
        appendString(out, before + std::string(c.text) + after);
        ASSERT_EQ("\"" + before + std::string(c.written) + after + "\"", out)
            << printable(c.text) << " at " << at << " of " << length;
      }
    }
  }
}

struct numberCase {
  double value;
  std::string_view written;
};

TEST(AppendDouble, PlainAndExponentForms) {
  const numberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {100, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-1.5e-10, "-1.5e-10"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-32700, "-32700"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const numberCase& c : cases) {
    SCOPED_TRACE(c.written);
    std::string out;
    appendDouble(out, c.value);
    EXPECT_EQ(c.written, out);
  }
}

struct compactCase {
  std::string_view value;
  std::string_view compact;
  std::string_view stripped;
};

TEST(AppendCompact, RemovesWhitespaceAndEscapesOnlyWhatItMust) {
  const compactCase cases[] = {
      {"{ \"k\" : [ 1 , 2.50 ] }", "{\"k\":[1,2.50]}", "{\"k\":[1,2.50]}"},
      {"\"<a&b>\"", "\"\\u003ca\\u0026b\\u003e\"", "\"<a&b>\""},
      {" 1.0 ", "1.0", "1.0"},
      {"[1E2, -0.0, 1e-7]", "[1E2,-0.0,1e-7]", "[1E2,-0.0,1e-7]"},
      {"{\"b\":1, \"a\":2, \"b\":3}", "{\"b\":1,\"a\":2,\"b\":3}", "{\"b\":1,\"a\":2,\"b\":3}"},
      {"\"a b\\t\\u0041\\\"<\\\\\"", "\"a b\\t\\u0041\\\"\\u003c\\\\\"",
       "\"a b\\t\\u0041\\\"<\\\\\""},
      {"\"\xFF\xC0\x80\"", "\"\xFF\xC0\x80\"", "\"\xFF\xC0\x80\""},
      {"\"\xE2\x80\xA8 \xE2\x80\xA9\"", "\"\\u2028 \\u2029\"", "\"\xE2\x80\xA8 \xE2\x80\xA9\""},
      {"\"\xE2\x80\xAA\xE2\x82\xAC\"", "\"\xE2\x80\xAA\xE2\x82\xAC\"",
       "\"\xE2\x80\xAA\xE2\x82\xAC\""},
      {"\"\\/ \x7F\"", "\"\\/ \x7F\"", "\"\\/ \x7F\""},
      {"\r\n\t[ { } , [ ] , \"\" ]\r\n", "[{},[],\"\"]", "[{},[],\"\"]"},
      // Escapes already present stay as they are, also for <, >, & and the
      // line separators; an escaped reverse solidus does not hide what follows.
      {"\"\\u003c\\u2028\\\\<\"", "\"\\u003c\\u2028\\\\\\u003c\"", "\"\\u003c\\u2028\\\\<\""},
      {"\"\\\"<\"", "\"\\\"\\u003c\"", "\"\\\"<\""},
      // White space inside strings and member names is kept.
      {"{ \" a b \" : \" \\t \" }", "{\" a b \":\" \\t \"}", "{\" a b \":\" \\t \"}"},
      // Escaping applies to member names too.
      {"{\"<\":1}", "{\"\\u003c\":1}", "{\"<\":1}"},
      // U+2028 split by an ill-formed byte is not U+2028.
      {"\"\xE2\x80\xFF\xA8\"", "\"\xE2\x80\xFF\xA8\"", "\"\xE2\x80\xFF\xA8\""},
      {"\"\xE2\xE2\x80\xA9\"", "\"\xE2\\u2029\"", "\"\xE2\xE2\x80\xA9\""},
      {"[\"&\",\">\", true , null]", "[\"\\u0026\",\"\\u003e\",true,null]",
       "[\"&\",\">\",true,null]"},
  };
  for (const compactCase& c : cases) {
    SCOPED_TRACE(printable(c.value));
    std::string out = "x";
    EXPECT_TRUE(appendCompact(out, c.value));
    EXPECT_EQ("x" + std::string(c.compact), out);
    out = "x";
    EXPECT_TRUE(appendStripped(out, c.value));
    EXPECT_EQ("x" + std::string(c.stripped), out);
  }
}

// Every finite double, written and read back, is the same double, and the
// form follows the plain/exponent switch.
TEST(AppendDouble, RandomDoublesRoundTrip) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = random();
    if (i % 2 == 0) {
      // Half of them with exponents around the switch points.
      bits = (bits & 0x800FFFFFFFFFFFFFULL) |
             (static_cast<std::uint64_t>(1023 - 30 + static_cast<int>(random() % 110)) << 52);
    }
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    std::string out;
    appendDouble(out, x);
    SCOPED_TRACE(out);
    double back = 0;
    const auto [ptr, ec] = fast_float::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(std::errc{}, ec);
    ASSERT_EQ(out.data() + out.size(), ptr);
    ASSERT_EQ(bits, std::bit_cast<std::uint64_t>(back));
    ASSERT_TRUE(isValid(out));
    const double magnitude = std::fabs(x);
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    ASSERT_EQ(plain, out.find('e') == std::string::npos);
    if (!plain) {
      // d[.ddd]e[+-]N: one digit before the point, no leading zero in N.
      const std::size_t e = out.find('e');
      ASSERT_TRUE(out[e + 1] == '+' || out[e + 1] == '-');
      ASSERT_NE('0', out[e + 2]);
      const std::size_t first = x < 0 ? 1 : 0;
      ASSERT_TRUE(e == first + 1 || out[first + 1] == '.');
    }
  }
}

// Bytes that compaction drops or replaces at every offset, inside and
// outside strings.
TEST(AppendCompact, ChangedBytesAtEveryOffset) {
  struct change {
    std::string_view inString;
    std::string_view compact;
  };
  const change changes[] = {
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\\\"", "\\\""},
      {"\\\\", "\\\\"},
      {" ", " "},
      {"\xFF", "\xFF"},
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string before(at, 'a'), after(length - at, 'b');
      for (const change& c : changes) {
        std::string out;
        ASSERT_TRUE(appendCompact(out, "[\"" + before + std::string(c.inString) + after + "\"]"));
        ASSERT_EQ("[\"" + before + std::string(c.compact) + after + "\"]", out)
            << printable(c.inString) << " at " << at << " of " << length;
        out.clear();
        ASSERT_TRUE(appendStripped(out, "[\"" + before + std::string(c.inString) + after + "\"]"));
        ASSERT_EQ("[\"" + before + std::string(c.inString) + after + "\"]", out);
      }
      // White space between values at the same offsets.
      std::string spaced = "[\"" + before + "\"" + std::string(at % 4 + 1, " \t\r\n"[at % 4]) +
                           ",\r\n\"" + after + "\"]";
      std::string out;
      ASSERT_TRUE(appendCompact(out, spaced));
      ASSERT_EQ("[\"" + before + "\",\"" + after + "\"]", out);
    }
  }
}

TEST(AppendCompact, InvalidAppendsNothing) {
  for (const std::string_view bad : {"", "{", "{} {}", "[1,]", "\"a\nb\""}) {
    SCOPED_TRACE(printable(bad));
    std::string out = "x";
    EXPECT_FALSE(appendCompact(out, bad));
    EXPECT_FALSE(appendStripped(out, bad));
    EXPECT_EQ("x", out);
  }
}

}  // namespace
}  // namespace quzel::json
