#include "text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quzel::text {
namespace {

// The UTF-8 encoding of a scalar value.
std::string encode(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

struct runeCase {
  std::string_view bytes;
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

TEST(DecodeRune, WellFormedAndIllFormedSequences) {
  const runeCase cases[] = {
      {"A", U'A', 1, true},
      {std::string_view("\0", 1), 0, 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC3\xA9xyz", 0xE9, 2, true},  // only the first character
      // Overlong forms.
      {"\xC0\x80", 0xFFFD, 1, false},
      {"\xC1\xBF", 0xFFFD, 1, false},
      {"\xE0\x9F\xBF", 0xFFFD, 1, false},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      // Surrogates.
      {"\xED\xA0\x80", 0xFFFD, 1, false},
      {"\xED\xBF\xBF", 0xFFFD, 1, false},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      // Lone continuation byte, truncated and interrupted sequences.
      {"\x80", 0xFFFD, 1, false},
      {"\xBF", 0xFFFD, 1, false},
      {"\xC3", 0xFFFD, 1, false},
      {"\xE2\x80", 0xFFFD, 1, false},
      {"\xF0\x9F\x98", 0xFFFD, 1, false},
      {"\xE2\x41\x80", 0xFFFD, 1, false},
      {"\xF0\x9F\x98\x41", 0xFFFD, 1, false},
  };
  for (const runeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const rune r = decodeRune(c.bytes);
    EXPECT_EQ(c.codePoint, r.codePoint);
    EXPECT_EQ(c.length, r.length);
    EXPECT_EQ(c.valid, r.valid);
  }
}

TEST(DecodeRune, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = encode(c) + "\x80";
    const rune r = decodeRune(s);
    ASSERT_TRUE(r.valid) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(c, r.codePoint);
    ASSERT_EQ(s.size() - 1, r.length);
  }
}

// Every lead byte followed by every pair of continuation bytes and by
// representatives of all other kinds of byte, alone and followed by a
// continuation byte, decodes as valid exactly when it starts with the one
// encoding of a scalar value; an invalid start is always {U+FFFD, 1}.
TEST(DecodeRune, AcceptsOnlyShortestEncodingsOfScalarValues) {
  std::vector<unsigned char> followers = {0x00, 0x41, 0x7F, 0xC0, 0xC1, 0xC2, 0xDF,
                                          0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int b = 0x80; b <= 0xBF; ++b) followers.push_back(static_cast<unsigned char>(b));
  for (int lead = 0; lead < 0x100; ++lead) {
    for (const unsigned char second : followers) {
      for (const unsigned char third : followers) {
        const char bytes[4] = {static_cast<char>(lead), static_cast<char>(second),
                               static_cast<char>(third), '\x80'};
        for (const std::size_t size : {std::size_t{3}, std::size_t{4}}) {
          const rune r = decodeRune(std::string_view(bytes, size));
          if (!r.valid) {
            ASSERT_EQ(U'\uFFFD', r.codePoint);
            ASSERT_EQ(1u, r.length);
            continue;
          }
          ASSERT_FALSE(r.codePoint >= 0xD800 && r.codePoint <= 0xDFFF);
          ASSERT_LE(r.codePoint, 0x10FFFFu);
          ASSERT_EQ(encode(r.codePoint), std::string(bytes, r.length))
              << lead << " " << int{second} << " " << int{third};
        }
      }
    }
  }
}

TEST(IsSpace, ExactlyTheWhiteSpaceProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = std::find(std::begin(spaces), std::end(spaces), c) != std::end(spaces);
    ASSERT_EQ(expected, isSpace(c)) << std::hex << static_cast<std::uint32_t>(c);
    count += expected;
  }
  EXPECT_EQ(25, count);
  // Near misses.
  EXPECT_FALSE(isSpace(0x200B));  // zero width space
  EXPECT_FALSE(isSpace(0xFEFF));  // byte order mark
  EXPECT_FALSE(isSpace(0x180E));  // Mongolian vowel separator
  EXPECT_FALSE(isSpace(0x1C));
}

struct trimCase {
  std::string_view input;
  std::string_view left;
  std::string_view right;
  std::string_view both;
};

TEST(Trim, RemovesWhiteSpaceUpToTheFirstOtherCharacter) {
  const trimCase cases[] = {
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"  a b  ", "a b  ", "  a b", "a b"},
      {" \t\n\v\f\r", "", "", ""},
      {"{\"a\":1}\r\n", "{\"a\":1}\r\n", "{\"a\":1}", "{\"a\":1}"},
      {"\r\n x", "x", "\r\n x", "x"},
      // U+0085, U+00A0, U+1680, U+2000, U+200A around x.
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A",
       "x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "\xC2\x85\xC2\xA0x", "x"},
      // U+2028, U+2029, U+202F, U+205F, U+3000.
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "\xE2\x80\xA8\xE2\x80\xA9x", "x"},
      // U+200B is not white space.
      {"\xE2\x80\x8B x \xE2\x80\x8B", "\xE2\x80\x8B x \xE2\x80\x8B", "\xE2\x80\x8B x \xE2\x80\x8B",
       "\xE2\x80\x8B x \xE2\x80\x8B"},
      // An ill-formed byte stops the removal from its side.
      {" \xFF x \xFF ", "\xFF x \xFF ", " \xFF x \xFF", "\xFF x \xFF"},
      {"\xFF  ", "\xFF  ", "\xFF", "\xFF"},
      {"  \x80", "\x80", "  \x80", "\x80"},
      // A truncated U+00A0 (lone lead byte) is not white space.
      {"\xC2 x \xC2", "\xC2 x \xC2", "\xC2 x \xC2", "\xC2 x \xC2"},
      // A continuation byte after a space ends the right trim.
      {"x \xA0", "x \xA0", "x \xA0", "x \xA0"},
      // Overlong encoding of a space (C0 A0) is not white space.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      // Non-space multi-byte characters at the ends are kept whole.
      {" \xC3\xA9 ", "\xC3\xA9 ", " \xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80\xE3\x80\x80", "\xF0\x9F\x98\x80\xE3\x80\x80", "\xF0\x9F\x98\x80",
       "\xF0\x9F\x98\x80"},
  };
  for (const trimCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(c.left, trimLeftSpace(c.input));
    EXPECT_EQ(c.right, trimRightSpace(c.input));
    EXPECT_EQ(c.both, trimSpace(c.input));
  }
}

