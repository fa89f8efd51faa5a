#include "httpc/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "url/url.h"

#ifndef QUZEL_CLI_VERSION
#error "QUZEL_CLI_VERSION must be defined by the build"
#endif

namespace quzel::http {

void globalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

namespace {

using steadyClock = std::chrono::steady_clock;

// Modest transfer buffers: thousands of requests may be in flight at once.
// The receive buffer is small: answers are mostly far below 4 KiB, and
// with 16 KiB buffers bursts of a thousand calls left the heap fragmented,
// each burst's peak higher than the last. The upload buffer, only made for
// bodies that do not go out with the request's head, is at libcurl's least.
constexpr long kBufferSize = 4 * 1024;
constexpr long kUploadBufferSize = 16 * 1024;
constexpr int kMaxRedirects = 10;
// Idle transfer handles kept for reuse per client, and idle connections kept
// open per client.
constexpr std::size_t kMaxIdleHandles = 16;
constexpr long kMaxIdleConnections = 16;
// After a sink has stopped taking the body, the rest of it is still read (and
// dropped) for this long: a stream that ends right after its answer, as an
// event stream does, keeps its connection for the next request; one that
// stays open is cut when the time has passed.
constexpr std::chrono::milliseconds kDrainGrace{10};
// The body of a redirect is dropped; a longer one ends that hop early.
constexpr std::size_t kRedirectBodyLimit = 2048;
// A compressed body may expand this much: real JSON compresses 2 to 20
// times, a bomb about a thousand times. Bodies are judged past the first
// few MiB, so that a small, very regular answer passes whatever its ratio.
constexpr std::size_t kMaxExpansion = 100;
constexpr std::size_t kExpansionFloor = std::size_t{8} << 20;
// libcurl decodes in its write path, and while a socket has data it goes on
// reading: a transfer that has handed this much body to its sink in one
// turn of the transfer loop is paused until the next turn, so that one busy
// transfer cannot hold up the others.
constexpr std::size_t kBodyBytesPerTurn = std::size_t{1} << 20;
constexpr const char* kUserAgent = "quzel/" QUZEL_CLI_VERSION;
// Transfers in flight at once after which the heap is trimmed once none
// is left.
constexpr std::size_t kBurstToTrim = 64;
// Descriptors a new connection leaves free; see onOpenSocket.
constexpr rlim_t kSpareDescriptors = 16;

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "POST" -> "Post", as failure texts name the method.
std::string titleCase(std::string_view method) {
  std::string out = lowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string firstLower(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = lowerASCII(s[0]);
  return s;
}

// A URL as it may appear in a failure text: a password in it is hidden.
std::string redacted(std::string_view u) { return url::redacted(u); }

// ---- URLs ----------------------------------------------------------------

struct urlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without the brackets of an IPv6 literal
  std::string port;    // explicit or the scheme's default
};

struct curlURL {
  CURLU* h = curl_url();
  ~curlURL() { curl_url_cleanup(h); }
};

// Parses an absolute URL. Any scheme parses; which ones are spoken is
// decided by the caller. The URL module decides; an http or https URL must
// also be one that libcurl, which carries the request, can parse. On
// failure `reason` tells why.
std::optional<urlParts> parseURL(const std::string& text, std::string& reason) {
  std::optional<url::parts> u = url::parse(text, &reason);
  if (!u) return std::nullopt;
  if (u->scheme.empty()) {
    reason = text.empty() ? "empty URL" : "missing protocol scheme";
    return std::nullopt;
  }
  urlParts p;
  p.scheme = lowerASCII(u->scheme);
  p.host = lowerASCII(url::hostname(u->host));
  std::string_view port = url::port(u->host);
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    reason = "invalid port";
    return std::nullopt;
  }
  p.port = !port.empty() ? std::string(port) : p.scheme == "https" ? "443" : "80";
  if (p.scheme != "http" && p.scheme != "https") return p;
  if (p.host.empty()) {
    reason = "missing host";
    return std::nullopt;
  }
  curlURL c;
  if (c.h == nullptr) {
    reason = "out of memory";
    return std::nullopt;
  }
  if (CURLUcode rc = curl_url_set(c.h, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    reason = firstLower(curl_url_strerror(rc));
    return std::nullopt;
  }
  return p;
}

// ---- Proxies ---------------------------------------------------------------

// An IP address in 16-byte form; IPv4 addresses are mapped (::ffff:a.b.c.d).
using ipBytes = std::array<unsigned char, 16>;

std::optional<ipBytes> parseIP(const std::string& s) {
  ipBytes ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const ipBytes& ip) {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(const ipBytes& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr ipBytes one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

bool prefixMatches(const ipBytes& a, const ipBytes& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// The proxy choice made from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their
// lower-case forms) when the client is built.
class proxyChooser {
 public:
  proxyChooser() {
    http_ = env("HTTP_PROXY", "http_proxy");
    https_ = env("HTTPS_PROXY", "https_proxy");
    parseNoProxy(env("NO_PROXY", "no_proxy"));
  }

  /// The proxy for a request to `u`, empty for none.
  std::string proxyFor(const urlParts& u) const {
    const std::string& proxy = u.scheme == "https" ? https_ : u.scheme == "http" ? http_ : none_;
    if (proxy.empty() || !useProxy(u)) return {};
    return proxy;
  }

 private:
  struct cidr {
    ipBytes ip;
    int bits;
  };
  struct ipEntry {
    ipBytes ip;
    std::string port;
  };
  struct domainEntry {
    std::string suffix;  // begins with '.'
    bool matchHost;      // also the name without the leading dot
    std::string port;
  };

  static std::string env(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') return v;
    }
    return {};
  }

  void parseNoProxy(std::string_view list) {
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string entry = lowerASCII(trimSpace(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (entry.empty()) continue;
      if (entry == "*") {
        all_ = true;
        return;
      }
      if (auto slash = entry.find('/'); slash != std::string::npos) {
        auto ip = parseIP(entry.substr(0, slash));
        char* end = nullptr;
        long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
        if (ip && end != entry.c_str() + slash + 1 && *end == '\0' && bits >= 0) {
          bool v4 = entry.find(':') == std::string::npos;
          if (bits <= (v4 ? 32 : 128)) cidrs_.push_back({*ip, static_cast<int>(bits) + (v4 ? 96 : 0)});
        }
        continue;
      }
      std::string host = entry, port;
      if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) continue;
        if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
        host = host.substr(1, close - 1);
      } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string::npos) {
        port = host.substr(host.find(':') + 1);
        host = host.substr(0, host.find(':'));
      }
      if (auto ip = parseIP(host)) {
        ips_.push_back({*ip, port});
        continue;
      }
      if (host.starts_with("*.")) host.erase(0, 1);
      if (host.empty()) continue;
      bool matchHost = host.front() != '.';
      if (matchHost) host = "." + host;
      domains_.push_back({host, matchHost, port});
    }
  }

  bool useProxy(const urlParts& u) const {
    if (u.host == "localhost") return false;
    auto ip = parseIP(u.host);
    if (ip && isLoopback(*ip)) return false;
    if (all_) return false;
    if (ip) {
      for (const auto& c : cidrs_)
        if (prefixMatches(c.ip, *ip, c.bits)) return false;
      for (const auto& e : ips_)
        if (e.ip == *ip && (e.port.empty() || e.port == u.port)) return false;
    }
    for (const auto& d : domains_) {
      bool hit = u.host.ends_with(d.suffix) ||
                 (d.matchHost && u.host == std::string_view(d.suffix).substr(1));
      if (hit && (d.port.empty() || d.port == u.port)) return false;
    }
    return true;
  }

  std::string http_, https_, none_;
  bool all_ = false;
  std::vector<cidr> cidrs_;
  std::vector<ipEntry> ips_;
  std::vector<domainEntry> domains_;
};

// ---- One exchange ----------------------------------------------------------

struct slist {
  curl_slist* list = nullptr;
  ~slist() { curl_slist_free_all(list); }
  void clear() {
    curl_slist_free_all(list);
    list = nullptr;
  }
  void add(const std::string& line) {
    if (curl_slist* l = curl_slist_append(list, line.c_str())) list = l;
  }
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct hopState;

// What the transfer loop shares with the callbacks of its transfers.
struct loopState {
  std::uint64_t turn = 0;            // counts the turns of the loop
  std::vector<hopState*> draining;   // sinks stopped, rest of the body read
  std::vector<hopState*> paused;     // to resume at the next turn
};

// Why a body was cut.
enum class bodyLimit { none, tooLarge, expandsTooMuch };

// What the callbacks learn during one hop (one transfer). The transfer
// thread writes it while the transfer runs and reads it when it ends.
struct hopState {
  CURL* handle = nullptr;
  responseSink* sink = nullptr;
  // Called on the transfer thread when the hop has ended, with how it ended.
  void (*ended)(void* owner, CURLcode code) = nullptr;
  void* owner = nullptr;
  loopState* loop = nullptr;  // the transfer thread's
  std::size_t maxBody = defaultMaxBodyBytes;
  std::size_t bodyBytes = 0;  // of the final response, decoded
  bodyLimit cut = bodyLimit::none;
  std::uint64_t turn = 0;     // the loop's turn when turnBytes began
  std::size_t turnBytes = 0;
  bool headStart = true;      // the next header line begins a head
  int status = 0;             // of the head being read
  std::string contentType;    // its first Content-Type value
  bool sawContentType = false;
  bool sawLocation = false;
  bool emptyBody = false;     // Content-Length: 0
  bool connected = false;     // the request was about to go out
  int socketErrno = 0;        // why a socket could not be opened
  bool redirecting = false;   // the response is a redirect to follow
  std::size_t redirectBody = 0;
  bool redirectCut = false;   // its body was too long and the hop ended
  bool headDone = false;      // the final head reached the sink
  bool discarded = false;     // the sink closed the body at its head
  bool stopped = false;       // the sink ended the transfer in the body
  steadyClock::time_point stoppedAt;

