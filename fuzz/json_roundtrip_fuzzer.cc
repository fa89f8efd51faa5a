// Compaction and the generic re-encoding: what is written is valid JSON and
// reads back, by the reference reader, to the values that were read; the
// streamed edit of params._meta writes the tree's bytes. Also the string and
// number writers on raw bytes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "check.h"
#include "reference_json.h"

namespace {

using quzel::fuzz::check;
using quzel::fuzz::value;
namespace json = quzel::json;
namespace ref = quzel::fuzz;

bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal values, members and elements in the same order; numbers spelled the
// same. This is what compaction must keep.
bool sameDocument(const value& a, const value& b) {
  if (a.t != b.t || a.boolean != b.boolean || a.text != b.text ||
      a.elements.size() != b.elements.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!sameDocument(a.elements[i], b.elements[i])) return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first ||
        !sameDocument(a.members[i].second, b.members[i].second)) {
      return false;
    }
  }
  return true;
}

// The members of an object as the generic tree sees them: ordered by the
// bytes of their names, the last of repeated names kept.
std::vector<const ref::member*> genericMembers(const value& v) {
  std::vector<const ref::member*> out;
  for (const auto& m : v.members) {
    auto same =
        std::find_if(out.begin(), out.end(), [&](const auto* p) { return p->first == m.first; });
    if (same != out.end()) {
      *same = &m;
    } else {
      out.push_back(&m);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
    return std::lexicographical_compare(
        a->first.begin(), a->first.end(), b->first.begin(), b->first.end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
  });
  return out;
}

// `written` is the generic re-encoding of `read`: objects in name order
// without repeats, the same texts, and numbers of the same double and the
// same decimal value.
bool sameGeneric(const value& read, const value& written) {
  if (read.t != written.t || read.boolean != written.boolean) return false;
  switch (read.t) {
    case value::type::null:
    case value::type::boolean:
      return true;
    case value::type::string:
      return read.text == written.text;
    case value::type::number:
      return sameDouble(ref::toDouble(read.text), ref::toDouble(written.text)) &&
             ref::decimalOf(read.text) == ref::decimalOf(written.text);
    case value::type::array:
      if (read.elements.size() != written.elements.size()) return false;
      for (std::size_t i = 0; i < read.elements.size(); ++i) {
        if (!sameGeneric(read.elements[i], written.elements[i])) return false;
      }
      return true;
    case value::type::object: {
      const auto members = genericMembers(read);
      if (members.size() != written.members.size()) return false;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i]->first != written.members[i].first ||
            !sameGeneric(members[i]->second, written.members[i].second)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

bool noSpaceOutsideStrings(std::string_view text) {
  std::string stripped;
  ref::appendStrippedRef(stripped, text);
  return stripped == text;
}

// Bytes the writers never leave unescaped inside a string: controls, <, >,
// & and the two line separators.
bool escapesSafely(std::string_view written) {
  for (std::size_t i = 0; i < written.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(written[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
    if (c == 0xE2 &&
        (written.substr(i, 3) == "\xE2\x80\xA8" || written.substr(i, 3) == "\xE2\x80\xA9")) {
      return false;
    }
  }
  return true;
}

void checkDocument(std::string_view text) {
  const std::optional<value> read = ref::reader::document(text);
  if (!read) return;

  std::string compact = "<";
  check(json::appendCompact(compact, text), "appendCompact of valid text");
  std::string wantCompact = "<";
  ref::appendCompactRef(wantCompact, read->raw);
  check(compact == wantCompact, "appendCompact bytes");
  const std::optional<value> compactRead =
      ref::reader::document(std::string_view(compact).substr(1));
  check(compactRead && sameDocument(*read, *compactRead), "compaction keeps the values");

  std::string stripped;
  check(json::appendStripped(stripped, text), "appendStripped of valid text");
  std::string wantStripped;
  ref::appendStrippedRef(wantStripped, read->raw);
  check(stripped == wantStripped, "appendStripped bytes");

  std::optional<json::tree> t = json::tree::parse(text);
  check(t.has_value() == !ref::holdsInfiniteNumber(*read), "tree verdict");
  if (!t) return;
  std::string written;
  t->write(written);
  const std::optional<value> writtenRead = ref::reader::document(written);
  check(writtenRead.has_value(), "the re-encoding is valid JSON");
  check(noSpaceOutsideStrings(written), "the re-encoding is compact");
  check(escapesSafely(written), "the re-encoding escapes");
  check(sameGeneric(*read, *writtenRead), "the re-encoding keeps the values");
  std::optional<json::tree> again = json::tree::parse(written);
  check(again.has_value(), "the re-encoding reads again");
  std::string rewritten;
  again->write(rewritten);
  check(rewritten == written, "the re-encoding is stable");

  // The edit that puts an identity into a message: params._meta replaced by
  // or kept as an object, one member set, everything else as it was.
  if (t->typeOf(t->root()) != json::tree::type::object) return;
  const std::optional<json::tree::node> params = t->member(t->root(), "params");
  if (!params || t->typeOf(*params) != json::tree::type::object) return;
  std::optional<json::tree::node> meta = t->member(*params, "_meta");
  if (!meta || t->typeOf(*meta) != json::tree::type::object) {
    meta = t->setEmptyObject(*params, "_meta");
  }
  t->setRaw(*meta, "io.modelcontextprotocol/clientInfo", R"({"name":"a","version":"1"})");
  std::string edited;
  t->write(edited);
  const std::optional<value> editedRead = ref::reader::document(edited);
  check(editedRead.has_value(), "the edited tree is valid JSON");
  const value* p = nullptr;
  for (const auto& m : editedRead->members) {
    if (m.first == "params") p = &m.second;
  }
  check(p != nullptr && p->t == value::type::object, "params stays an object");
  const value* m = nullptr;
  for (const auto& member : p->members) {
    if (member.first == "_meta") m = &member.second;
  }
  check(m != nullptr && m->t == value::type::object, "_meta is an object");
  bool found = false;
  for (const auto& member : m->members) {
    if (member.first == "io.modelcontextprotocol/clientInfo") {
      found = member.second.raw == R"({"name":"a","version":"1"})";
    }
  }
  check(found, "the identity stands in _meta as written");
}

// The tree's edit of params._meta, absent where the message goes unchanged.
std::optional<std::string> treeEdit(std::string_view message) {
  std::optional<json::tree> t = json::tree::parse(message);
  if (!t || t->typeOf(t->root()) != json::tree::type::object) return std::nullopt;
  const std::optional<json::tree::node> params = t->member(t->root(), "params");
  if (!params || t->typeOf(*params) != json::tree::type::object) return std::nullopt;
  std::optional<json::tree::node> meta = t->member(*params, "_meta");
  if (!meta || t->typeOf(*meta) != json::tree::type::object) {
    meta = t->setEmptyObject(*params, "_meta");
  }
  t->setRaw(*meta, "io.modelcontextprotocol/clientInfo", R"({"name":"a","version":"1"})");
  std::string out;
  t->write(out);
  return out;
}

// The streamed edit writes exactly the tree's bytes, or leaves the message
// unchanged where the tree does, appending nothing.
void checkStreamedEdit(std::string_view message) {
  const std::optional<std::string> want = treeEdit(message);
  const std::optional<json::validText> valid = json::validate(message);
  check(valid.has_value() == json::isValid(message), "validate agrees with isValid");
  if (!valid) {
    check(!want, "the tree edits only valid text");
    return;
  }
  std::string out = "<";
  const json::reencoded r = json::appendWithMetaMember(
      out, *valid, "io.modelcontextprotocol/clientInfo", R"({"name":"a","version":"1"})");
  check(r != json::reencoded::failed, "the streamed edit has the memory it needs");
  check(want.has_value() == (r == json::reencoded::written), "the streamed edit's verdict");
  check(out == "<" + want.value_or(""), "the streamed edit's bytes");
}

void checkString(std::string_view bytes) {
  std::string out;
  json::appendString(out, bytes);
  const std::optional<value> read = ref::reader::document(out);
  check(read && read->t == value::type::string, "appendString gives a string");
  check(read->text == ref::wellFormed(bytes), "appendString keeps the text");
  check(escapesSafely(out), "appendString escapes");
}

void checkDouble(std::string_view bytes) {
  if (bytes.size() < sizeof(double)) return;
  double x;
  std::memcpy(&x, bytes.data(), sizeof x);
  if (!std::isfinite(x)) return;
  std::string out;
  json::appendDouble(out, x);
  const std::optional<value> read = ref::reader::document(out);
  check(read && read->t == value::type::number, "appendDouble gives a number");
  check(sameDouble(ref::toDouble(out), x), "appendDouble round trip");
  const double magnitude = std::fabs(x);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  check(plain == (out.find('e') == std::string::npos), "appendDouble notation");
  // The digits are those of the shortest round trip, laid out without loss.
  char shortest[64];
  const auto r =
      std::to_chars(shortest, shortest + sizeof shortest, x, std::chars_format::scientific);
  check(ref::decimalOf(out) == ref::decimalOf(std::string_view(shortest, r.ptr)),
        "appendDouble gives the shortest digits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDocument(text);
  checkStreamedEdit(text);
  // The input as params, and as _meta, so that the edit reaches into it.
  checkStreamedEdit(R"({"id":1,"params":)" + std::string(text) + "}");
  checkStreamedEdit(R"({"params":{"_meta":)" + std::string(text) + R"(,"z":0}})");
  checkString(text);
  checkDouble(text);
  return 0;
}
