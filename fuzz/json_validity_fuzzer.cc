// The JSON validity test and the readers against the reference reader: the
// same verdict on every input, and on valid input the same kinds, members,
// elements, decoded texts and numbers; the envelope reader picks the same
// members by case folding.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "check.h"
#include "reference_json.h"
#include "relay/records.h"

namespace {

using quzel::fuzz::check;
using quzel::fuzz::value;
namespace json = quzel::json;
namespace ref = quzel::fuzz;

// Maps the reference reader's type tags onto the tested library's kinds, so that checkReaders can
// compare the two directly.
json::kind kindFor(value::type t) {
  switch (t) {
    case value::type::null:
      return json::kind::null;
    case value::type::boolean:
      return json::kind::boolean;
    case value::type::number:
      return json::kind::number;
    case value::type::string:
      return json::kind::string;
    case value::type::array:
      return json::kind::array;
    case value::type::object:
      return json::kind::object;
  }
  // Reached only if t holds none of the values cased above; without it control could run off the
  // end of a non-void function.
  return json::kind::null;
}

// The returned view points into s, so nothing is copied. Text of white space alone is emptied by
// the first loop, and the empty test then keeps the second from calling back() on an empty view.
std::string_view trimRef(std::string_view s) {
  while (!s.empty() && ref::isJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && ref::isJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The readers on a valid value `v` whose bytes are `text` (possibly with
// white space around them).
void checkReaders(std::string_view text, const value& v) {
  // The bare form goes to kindOf, arrayReader and objectReader; the other readers get text with
  // its outer white space and must cope with it themselves.
  std::string_view bare = trimRef(text);
  check(bare == v.raw, "raw bytes of the document");
  check(json::kindOf(bare) == kindFor(v.t), "kindOf");

  // The preset shows whether the reader wrote to its output: null must succeed yet leave it alone,
  // and other non-strings must fail and leave it alone.
  std::string decoded = "unchanged";
  const bool textRead = json::readText(text, decoded);
  if (v.t == value::type::string) {
    check(textRead && decoded == v.text, "readText of a string");
  } else if (v.t == value::type::null) {
    check(textRead && decoded == "unchanged", "readText of null");
  } else {
    check(!textRead && decoded == "unchanged", "readText of a non-string");
  }

  double number = 12.5;
  const bool numberRead = json::readDouble(text, number);
  if (v.t == value::type::number) {
    const double want = ref::toDouble(v.text);
    // A number such as 1e400 is valid JSON but infinite as a double, so the reader must refuse it
    // although isValid accepts it.
    if (std::isinf(want)) {
      check(!numberRead, "readDouble of a number beyond a double");
    } else {
      // Comparing bytes rather than using == tells -0 from 0.
      check(numberRead && std::memcmp(&number, &want, sizeof want) == 0, "readDouble of a number");
    }
  } else if (v.t == value::type::null) {
    check(numberRead && number == 12.5, "readDouble of null");
  } else {
    check(!numberRead && number == 12.5, "readDouble of a non-number");
  }

  // Both outputs start out dirty. An array must replace the old entry ([1,2] gives a size of 2,
  // not 3), null must clear the list and the flag, and a refused value must leave both as they
  // were.
  std::vector<std::string_view> list{"x"};
  bool present = true;
  const bool listRead = json::readRawList(text, list, present);
  if (v.t == value::type::array) {
    check(listRead && present && list.size() == v.elements.size(), "readRawList of an array");
    json::arrayReader elements(bare);
    std::string_view element;
    std::size_t i = 0;
    while (elements.next(element)) {
      // The bound on i comes first so that an extra element fails the check before any indexing;
      // list has the same size, so the bound covers it too.
      check(i < v.elements.size() && element == v.elements[i].raw && list[i] == element,
            "array element");
      ++i;
    }
    // Catches a reader that stops early, which the check inside the loop can't see.
    check(i == v.elements.size(), "array element count");
  } else if (v.t == value::type::null) {
    check(listRead && !present && list.empty(), "readRawList of null");
  } else {
    check(!listRead && present && list.size() == 1, "readRawList of another value");
  }

  if (v.t == value::type::object) {
    json::objectReader members(bare);
    std::string name;
    std::string_view member;
    std::size_t i = 0;
    while (members.next(name, member)) {
      // Members are compared by position, so order counts as well as content.
      check(i < v.members.size() && name == v.members[i].first && member == v.members[i].second.raw,
            "object member");
      // Both outcomes are compared, so a name that wrongly matches fails just like one that
      // wrongly doesn't.
      for (std::string_view field :
           {"jsonrpc", "id", "method", "params", "result", "error", "name", "kind", "s"}) {
        check(json::nameMatches(name, field) == ref::foldedEquals(name, field), "nameMatches");
      }
      ++i;
    }
    check(i == v.members.size(), "object member count");
  }

  quzel::relay::jsonRPCEnvelope env;
  const bool envelopeRead = quzel::relay::readEnvelope(text, env);
  check(envelopeRead == (v.t == value::type::object || v.t == value::type::null),
        "readEnvelope verdict");
  // Pairs each JSON name with a pointer to its envelope field, so one loop can check them all.
  const std::pair<const char*, quzel::relay::rawJSON quzel::relay::jsonRPCEnvelope::*> fields[] = {
      {"jsonrpc", &quzel::relay::jsonRPCEnvelope::JSONRPC},
      {"method", &quzel::relay::jsonRPCEnvelope::Method},
      {"id", &quzel::relay::jsonRPCEnvelope::ID},
      {"params", &quzel::relay::jsonRPCEnvelope::Params},
      {"result", &quzel::relay::jsonRPCEnvelope::Result},
      {"error", &quzel::relay::jsonRPCEnvelope::Error}};
  for (const auto& [field, member] : fields) {
    // For anything but an object nothing is wanted, so each field must be empty, both after null,
    // which reads successfully, and after a refused value.
    const value* want = v.t == value::type::object ? ref::foldedMember(v, field) : nullptr;
    const quzel::relay::rawJSON got = env.*member;
    // A member that is there with the value null is still wanted: for {"id":null} the field must
    // hold the raw text null, not be absent.
    check(want == nullptr ? !got.has_value() : got.has_value() && *got == want->raw,
          "envelope member");
  }
}

// Nested values are read the same way too (the first `budget` of them), so
// that the readers meet values of every kind.
void checkNested(std::string_view text, const value& v, int& budget) {
  // The value itself is checked before the budget is touched, so a budget of 8 allows at most nine
  // calls of checkReaders: the document and eight nested values.
  checkReaders(text, v);
  for (const value& e : v.elements) {
    // The budget is shared by reference across the whole depth-first walk. Once it falls below
    // zero, each enclosing loop also stops at its next child, so an early deep branch can use it
    // up before later siblings are reached.
    if (--budget < 0) return;
    checkNested(e.raw, e, budget);
  }
  for (const auto& m : v.members) {
    if (--budget < 0) return;
    checkNested(m.second.raw, m.second, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<value> v = ref::reader::document(text);
  check(json::isValid(text) == v.has_value(), "isValid verdict");
  // Trimming is compared for invalid text as well, since it doesn't depend on the verdict.
  check(json::trimWhitespace(text) == trimRef(text), "trimWhitespace");
  if (v) {
    int budget = 8;
    checkNested(text, *v, budget);
    return 0;
  }
  // Invalid text: every reader refuses it and changes nothing.
  std::string out = "kept";
  // The call is the left operand of &&, so the comparison sees the output after the call. The same
  // string then serves the two append checks below, and must still read "kept" after each.
  check(!json::readText(text, out) && out == "kept", "readText of invalid text");
  double number = 1;
  check(!json::readDouble(text, number) && number == 1, "readDouble of invalid text");
  std::vector<std::string_view> list;
  bool present = false;
  check(!json::readRawList(text, list, present) && list.empty() && !present,
        "readRawList of invalid text");
  check(!json::appendCompact(out, text) && out == "kept", "appendCompact of invalid text");
  check(!json::appendStripped(out, text) && out == "kept", "appendStripped of invalid text");
  check(!json::tree::parse(text).has_value(), "tree of invalid text");
  quzel::relay::jsonRPCEnvelope env;
  check(!quzel::relay::readEnvelope(text, env) && !env.ID && !env.Method,
        "readEnvelope of invalid text");
  return 0;
}
