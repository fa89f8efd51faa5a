#include "diag/diag.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <mutex>

#include "diag/log_file.h"
#include "url/url.h"

namespace quzel::diag {
namespace {

constexpr std::size_t maxTextBytes = 64;
constexpr std::size_t maxURLBytes = 256;

void appendEscaped(std::string& out, std::string_view value, std::size_t limit) {
  static constexpr char hex[] = "0123456789abcdef";
  value = value.substr(0, limit);
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7f && c != '=' && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
}

// A URL as it may be shown: no user information, no query, no fragment.
// Where it does not parse, everything from "//" to the last "@" counts as
// user information, so that a password holding "/", "?" or "#" goes too.
std::string shownURL(std::string_view value) {
  std::string shown;
  std::optional<url::parts> parts = url::parse(value);
  if (parts && parts->hasUserinfo) {
    const auto at = static_cast<std::size_t>(parts->userinfo.data() - value.data());
    shown.append(value.substr(0, at)).append(value.substr(at + parts->userinfo.size() + 1));
  } else if (!parts) {
    const std::size_t slashes = value.find("//");
    const std::size_t from = slashes == std::string_view::npos ? 0 : slashes + 2;
    const std::size_t at = value.rfind('@');
    if (at != std::string_view::npos && at >= from) {
      shown.append(value.substr(0, from)).append(value.substr(at + 1));
    } else {
      shown = value;
    }
  } else {
    shown = value;
  }
  shown.resize(std::min(shown.size(), shown.find_first_of("?#")));
  return shown;
}

void appendTime(std::string& out, std::int64_t unixMillis) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unixMillis)};
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> clock(t - day);
  char buf[32];
  const int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

struct log::sink {
  std::mutex mu;
  std::string path;  // empty for standard error
  std::uint64_t maxBytes = defaultMaxBytes;
  std::int64_t pid = 0;
  system::logFile file;
  std::atomic<bool> failed{false};

  // Said once; the log is off from then on.
  void fail(const std::string& reason) {
    failed = true;
    file.close();
    system::writeStandardError("quzel: cannot write the log " + path + ": " + reason + "\n");
  }

  void put(std::string_view line) {
    std::lock_guard lock(mu);
    if (failed) return;
    std::string error;
    if (!path.empty()) {
      const std::int64_t size = file.size();
      if (size >= 0 && static_cast<std::uint64_t>(size) + line.size() > maxBytes) {
        // Another process may have rotated the file already: then only
        // the new one is opened.
        if (file.isAt(path)) system::renameReplacing(path, path + ".1");
        file.close();
        if (!file.open(path, error)) return fail(error);
      }
    }
    if (!file.writeLine(line, error)) fail(error);
  }
};

log::log(std::string_view setting, std::uint64_t maxBytes) {
  if (setting.empty()) return;
  auto s = std::make_unique<sink>();
  s->maxBytes = maxBytes;
  s->pid = system::processID();
  if (setting == "-") {
    s->file.useStandardError();
  } else {
    s->path = std::string(setting);
    std::string error;
    if (!s->file.open(s->path, error)) {
      s->fail(error);
      return;
    }
  }
  out_ = std::move(s);
}

log::~log() = default;

void log::write(std::string_view name, std::initializer_list<field> fields) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (out_->failed) return;
  std::string line = formatLine(now.count(), out_->pid, name, fields);
  line += '\n';
  out_->put(line);
}

std::string formatLine(std::int64_t unixMillis, std::int64_t pid, std::string_view name,
                       std::initializer_list<field> fields) {
  std::string line;
  line.reserve(128);
  appendTime(line, unixMillis);
  line += ' ';
  line += std::to_string(pid);
  line += ' ';
  appendEscaped(line, name, maxTextBytes);
  for (const field& f : fields) {
    if (f.how == field::kind::absent) continue;
    line += ' ';
    appendEscaped(line, f.key, maxTextBytes);
    line += '=';
    switch (f.how) {
      case field::kind::number:
        line += std::to_string(f.number);
        break;
      case field::kind::url:
        appendEscaped(line, shownURL(f.value), maxURLBytes);
        break;
      case field::kind::text:
      case field::kind::absent:
        appendEscaped(line, f.value, maxTextBytes);
        break;
    }
  }
  return line;
}

std::string_view failureKind(const http::failure& f) {
  switch (f.kind) {
    case http::failureKind::timeout:
      return "timeout";
    case http::failureKind::nameResolution:
      return "name-resolution";
    case http::failureKind::badURL:
      return "bad-url";
    case http::failureKind::badHeader:
      return "bad-header";
    case http::failureKind::reset:
      return "reset";
    case http::failureKind::connectTimeout:
      return "connect-timeout";
    case http::failureKind::refused:
      return "refused";
    case http::failureKind::connecting:
      return "unreachable";
    case http::failureKind::other:
      break;
  }
  return "failed";
}

std::string_view platformName() { return QUZEL_PLATFORM_NAME; }

}  // namespace quzel::diag
