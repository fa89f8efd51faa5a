#include "text/text.h"

#include <cstdint>
#include <cstring>

namespace quzel::text {

namespace {

constexpr rune kInvalid{U'\uFFFD', 1, false};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

rune decodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  // The second byte's range depends on the first (Unicode Table 3-7): this is
  // what rules out overlong forms, surrogates and values above U+10FFFF.
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (n < length) return kInvalid;
  if (p[1] < lo || p[1] > hi) return kInvalid;
  cp = (cp << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(p[i])) return kInvalid;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return {cp, length, true};
}

bool isSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    const rune r = decodeRune(s);
    if (!r.valid || !isSpace(r.codePoint)) break;
    s.remove_prefix(r.length);
  }
  return s;
}

std::string_view trimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // The last character starts at the nearest byte that is not a
    // continuation byte, at most four bytes back; it counts only when it is
    // well-formed and ends exactly at the end of `s`.
    std::size_t start = s.size() - 1;
    const std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && isContinuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    const rune r = decodeRune(s.substr(start));
    if (!r.valid || start + r.length != s.size() || !isSpace(r.codePoint)) {
      break;
    }
    s.remove_suffix(r.length);
  }
  return s;
}

std::string_view trimSpace(std::string_view s) { return trimRightSpace(trimLeftSpace(s)); }

namespace {

// The length of the leading run of ASCII bytes, eight at a time.
std::size_t asciiPrefix(std::string_view s) {
  std::size_t i = 0;
  // Long runs of ASCII (most of a large reply) are passed 32 bytes at a
  // time; the words of a block are tested together.
  for (; i + 32 <= s.size(); i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, s.data() + i, 32);
    if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) != 0) break;
  }
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  for (;;) {
    s.remove_prefix(asciiPrefix(s));
    if (s.empty()) return true;
    const rune r = decodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.length);
  }
}

void appendValidUTF8(std::string& out, std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  for (;;) {
    std::size_t ascii = asciiPrefix(s);
    out.append(s.substr(0, ascii));
    s.remove_prefix(ascii);
    if (s.empty()) return;
    const rune r = decodeRune(s);
    if (r.valid) {
      out.append(s.substr(0, r.length));
    } else {
      out.append(replacement);
    }
    s.remove_prefix(r.length);
  }
}

std::string_view trimASCIISpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace quzel::text
