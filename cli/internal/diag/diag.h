// The opt-in diagnostics log (QUZEL_LOG): one line per event, appended to a
// file or written to standard error, with every value from outside made
// safe to show. Held by the relay context; every operation may be called
// from any thread. Disabled (the setting empty), an event costs one test of
// a member and writes nothing anywhere.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "httpc/http_client.h"

namespace quzel::diag {

/// The size a log file may reach before it is renamed to "<path>.1".
inline constexpr std::uint64_t defaultMaxBytes = std::uint64_t{10} << 20;

/// One `key=value` of an event line. Text values are cut to 64 bytes and
/// every byte outside printable ASCII, and space, "=" and "\", is written as
/// \xNN; a URL value loses its user information and everything from "?" or
/// "#" first. An absent field (see `maybe`) is left out of the line.
struct field {
  enum class kind { text, number, url, absent };
  field(std::string_view k, std::string_view v) : key(k), value(v) {}
  field(std::string_view k, const char* v) : key(k), value(v) {}
  field(std::string_view k, const std::string& v) : key(k), value(v) {}
  template <typename N>
  requires std::is_integral_v<N> field(std::string_view k, N n)
      : key(k), how(kind::number), number(static_cast<std::int64_t>(n)) {}

  std::string_view key;
  std::string_view value;
  kind how = kind::text;
  std::int64_t number = 0;
};

/// A URL field (see `field`).
inline field url(std::string_view key, std::string_view value) {
  field f(key, value);
  f.how = field::kind::url;
  return f;
}

/// A text field that is left out when `value` is empty.
inline field maybe(std::string_view key, std::string_view value) {
  field f(key, value);
  if (value.empty()) f.how = field::kind::absent;
  return f;
}

class log {
 public:
  /// A log as QUZEL_LOG's value `setting` asks: empty, none; "-", standard
  /// error; anything else, the file of that path, opened for appending and
  /// created when missing. A file that cannot be opened is said once on
  /// standard error ("quzel: cannot write the log PATH: REASON"), and the
  /// log is then off. `maxBytes` bounds the file (tests set a small bound).
  explicit log(std::string_view setting, std::uint64_t maxBytes = defaultMaxBytes);
  ~log();
  log(const log&) = delete;
  log& operator=(const log&) = delete;

  bool enabled() const { return out_ != nullptr; }

  /// Writes one line, "TIME PID NAME key=value ...", with one write. A file
  /// that would pass the bound is first renamed to "<path>.1" (replacing
  /// the one there) and a new one begun. A write that fails is said once
  /// on standard error, as above, and the log is then off.
  void event(std::string_view name, std::initializer_list<field> fields) {
    if (out_) write(name, fields);
  }

 private:
  struct sink;
  void write(std::string_view name, std::initializer_list<field> fields);
  std::unique_ptr<sink> out_;
};

/// The line of an event without its line feed, at time `unixMillis` (ms
/// since 1970, UTC) in process `pid`.
std::string formatLine(std::int64_t unixMillis, std::int64_t pid, std::string_view name,
                       std::initializer_list<field> fields);

/// How a request failed, in one word: "timeout", "name-resolution",
/// "refused", "reset", "connect-timeout", "unreachable", "bad-url" or
/// "failed".
std::string_view failureKind(const http::failure& f);

/// The platform this build is for: "linux", "posix" or "windows".
std::string_view platformName();

}  // namespace quzel::diag
