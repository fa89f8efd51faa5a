// URL references as the relay reads them: the one parser behind the tool
// configuration (its query parameter, the origin's host) and the HTTP
// client's decisions (scheme, host and port, the password kept out of
// messages). Pure functions on text, without I/O; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quzel::url {

/// The parts of a URL reference. The views point into the parsed text.
struct parts {
  /// As written, without its ":"; empty when the reference has none.
  std::string_view scheme;
  /// "//" and an authority follow the scheme (or begin the reference).
  bool hasAuthority = false;
  /// The authority's user information as written, without its "@".
  std::string_view userinfo;
  bool hasUserinfo = false;
  /// Where the password (after the first ":" of the user information)
  /// begins and ends in the parsed text; both `npos` when there is none.
  std::size_t passwordBegin = std::string_view::npos;
  std::size_t passwordEnd = std::string_view::npos;
  /// The host with its port, %XX escapes resolved ("h:80", "[::1]:80");
  /// empty without an authority.
  std::string host;
  /// Everything before the query and the fragment.
  std::string_view base;
  /// The query without its "?".
  std::string_view rawQuery;
  /// The fragment with its "#"; empty when there is none.
  std::string_view fragment;
};

/// Parses a URL reference: an optional scheme, then "//" and an authority
/// when present, a path, a query and a fragment. Absent for a control
/// character before the fragment, a ":" with no scheme before it, a colon in
/// the first segment of a relative path, a malformed authority (an
/// unclosed "[", a port that is not digits, a character that has no place
/// in a host or in user information), or a malformed escape; `reason`, when
/// given, then says why, in words that never quote the reference.
std::optional<parts> parse(std::string_view reference, std::string* reason = nullptr);

/// The host of "host:port" or "[v6]:port" without the port and the
/// brackets. Only a bracketed IPv6 literal keeps its last ":digits".
std::string_view hostname(std::string_view hostPort);

/// The digits after the last ":" of "host:port" or "[v6]:port", which
/// `hostname` leaves out; empty when there are none.
std::string_view port(std::string_view hostPort);

/// `reference` as it may be shown: a password in it replaced by "***". A
/// reference that does not parse may still hold one; there everything from
/// the first ":" after "//" to the last "@" counts as the password, so that
/// one holding "/", "?" or "#" is hidden too.
std::string redacted(std::string_view reference);

/// The parameters of a query in order of first appearance, the values of a
/// repeated name gathered under it.
using queryValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

/// Reads a query (without its "?"): pairs split at "&", names from values at
/// the first "=", escapes resolved and "+" read as a space. Pairs that hold
/// a ";" or a malformed escape are dropped, as are empty pairs.
queryValues parseQuery(std::string_view rawQuery);

/// Writes `values` in form encoding, in their order: "name=value" pairs
/// joined by "&", unreserved bytes kept, space as "+", every other byte as
/// %XX in upper case.
std::string formEncode(const queryValues& values);

}  // namespace quzel::url