TEST(Trim, EveryWhiteSpaceCharacterAtEitherEnd) {
  for (char32_t c = 0; c <= 0x3000; ++c) {
    if (c == 'x') continue;
    const std::string ch = encode(c);
    const std::string padded = ch + ch + "x" + ch + ch;
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<std::uint32_t>(c));
    if (isSpace(c)) {
      ASSERT_EQ("x", trimSpace(padded));
      ASSERT_EQ("x" + ch + ch, trimLeftSpace(padded));
      ASSERT_EQ(ch + ch + "x", trimRightSpace(padded));
    } else {
      ASSERT_EQ(padded, trimSpace(padded));
    }
  }
}

TEST(Trim, ResultIsAViewIntoTheInput) {
  const std::string_view input = "  abc  ";
  const std::string_view trimmed = trimSpace(input);
  EXPECT_EQ(input.data() + 2, trimmed.data());
  EXPECT_EQ(3u, trimmed.size());
}

// Output lines must be valid UTF-8: each byte outside a well-formed
// sequence becomes U+FFFD, and nothing else changes (the ASCII runs are
// read eight bytes at a time, so the table puts bad bytes at every offset).
TEST(ValidUTF8, ReplacesEachIllFormedByte) {
  struct row {
    std::string_view in;
    std::string_view out;
  };
  const row rows[] = {
      {"", ""},
      {"plain ascii text, longer than eight", "plain ascii text, longer than eight"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF\xFE bad \xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD bad \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"1234567\xFF", "1234567\xEF\xBF\xBD"},
      {"12345678\xFF", "12345678\xEF\xBF\xBD"},
      {"123456789\xE2\x82", "123456789\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const row& r : rows) {
    std::string out = "<";
    appendValidUTF8(out, r.in);
    EXPECT_EQ("<" + std::string(r.out), out) << r.in;
    EXPECT_EQ(r.in == r.out, isValidUTF8(r.in)) << r.in;
    EXPECT_TRUE(isValidUTF8(out)) << r.in;
  }
}

// HTTP's white space only: no vertical tab, form feed or Unicode space.
TEST(TrimASCIISpace, SpaceTabCarriageReturnLineFeed) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t value \t\r\n", "value"},
      {"\r\n", ""},
      {"a b", "a b"},
      {"\va\f", "\va\f"},
      {"\xC2\xA0"
       "a"
       "\xC2\xA0",
       "\xC2\xA0"
       "a"
       "\xC2\xA0"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(want, trimASCIISpace(in));
  }
}

}  // namespace
}  // namespace quzel::text
