// Unicode helpers shared by the line reader, the client identity and the
// event-stream reader: UTF-8 decoding and the White_Space property; and the
// ASCII trim of protocol lines such as HTTP header lines. Pure functions, any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quzel::text {

/// One decoded UTF-8 sequence: the code point and its length in bytes.
/// An ill-formed sequence decodes as {U+FFFD, 1} with `valid` false.
struct rune {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

/// Decodes the well-formed UTF-8 sequence at the start of `s` (which must not
/// be empty). Overlong forms, surrogates and values above U+10FFFF are
/// ill-formed.
rune decodeRune(std::string_view s);

/// True for the characters with the Unicode White_Space property: tab, line
/// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
/// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpace(char32_t c);

/// `s` without white space at its start. A byte that is not well-formed UTF-8
/// ends the removal.
std::string_view trimLeftSpace(std::string_view s);

/// `s` without white space at its end. A byte that is not well-formed UTF-8
/// ends the removal.
std::string_view trimRightSpace(std::string_view s);

/// `s` without white space at either end.
std::string_view trimSpace(std::string_view s);

/// True when every byte of `s` belongs to a well-formed UTF-8 sequence.
bool isValidUTF8(std::string_view s);

/// Appends `s` with each byte that does not belong to a well-formed UTF-8
/// sequence replaced by U+FFFD (as `decodeRune` reads it).
void appendValidUTF8(std::string& out, std::string_view s);

/// `s` without spaces, horizontal tabs, carriage returns and line feeds at
/// either end: the white space of HTTP header lines, and nothing else.
std::string_view trimASCIISpace(std::string_view s);

}  // namespace quzel::text
