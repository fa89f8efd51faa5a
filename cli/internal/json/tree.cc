// The generic tree, the reference re-encoding.
#include <algorithm>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/scanner.h"

namespace quzel::json {

using namespace detail;

// Builds the tree from the events of one checked walk: the text is tested
// and read in the same pass.
struct tree::builder {
  tree& t;
  std::vector<node> filling;  // the arrays and objects being filled
  std::string name;           // the name of the next member

  // A new node, put into the container being filled.
  entry& add(type ty) {
    const node n = static_cast<node>(t.nodes_.size());
    t.nodes_.emplace_back();
    if (!filling.empty()) {
      entry& parent = t.nodes_[filling.back()];
      parent.children.push_back(n);
      if (parent.t == type::object) t.nodes_[n].name = std::move(name);
    }
    entry& e = t.nodes_[n];
    e.t = ty;
    return e;
  }

  bool scalar(const char* begin, const char* end) {
    switch (*begin) {
      case '{':
        add(type::object);
        return true;
      case '[':
        add(type::array);
        return true;
      case '"': {
        entry& e = add(type::string);
        decodeString({begin + 1, static_cast<std::size_t>(end - 1 - (begin + 1))}, e.text);
        return true;
      }
      case 't':
      case 'f':
        add(type::boolean).boolean = *begin == 't';
        return true;
      case 'n':
        add(type::null);
        return true;
      default: {
        const std::string_view original(begin, static_cast<std::size_t>(end - begin));
        entry& e = add(type::number);
        if (!readNumber(original, e.number)) return false;
        // Written as the double's shortest form only when that keeps the
        // number's decimal value; otherwise the number is kept as it was
        // spelled, so that re-encoding never alters a value.
        appendDouble(e.text, e.number);
        if (toDecimal(e.text) != toDecimal(original)) e.text = original;
        return true;
      }
    }
  }

  bool open(bool isObject, const char*) {
    const node n = static_cast<node>(t.nodes_.size());
    add(isObject ? type::object : type::array);
    filling.push_back(n);
    return true;
  }

  bool member(const char* body, const char* bodyEnd, const char*) {
    name.clear();
    decodeString({body, static_cast<std::size_t>(bodyEnd - body)}, name);
    return true;
  }

  bool close(bool isObject, const char*) {
    if (isObject) t.sortMembers(filling.back());
    filling.pop_back();
    return true;
  }
};

std::optional<tree> tree::parse(std::string_view text) {
  tree t;
  builder b{t, {}, {}};
  const char* const end = text.data() + text.size();
  const char* p = walkValue<true>(text.data(), end, b);
  if (p == nullptr || skipWhitespace(p, end) != end) return std::nullopt;
  return t;
}

void tree::sortMembers(node object) {
  std::vector<node>& members = nodes_[object].children;
  const auto byName = [this](node a, node b) { return nodes_[a].name < nodes_[b].name; };
  std::stable_sort(members.begin(), members.end(), byName);
  // Of members with the same name only the last one read survives.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && nodes_[members[i]].name == nodes_[members[i + 1]].name) {
      continue;
    }
    members[kept++] = members[i];
  }
  members.resize(kept);
}

tree::type tree::typeOf(node n) const { return n < nodes_.size() ? nodes_[n].t : type::null; }

std::optional<tree::node> tree::member(node object, std::string_view name) const {
  if (object >= nodes_.size() || nodes_[object].t != type::object) return std::nullopt;
  const std::vector<node>& members = nodes_[object].children;
  const auto it = std::lower_bound(
      members.begin(), members.end(), name,
      [this](node m, std::string_view n) { return std::string_view(nodes_[m].name) < n; });
  if (it == members.end() || nodes_[*it].name != name) return std::nullopt;
  return *it;
}

void tree::place(node object, node value) {
  std::vector<node>& members = nodes_[object].children;
  const std::string& name = nodes_[value].name;
  const auto it =
      std::lower_bound(members.begin(), members.end(), name,
                       [this](node m, const std::string& n) { return nodes_[m].name < n; });
  if (it != members.end() && nodes_[*it].name == name) {
    *it = value;
  } else {
    members.insert(it, value);
  }
}

tree::node tree::setEmptyObject(node object, std::string_view name) {
  const node n = static_cast<node>(nodes_.size());
  entry& e = nodes_.emplace_back();
  e.t = type::object;
  e.name = name;
  place(object, n);
  return n;
}

void tree::setRaw(node object, std::string_view name, std::string bytes) {
  const node n = static_cast<node>(nodes_.size());
  entry& e = nodes_.emplace_back();
  e.t = type::raw;
  e.name = name;
  e.text = std::move(bytes);
  place(object, n);
}

void tree::write(std::string& out) const {
  if (nodes_.empty()) {
    out += "null";
    return;
  }
  struct frame {
    node container;
    std::size_t next;
  };
  std::vector<frame> open;
  const auto begin = [&](node n) {
    const entry& e = nodes_[n];
    switch (e.t) {
      case type::null:
        out += "null";
        break;
      case type::boolean:
        out += e.boolean ? "true" : "false";
        break;
      case type::number:
      case type::raw:
        out += e.text;
        break;
      case type::string:
        appendString(out, e.text);
        break;
      case type::array:
      case type::object:
        out += e.t == type::object ? '{' : '[';
        open.push_back({n, 0});
        break;
    }
  };
  begin(root());
  while (!open.empty()) {
    frame& f = open.back();
    const entry& e = nodes_[f.container];
    const bool isObject = e.t == type::object;
    if (f.next == e.children.size()) {
      out += isObject ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (f.next > 0) out += ',';
    const node child = e.children[f.next++];
    if (isObject) {
      appendString(out, nodes_[child].name);
      out += ':';
    }
    begin(child);
  }
}

}  // namespace quzel::json