  void startHead(int s) {
    status = s;
    contentType.clear();
    sawContentType = false;
    sawLocation = false;
    emptyBody = false;
  }
};

int parseStatus(std::string_view statusLine) {
  auto sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = sp + 1; i < statusLine.size() && i < sp + 4; ++i) {
    char c = statusLine[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto& s = *static_cast<hopState*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (s.headDone) return len;  // trailers of a chunked body
  if (s.headStart) {
    // The status line: the first line of a head, and no other.
    s.headStart = false;
    s.startHead(parseStatus(line));
    return len;
  }
  std::string_view content = trimSpace(line);
  if (content.empty()) {
    s.headStart = true;
    if (s.status < 200) return len;  // an interim answer; the real one follows
    if (isRedirect(s.status) && s.sawLocation) {
      s.redirecting = true;
      return len;
    }
    s.headDone = true;
    if (s.sink->onHead(s.status, s.contentType) == bodyAction::discard) {
      s.discarded = true;
      // Ending the transfer here closes the connection; an empty body lets
      // it complete and keeps the connection for reuse.
      return s.emptyBody ? len : 0;
    }
    return len;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = content.substr(0, colon);
  std::string_view value = trimSpace(content.substr(colon + 1));
  if (equalsIgnoreCase(name, "Content-Type") && !s.sawContentType) {
    s.sawContentType = true;
    s.contentType = value;
  } else if (equalsIgnoreCase(name, "Location") && !value.empty()) {
    s.sawLocation = true;
  } else if (equalsIgnoreCase(name, "Content-Length")) {
    s.emptyBody = value == "0";
  }
  return len;
}

// Whether the body, now `s.bodyBytes` long once decoded, has passed a limit.
bodyLimit pastLimit(const hopState& s) {
  if (s.bodyBytes > s.maxBody) return bodyLimit::tooLarge;
  if (s.bodyBytes > kExpansionFloor) {
    // libcurl counts the bytes it has read of the body, before decoding;
    // the piece being decoded may not be counted yet.
    curl_off_t read = 0;
    curl_easy_getinfo(s.handle, CURLINFO_SIZE_DOWNLOAD_T, &read);
    auto encoded = static_cast<std::size_t>(std::max<curl_off_t>(read, 0)) + kBufferSize;
    if (s.bodyBytes / kMaxExpansion > encoded) return bodyLimit::expandsTooMuch;
  }
  return bodyLimit::none;
}

size_t onBodyPiece(char* data, size_t size, size_t n, void* user) {
  auto& s = *static_cast<hopState*>(user);
  size_t len = size * n;
  if (s.redirecting) {
    s.redirectBody += len;
    if (s.redirectBody <= kRedirectBodyLimit) return len;
    s.redirectCut = true;
    return 0;
  }
  if (s.discarded || s.cut != bodyLimit::none) return 0;
  if (!s.headDone) return len;
  if (s.turn != s.loop->turn) {
    s.turn = s.loop->turn;
    s.turnBytes = 0;
  }
  if (s.turnBytes >= kBodyBytesPerTurn) {
    // libcurl keeps this piece, and what it decodes meanwhile, for later.
    s.loop->paused.push_back(&s);
    return CURL_WRITEFUNC_PAUSE;
  }
  s.turnBytes += len;
  s.bodyBytes += len;
  s.cut = pastLimit(s);
  if (s.cut != bodyLimit::none) return 0;
  if (s.stopped) return len;  // drained: see kDrainGrace
  if (!s.sink->onBody(std::string_view(data, len))) {
    s.stopped = true;
    s.stoppedAt = steadyClock::now();
    s.loop->draining.push_back(&s);
  }
  return len;
}

int onConnected(void* user, char*, char*, int, int) {
  static_cast<hopState*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Whether fewer than kSpareDescriptors would be left free beside `fd`, the
// lowest descriptor that was free: every one below it is in use.
bool eatsIntoSpares(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + kSpareDescriptors >= limit.rlim_cur;
}

// libcurl reports a socket that could not even be opened as it reports a
// refused connection; opening it here keeps the reason. A connection may
// not take the last few descriptors: they stay for the rest of the process,
// so that a flood of requests cannot leave it unable to open even a pipe.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t s =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s != CURL_SOCKET_BAD && eatsIntoSpares(s)) {
    ::close(s);
    s = CURL_SOCKET_BAD;
    errno = EMFILE;
  }
  if (s == CURL_SOCKET_BAD) static_cast<hopState*>(user)->socketErrno = errno;
  return s;
}

// Out of descriptors or memory: the process cannot make the connection,
// whatever the peer would have done.
bool isLocalShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Runs every transfer of one client on one thread, over one multi handle
// that holds the client's connections. A transfer in flight then costs its
// connection's socket and nothing more, so thousands can wait at once, and
// an idle connection serves whichever thread asks next.
class transferThread {
 public:
  transferThread() {
    multi_ = curl_multi_init();
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (multi_ == nullptr || epoll_ < 0 || wake_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    thread_ = std::thread([this] { loop(); });
  }

  ~transferThread() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
      }
      wake();
      thread_.join();
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  transferThread(const transferThread&) = delete;
  transferThread& operator=(const transferThread&) = delete;

  bool running() const { return thread_.joinable(); }

  /// Starts the transfer set up on `s.handle`; `s.ended` is called on this
  /// thread when it has ended. Once the sink has stopped, the rest of the
  /// body gets kDrainGrace to arrive before the transfer is cut (which
  /// closes its connection). May be called from any thread, this one too.
  void submit(hopState& s) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      add(s);
      return;
    }
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(&s);
    }
    wake();
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // libcurl keeps a pointer per socket for us until the socket is removed;
  // a non-null one marks a socket already in the epoll set.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void* watched) {
    auto* t = static_cast<transferThread*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(t->epoll_, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (watched != nullptr) {
      if (::epoll_ctl(t->epoll_, EPOLL_CTL_MOD, fd, &ev) == 0 || errno != ENOENT) return 0;
    }
    if (::epoll_ctl(t->epoll_, EPOLL_CTL_ADD, fd, &ev) == 0 ||
        (errno == EEXIST && ::epoll_ctl(t->epoll_, EPOLL_CTL_MOD, fd, &ev) == 0)) {
      curl_multi_assign(t->multi_, fd, t);
    }
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* user) {
    auto* t = static_cast<transferThread*>(user);
    if (ms < 0)
      t->timer_.reset();
    else
      t->timer_ = steadyClock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  void finish(hopState& s, CURLcode code) {
    --inFlight_;
    curl_multi_remove_handle(multi_, s.handle);
    std::erase(state_.draining, &s);
    std::erase(state_.paused, &s);
    s.ended(s.owner, code);
  }

  void add(hopState& s) {
    s.loop = &state_;
    curl_easy_setopt(s.handle, CURLOPT_PRIVATE, &s);
    if (curl_multi_add_handle(multi_, s.handle) != CURLM_OK) {
      s.ended(s.owner, CURLE_FAILED_INIT);
      return;
    }
    mostInFlight_ = std::max(mostInFlight_, ++inFlight_);
  }

  void start() {
    std::vector<hopState*> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(incoming_);
    }
    for (hopState* s : jobs) add(*s);
  }

