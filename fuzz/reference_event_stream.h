// The event-stream rules written out plainly for the fuzz targets: the
// messages of a body and the pick of the answer to a request, built on the
// reference JSON reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reference_json.h"

namespace quzel::fuzz {

// Splits an event-stream body into its JSON messages, then picks the one that answers a given
// request id. referenceParse normalises line ends, cuts the text at blank lines and joins each
// event's data lines, keeping those that parse as JSON. referencePick takes that list and returns
// the first message whose id and members fit. Neither keeps state between calls.
inline bool isUnicodeSpace(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` without the white space at its start; bytes outside well-formed UTF-8
// end the removal.
inline std::string_view trimLeadingSpace(std::string_view s) {
  for (;;) {
    const std::size_t n = s.empty() ? 0 : utf8Length(s);
    if (n == 0) return s;
    const auto b = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]));
    };
    std::uint32_t c = 0;
    // utf8Length has already checked the continuation bytes, so every index used here lies within
    // `s`. For example, C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, a no-break space.
    switch (n) {
      case 1:
        c = b(0);
        break;
      case 2:
        c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        break;
      case 3:
        c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        break;
      default:
        c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        break;
    }
    if (!isUnicodeSpace(c)) return s;
    s.remove_prefix(n);
  }
}

inline std::vector<std::string> referenceParse(std::string_view body) {
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Only a CR directly before an LF is dropped, in a single pass: CR CR LF becomes CR LF, and a
    // lone CR stays in its line.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text += body[i];
  }
  std::vector<std::string> events;
  for (std::size_t from = 0;;) {
    const std::size_t sep = text.find("\n\n", from);
    // An empty body, or one ending in a separator, yields an empty last event, which has no data
    // lines and is skipped below.
    events.push_back(text.substr(from, sep == std::string::npos ? std::string::npos : sep - from));
    if (sep == std::string::npos) break;
    from = sep + 2;
  }
  std::vector<std::string> messages;
  for (const std::string& event : events) {
    std::vector<std::string> data;
    for (std::size_t from = 0;;) {
      const std::size_t nl = event.find('\n', from);
      const std::string line =
          event.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      if (line.rfind("data:", 0) == 0) {
        // All leading white space goes, not just one space; trailing space stays.
        data.emplace_back(trimLeadingSpace(std::string_view(line).substr(5)));
      }
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    if (data.empty()) continue;
    std::string joined = data[0];
    for (std::size_t i = 1; i < data.size(); ++i) joined += "\n" + data[i];
    if (!joined.empty() && reader::document(joined)) messages.push_back(joined);
  }
  return messages;
}

inline std::optional<std::string> referencePick(const std::vector<std::string>& messages,
                                                std::optional<std::string_view> id) {
  std::optional<value> wanted;
  // Without an id, or with one that does not parse, `wanted` stays empty, and sameID then matches
  // only a null id.
  if (id) wanted = reader::document(*id);
  for (const std::string& m : messages) {
    const std::optional<value> v = reader::document(m);
    if (!v || v->t != value::type::object) continue;
    const value* got = foldedMember(*v, "id");
    if (got == nullptr) continue;
    if (!sameID(got, wanted ? &*wanted : nullptr)) continue;
    // Presence is enough, so a null result counts too.
    if (foldedMember(*v, "result") || foldedMember(*v, "error")) return m;
  }
  return std::nullopt;
}

}  // namespace quzel::fuzz
