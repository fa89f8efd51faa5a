#include "httpc/winhttp_support.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <vector>

#include "httpc/policy.h"
#include "url/url.h"

namespace quzel::http::winhttp {

std::wstring widen(std::string_view bytes) {
  std::wstring out(bytes.size(), L'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
  return out;
}

std::string narrow(std::wstring_view text) {
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    out[i] = text[i] < 0x100 ? static_cast<char>(text[i]) : '?';
  return out;
}

namespace {

// Where the path of an absolute URL begins: after "scheme://authority".
std::size_t pathStart(std::string_view u) {
  std::size_t at = u.find("://");
  if (at == std::string_view::npos) return 0;
  std::size_t end = u.find_first_of("/?#", at + 3);
  return end == std::string_view::npos ? u.size() : end;
}

// A path with its "." and ".." segments taken out.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailing = false;
  std::size_t at = path.starts_with('/') ? 1 : 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    std::string_view segment =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    trailing = false;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      trailing = true;
    } else if (segment == ".") {
      trailing = true;
    } else {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (std::string_view s : kept) {
    out += '/';
    out += s;
  }
  if (trailing || out.empty()) out += '/';
  return out;
}

// "path?query#fragment" with the dot segments of its path removed.
std::string cleanTail(std::string_view tail) {
  std::size_t end = tail.find_first_of("?#");
  if (end == std::string_view::npos) end = tail.size();
  return removeDotSegments(tail.substr(0, end)) + std::string(tail.substr(end));
}

}  // namespace

std::string resolveReference(std::string_view base, std::string_view ref) {
  std::optional<url::parts> r = url::parse(ref);
  if (!r || !r->scheme.empty()) return std::string(ref);
  std::string_view withoutFragment = base.substr(0, base.find('#'));
  std::size_t start = pathStart(base);
  std::string_view origin = base.substr(0, start);
  if (ref.starts_with("//"))
    return std::string(base.substr(0, base.find(':') + 1)) + std::string(ref);
  if (ref.empty()) return std::string(withoutFragment);
  if (ref.starts_with('#')) return std::string(withoutFragment) + std::string(ref);
  std::string_view basePath = withoutFragment.substr(start);
  basePath = basePath.substr(0, basePath.find('?'));
  if (ref.starts_with('?')) return std::string(origin) + std::string(basePath) + std::string(ref);
  if (ref.starts_with('/')) return std::string(origin) + cleanTail(ref);
  std::size_t lastSlash = basePath.rfind('/');
  std::string merged = lastSlash == std::string_view::npos
                           ? "/" + std::string(ref)
                           : std::string(basePath.substr(0, lastSlash + 1)) + std::string(ref);
  return std::string(origin) + cleanTail(merged);
}

std::string requestTarget(std::string_view u) {
  std::string_view rest = u.substr(pathStart(u));
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() == '?') return "/" + std::string(rest);
  return std::string(rest);
}

std::string proxyHostPort(std::string_view proxy) {
  std::string withScheme(proxy);
  if (proxy.find("://") == std::string_view::npos) withScheme = "http://" + withScheme;
  std::string reason;
  std::optional<policy::target> t = policy::readTarget(withScheme, reason);
  if (!t) return std::string(proxy);
  std::string host = t->host.find(':') != std::string::npos ? "[" + t->host + "]" : t->host;
  return host + ":" + (t->port.empty() ? "80" : t->port);
}

bool isStaleConnectionError(unsigned long code) {
  return code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || code == WSAECONNRESET ||
         code == WSAECONNABORTED || code == ERROR_WINHTTP_CONNECTION_ERROR;
}

failure classify(const errorContext& e) {
  failure f;
  f.readingBody = e.headDone;
  switch (e.code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      f.kind = failureKind::nameResolution;
      f.text = "could not resolve host: " + e.host;
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      // WinHTTP tells no more than that the connection could not be made;
      // a refusal is by far the most common reason (nothing listens).
      f.kind = failureKind::refused;
      f.text = "connection refused";
      break;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      if (!e.connected && e.connectLimit < e.hopLimit) {
        f.kind = failureKind::connectTimeout;
        f.text =
            "connection attempt timed out after " + std::to_string(e.connectLimit.count()) + " ms";
      } else {
        f.kind = failureKind::timeout;
        f.text = policy::timeLimitCause(e.limit);
      }
      break;
    case WSAECONNRESET:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      f.text = "connection reset by peer";
      break;
    case WSAECONNABORTED:
      f.text = "connection aborted";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      f.text = e.headDone ? "unexpected EOF" : "connection closed before an answer arrived";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      f.text = "TLS: the server's certificate could not be verified (error " +
               std::to_string(e.code) + ")";
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      f.text = "out of memory";
      break;
    default:
      f.text = "HTTP stack error " + std::to_string(e.code);
      break;
  }
  if (f.kind == failureKind::other && policy::isConnectionReset(static_cast<long>(e.code)))
    f.kind = failureKind::reset;
  return f;
}

// ---- Decoding --------------------------------------------------------------

struct decoder::state {
  z_stream z{};
  bool ready = false;
};

std::unique_ptr<decoder> decoder::forEncoding(std::string_view coding, bool& unknown) {
  unknown = false;
  std::string lower;
  for (char c : coding)
    if (c != ' ' && c != '\t') lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.empty() || lower == "identity") return nullptr;
  if (lower == "gzip" || lower == "x-gzip") return std::unique_ptr<decoder>(new decoder(true));
  if (lower == "deflate") return std::unique_ptr<decoder>(new decoder(false));
  unknown = true;
  return nullptr;
}

decoder::decoder(bool gzip) : state_(std::make_unique<state>()) {
  // 15 + 16 reads a gzip wrapper only; 15 + 32 finds zlib's or gzip's.
  state_->ready = inflateInit2(&state_->z, gzip ? 15 + 16 : 15 + 32) == Z_OK;
}

decoder::~decoder() {
  if (state_->ready) inflateEnd(&state_->z);
}

bool decoder::decode(std::string_view in, const std::function<bool(std::string_view)>& out,
                     std::string& error) {
  if (!state_->ready) {
    error = "cannot decode the body: out of memory";
    return false;
  }
  z_stream& z = state_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  while (z.avail_in > 0 && !ended_) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t made = sizeof buf - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      error = std::string("error decoding the body: ") +
              (z.msg != nullptr ? z.msg : "invalid compressed data");
      return false;
    }
    if (made > 0 && !out(std::string_view(buf, made))) return true;
    if (rc == Z_STREAM_END) ended_ = true;
    if (rc == Z_BUF_ERROR && made == 0) break;
  }
  return true;
}

// ---- Deadlines -------------------------------------------------------------

timerThread::~timerThread() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool timerThread::schedule(steadyClock::time_point when, std::function<void()> action) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      return false;
    }
  }
  bool first = due_.empty() || when < due_.begin()->first;
  due_.emplace(when, std::move(action));
  if (first) changed_.notify_all();
  return true;
}

void timerThread::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = due_.begin();
    if (next->first > steadyClock::now()) {
      changed_.wait_until(lock, next->first);
      continue;
    }
    std::function<void()> action = std::move(next->second);
    due_.erase(next);
    lock.unlock();
    action();
    lock.lock();
  }
}

}  // namespace quzel::http::winhttp