  // How long epoll may wait: until libcurl's next deadline or the end of
  // the earliest drain, whichever comes first.
  int waitMs() const {
    std::optional<steadyClock::time_point> until = timer_;
    for (const hopState* s : state_.draining) {
      auto end = s->stoppedAt + kDrainGrace;
      if (!until || end < *until) until = end;
    }
    if (!until) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - steadyClock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
  }

  void loop() {
    int running = 0;
    std::array<epoll_event, 256> events;
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs());
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<std::size_t>(i)];
        if (ev.data.fd == wake_) {
          std::uint64_t count;
          [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
          {
            std::lock_guard lock(mu_);
            if (stopping_) return;
          }
          start();
          continue;
        }
        // An error or hang-up is handed on as readable: libcurl learns of
        // it when it reads.
        int action = ((ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ? CURL_CSELECT_IN : 0) |
                     ((ev.events & EPOLLOUT) ? CURL_CSELECT_OUT : 0);
        curl_multi_socket_action(multi_, ev.data.fd, action, &running);
      }
      if (timer_ && steadyClock::now() >= *timer_) {
        timer_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        hopState* s = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &s);
        CURLcode code = msg->data.result;
        if (s != nullptr) finish(*s, code);
      }
      // A burst of transfers has ended: what it freed goes back to the
      // system, or the footprint would stay at the burst's peak.
      if (inFlight_ == 0 && mostInFlight_ >= kBurstToTrim) {
        mostInFlight_ = 0;
        malloc_trim(0);
      }
      auto now = steadyClock::now();
      for (std::size_t i = 0; i < state_.draining.size();) {
        hopState* s = state_.draining[i];
        if (now >= s->stoppedAt + kDrainGrace)
          finish(*s, CURLE_WRITE_ERROR);  // removes it from the list
        else
          ++i;
      }
      resumePaused();
    }
  }

  // A new turn: transfers paused for their share of the last one go on.
  // Resuming hands a transfer's kept body to its sink at once, which may
  // end it or pause it again; libcurl then runs it at the next timer.
  void resumePaused() {
    ++state_.turn;
    std::vector<hopState*> resume;
    resume.swap(state_.paused);
    for (hopState* s : resume) {
      CURLcode code = curl_easy_pause(s->handle, CURLPAUSE_CONT);
      if (code != CURLE_OK) finish(*s, code);
    }
  }

  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<hopState*> incoming_;  // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  // Touched by the transfer thread only:
  std::optional<steadyClock::time_point> timer_;
  loopState state_;
  std::size_t inFlight_ = 0;
  std::size_t mostInFlight_ = 0;  // since memory was last given back
};

}  // namespace

struct client::impl {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds connectLimit;
  std::size_t maxBody = defaultMaxBodyBytes;
  proxyChooser proxies;
  std::mutex mu;
  std::vector<CURL*> idle;  // most recently used last
  std::once_flag started;
  std::unique_ptr<transferThread> transfers;

  ~impl() {
    transfers.reset();
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  // The transfer thread starts with the first request, so that a client
  // may be built before libcurl is initialised.
  transferThread* transferer() {
    std::call_once(started, [this] { transfers = std::make_unique<transferThread>(); });
    return transfers->running() ? transfers.get() : nullptr;
  }

  struct exchange;

  CURL* acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // A handle whose transfer failed is dropped, so that no state of the
  // failure (such as its errno) reaches a later request.
  void release(CURL* h, bool clean) {
    if (h == nullptr) return;
    if (clean) {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

namespace {

// The request as sent on one hop; a redirect may change method and body.
struct hopRequest {
  std::string method;
  std::string url;
  std::string_view body;
  bool hasBody = false;
  std::vector<header> headers;
};

void configure(CURL* h, const hopRequest& r, const std::string& proxy,
               std::chrono::milliseconds left, std::chrono::milliseconds connectLimit,
               std::size_t maxBody, hopState& state, const slist& headers, char* errors) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that every hop gets its own
  // scheme check and its own proxy choice.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy turns proxies off, and an empty no-proxy list keeps
  // libcurl from applying its own reading of NO_PROXY to our choice.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // A head that announces a longer body fails before the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::size_t>(maxBody, std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyPiece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &state);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &state);

  // The body is sent from the caller's memory, with its length, never copied.
  // POST and GET are set as such (not as custom methods) so that libcurl
  // knows the request's nature.
  static constexpr char kEmpty[] = "";
  const char* body = r.body.empty() ? kEmpty : r.body.data();
  if (r.method == "GET" && !r.hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD" && !r.hasBody) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method == "POST" || r.hasBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    }
    if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
}

// The header lines for one hop. libcurl's own Accept, Expect and form
// Content-Type are removed unless the caller sets them: the program sends
// only the headers it asks for.
void buildHeaders(const hopRequest& r, slist& out) {
  bool accept = false, contentType = false, expect = false;
  for (const header& h : r.headers) {
    accept = accept || equalsIgnoreCase(h.name, "Accept");
    contentType = contentType || equalsIgnoreCase(h.name, "Content-Type");
    expect = expect || equalsIgnoreCase(h.name, "Expect");
    std::string line(h.name);
    if (h.value.empty()) {
      line += ';';  // libcurl's form for a header with an empty value
    } else {
      line += ": ";
      line += h.value;
    }
    out.add(line);
  }
  if (!accept) out.add("Accept:");
  if (!contentType) out.add("Content-Type:");
  if (!expect) out.add("Expect:");
}

// The cause of a failure for a body past a limit.
std::string limitText(bodyLimit cut, std::size_t maxBody) {
  if (cut == bodyLimit::expandsTooMuch)
    return "response body expands too much: more than " + std::to_string(kMaxExpansion) +
           " times its encoded size";
  return "response body too large: more than " + std::to_string(maxBody) + " bytes";
}

std::string describeErrno(long err) {
  if (err == 0) return {};
  return firstLower(std::strerror(static_cast<int>(err)));
}

// Turns the outcome of one failed hop into a failure. `hopLimit` is what
// was left of the overall limit when the hop began.
failure classify(CURLcode code, CURL* h, const hopState& s, const char* errors,
                 std::chrono::milliseconds hopLimit, std::chrono::milliseconds limit,
                 std::chrono::milliseconds connectLimit) {
  failure f;
  f.readingBody = s.headDone;
  std::string detail = errors[0] != '\0' ? firstLower(errors) : firstLower(curl_easy_strerror(code));
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  curl_off_t connectTime = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
  std::string cause;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      f.connecting = true;
      f.nameResolution = true;
      cause = detail;
      break;
    case CURLE_COULDNT_CONNECT:
      if (isLocalShortage(s.socketErrno)) {
        f.osErrno = s.socketErrno;
        cause = "socket: " + describeErrno(s.socketErrno);
        break;
      }
      f.connecting = true;
      f.osErrno = static_cast<int>(osErrno);
      cause = osErrno != 0 ? describeErrno(osErrno) : detail;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl reports both limits alike; which one struck follows from
      // which was the tighter one for this hop. Its timers may fire a
      // fraction of a millisecond early, so elapsed time cannot tell.
      if (connectLimit >= hopLimit || s.connected) {
        f.timeout = true;
        cause = "no complete answer within the time limit of " +
                std::to_string(limit.count()) + " ms";
      } else if (connectTime == 0) {
        // The connection attempt ran out of its own limit: a connection
        // failure, not the request's time-out.
        f.connecting = true;
        cause = "connection attempt timed out after " +
                std::to_string(connectLimit.count()) + " ms";
      } else {
        // Connected, but the TLS handshake did not finish in time.
        f.timeout = true;
        cause = "TLS handshake timed out";
      }
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      f.osErrno = static_cast<int>(osErrno);
      cause = osErrno != 0 ? describeErrno(osErrno) : detail;
      break;
    case CURLE_GOT_NOTHING:
      cause = "connection closed before an answer arrived";
      break;
    case CURLE_PARTIAL_FILE:
      cause = "unexpected EOF";
      break;
    case CURLE_FILESIZE_EXCEEDED:
      cause = limitText(bodyLimit::tooLarge, s.maxBody);
      break;
    default:
      cause = detail;
      break;
  }
  f.text = std::move(cause);
  return f;
}

failure badScheme(std::string_view method, const std::string& url, const std::string& scheme) {
  failure f;
  f.text = titleCase(method) + " \"" + redacted(url) + "\": unsupported protocol scheme \"" +
           scheme + "\"";
  return f;
}

}  // namespace

client::client(std::chrono::milliseconds limit, std::chrono::milliseconds connectLimit)
    : client(settings{limit, connectLimit}) {}

client::client(const settings& s) : impl_(std::make_unique<impl>()) {
  impl_->limit = s.limit;
  impl_->connectLimit = s.connectLimit;
  impl_->maxBody = s.maxBodyBytes;
}

client::~client() = default;

// One request from start to end: its hops (one per redirect followed) run
// on the transfer thread, each started when the one before has ended.
struct client::impl::exchange {
  exchange(impl& o, responseSink& s, completion d) : owner(o), sink(s), done(std::move(d)) {}

  impl& owner;
  transferThread* transfers = nullptr;  // set once the request may go out
  responseSink& sink;
  completion done;
  steadyClock::time_point started = steadyClock::now();
  std::string method;
  hopRequest hop;
  std::optional<urlParts> parts;
  CURL* handle = nullptr;
  int redirects = 0;
  std::chrono::milliseconds hopLimit{0};  // what was left of the limit at the hop's start
  hopState state;
  slist headers;
  char errors[CURL_ERROR_SIZE] = "";

  failure failed(const std::string& url, std::string cause) const {
    failure f;
    f.text = titleCase(method) + " \"" + redacted(url) + "\": " + cause;
    return f;
  }

  // Ends the exchange: the handle goes back (kept only when `clean`), the
  // exchange is freed, and then `done` runs.
  void end(result r, bool clean) {
    owner.release(handle, clean);
    completion finished = std::move(done);
    delete this;
    finished(std::move(r));
  }

  void fail(failure f) { end(result{std::move(f), 0}, false); }

  // Sends the current hop, or ends the exchange when it may not go out.
  void beginHop() {
    if (parts->scheme != "http" && parts->scheme != "https") {
      fail(badScheme(method, hop.url, parts->scheme));
      return;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - started);
    if (elapsed >= owner.limit) {
      failure f = failed(hop.url, "no complete answer within the time limit of " +
                                      std::to_string(owner.limit.count()) + " ms");
      f.timeout = true;
      fail(std::move(f));
      return;
    }
    hopLimit = owner.limit - elapsed;
    state = hopState{};
    state.handle = handle;
    state.sink = &sink;
    state.ended = &hopEnded;
    state.owner = this;
    state.maxBody = owner.maxBody;
    headers.clear();
    buildHeaders(hop, headers);
    errors[0] = '\0';
    configure(handle, hop, owner.proxies.proxyFor(*parts), hopLimit, owner.connectLimit,
              owner.maxBody, state, headers, errors);
    transfers->submit(state);
  }

  static void hopEnded(void* self, CURLcode code) { static_cast<exchange*>(self)->afterHop(code); }

  void afterHop(CURLcode code) {
    if (state.cut != bodyLimit::none && !state.stopped) {
      failure f;
      f.readingBody = true;
      f.text = limitText(state.cut, owner.maxBody);
      fail(std::move(f));
      return;
    }
    // Once the sink has stopped, whatever ends the drain ends the exchange.
    bool ended = code == CURLE_OK || state.stopped ||
                 (code == CURLE_WRITE_ERROR && (state.discarded || state.redirectCut));
    if (!ended) {
      failure f = classify(code, handle, state, errors, hopLimit, owner.limit, owner.connectLimit);
      if (!f.readingBody) f.text = titleCase(method) + " \"" + redacted(hop.url) + "\": " + f.text;
      fail(std::move(f));
      return;
    }

    if (state.redirecting) {
      char* next = nullptr;
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) {
        fail(failed(hop.url, "redirect with an unusable Location"));
        return;
      }
      std::string nextURL(next);
      if (redirects >= kMaxRedirects) {
        fail(failed(nextURL, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
        return;
      }
      ++redirects;
      std::string reason;
      parts = parseURL(nextURL, reason);
      if (!parts) {
        fail(failed(nextURL, reason));
        return;
      }
      // 301, 302 and 303 turn the request into a GET without a body, as
      // browsers do; 307 and 308 repeat it as it was.
      int status = state.status;
      if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" &&
          hop.method != "HEAD") {
        hop.method = "GET";
        hop.body = {};
        hop.hasBody = false;
        std::erase_if(hop.headers, [](const header& h) {
          return equalsIgnoreCase(h.name, "Content-Type") ||
                 equalsIgnoreCase(h.name, "Content-Length");
        });
      }
      hop.url = std::move(nextURL);
      beginHop();
      return;
    }

    if (!state.headDone) {
      // Every answer has a head; should libcurl not have shown it, the sink
      // still learns the status before the request ends.
      long status = 0;
      char* type = nullptr;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
      state.status = static_cast<int>(status);
      sink.onHead(state.status, type != nullptr ? type : "");
    }
    // A drain that a failure ended (a reset, say) drops its handle as any
    // failed transfer does.
    end(result{std::nullopt, state.status}, code == CURLE_OK || code == CURLE_WRITE_ERROR);
  }
};

void client::start(const request& req, responseSink& sink, completion done) {
  auto* x = new impl::exchange(*impl_, sink, std::move(done));
  x->method = std::string(req.method);
  x->hop.method = x->method;
  x->hop.url = std::string(req.url);
  x->hop.body = req.body;
  x->hop.hasBody = req.hasBody;
  x->hop.headers.assign(req.headers.begin(), req.headers.end());

  std::string reason;
  x->parts = parseURL(x->hop.url, reason);
  if (!x->parts) {
    failure f;
    f.badURL = true;
    f.text = "parse \"" + redacted(x->hop.url) + "\": " + reason;
    x->fail(std::move(f));
    return;
  }
  x->transfers = impl_->transferer();
  x->handle = impl_->acquire();
  if (x->handle == nullptr || x->transfers == nullptr) {
    x->fail(x->failed(x->hop.url, "cannot create a transfer"));
    return;
  }
  x->beginHop();
}

result client::send(const request& req, responseSink& sink) {
  std::binary_semaphore finished{0};
  result out;
  start(req, sink, [&](result r) {
    out = std::move(r);
    finished.release();
  });
  finished.acquire();
  return out;
}

namespace {

class collectingSink final : public responseSink {
 public:
  collectingSink(response& out, bool only2xx) : out_(out), only2xx_(only2xx) {}
  bodyAction onHead(int status, std::string_view contentType) override {
    out_.status = status;
    out_.contentType = contentType;
    if (only2xx_ && (status < 200 || status > 299)) return bodyAction::discard;
    return bodyAction::read;
  }
  bool onBody(std::string_view piece) override {
    out_.body.append(piece);
    return true;
  }

 private:
  response& out_;
  bool only2xx_;
};

}  // namespace

std::optional<failure> client::fetch(const request& req, response& out, bool readBodyOnlyOn2xx) {
  out = response{};
  collectingSink sink(out, readBodyOnlyOn2xx);
  result r = send(req, sink);
  if (r.fail) out.body.clear();
  return std::move(r.fail);
}

}  // namespace quzel::http
