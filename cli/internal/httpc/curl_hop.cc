#include "httpc/curl_hop.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "httpc/transfer_loop.h"
#include "version/version.h"

namespace quzel::http::curl {
namespace {

// Modest transfer buffers: thousands of requests may be in flight at once.
// The receive buffer is small: answers are mostly far below 4 KiB, and
// with 16 KiB buffers bursts of a thousand calls left the heap fragmented,
// each burst's peak higher than the last. The upload buffer, only made for
// bodies that do not go out with the request's head, is at libcurl's least.
constexpr long kBufferSize = 4 * 1024;
constexpr long kUploadBufferSize = 16 * 1024;
// A request whose body is this large already holds that much memory, and
// its answer is likely large too (an echo, a file): its transfer gets
// buffers that move a megabyte in a few dozen system calls instead of a
// few hundred.
constexpr std::size_t kLargeBody = 64 * 1024;
constexpr long kLargeBufferSize = 64 * 1024;
constexpr long kLargeUploadBufferSize = 256 * 1024;
// The body of a redirect is dropped; a longer one ends that hop early.
constexpr std::size_t kRedirectBodyLimit = 2048;
// libcurl decodes in its write path, and while a socket has data it goes on
// reading: a transfer that has handed this much body to its sink in one
// turn of the transfer loop is paused until the next turn, so that one busy
// transfer cannot hold up the others.
constexpr std::size_t kBodyBytesPerTurn = std::size_t{1} << 20;
constexpr const char* kUserAgent = "quzel/" QUZEL_CLI_VERSION;
// Descriptors a new connection leaves free; see onOpenSocket.
constexpr rlim_t kSpareDescriptors = 16;

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto& s = *static_cast<hopState*>(user);
  size_t len = size * n;
  if (s.headDone) return len;  // trailers of a chunked body
  switch (s.head.take(std::string_view(data, len))) {
    case policy::headReader::step::more:
    case policy::headReader::step::interim:
      return len;
    case policy::headReader::step::redirect:
      s.redirecting = true;
      return len;
    case policy::headReader::step::final:
      break;
  }
  s.headDone = true;
  if (s.sink->onHead(s.head.status(), s.head.contentType()) == bodyAction::discard) {
    s.discarded = true;
    // Ending the transfer here closes the connection; an empty body lets
    // it complete and keeps the connection for reuse.
    return s.head.emptyBody() ? len : 0;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(s.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length > 0) {
    s.sink->onLength(std::min(static_cast<std::size_t>(length), s.maxBody));
  }
  return len;
}

// The body bytes libcurl has read, before decoding, with the piece being
// decoded, which it may not have counted yet.
std::size_t encodedBytes(CURL* h, const hopState& s) {
  curl_off_t read = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &read);
  return static_cast<std::size_t>(std::max<curl_off_t>(read, 0)) +
         static_cast<std::size_t>(s.receiveBuffer);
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
  if (s.discarded || s.cut != policy::bodyLimit::none) return 0;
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
  // A piece the sink does not take comes again: it is counted once taken.
  const std::size_t total = s.bodyBytes + len;
  s.cut = policy::judgeBody(total, encodedBytes(s.handle, s), s.maxBody);
  if (s.cut != policy::bodyLimit::none) return 0;
  // Once stopped, the rest is drained: see drainGrace.
  if (!s.stopped) {
    switch (s.sink->onBody(std::string_view(data, len))) {
      case bodyStep::more:
        break;
      case bodyStep::stop:
        s.stopped = true;
        s.stoppedAt = steadyClock::now();
        s.loop->draining.push_back(&s);
        break;
      case bodyStep::pause:
        // libcurl keeps the piece, and reads nothing more, until the
        // exchange is resumed (transferLoop::resume).
        return CURL_WRITEFUNC_PAUSE;
    }
  }
  s.turnBytes += len;
  s.bodyBytes = total;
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
  curl_socket_t s = openSocket(address->family, address->socktype, address->protocol);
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

// The header lines for one hop. libcurl's own Accept, Expect and form
// Content-Type are removed unless the caller sets them: the program sends
// only the headers it asks for.
void buildHeaders(const policy::hop& r, headerList& out) {
  bool accept = false, contentType = false, expect = false;
  for (const header& h : r.headers) {
    accept = accept || policy::sameName(h.name, "Accept");
    contentType = contentType || policy::sameName(h.name, "Content-Type");
    expect = expect || policy::sameName(h.name, "Expect");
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

std::string describeErrno(long err) {
  if (err == 0) return {};
  return policy::firstLower(std::strerror(static_cast<int>(err)));
}

}  // namespace

void configureHop(CURL* h, const policy::hop& r, const hopSettings& settings, hopState& state,
                  headerList& headers, char* errors) {
  headers.clear();
  buildHeaders(r, headers);
  errors[0] = '\0';
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the exchange, hop by hop, so that every hop
  // gets its own scheme check and its own proxy choice.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectLimit.count()));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy turns proxies off, and an empty no-proxy list keeps
  // libcurl from applying its own reading of NO_PROXY to our choice.
  curl_easy_setopt(h, CURLOPT_PROXY, settings.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  const bool large = r.body.size() >= kLargeBody;
  state.receiveBuffer = large ? kLargeBufferSize : kBufferSize;
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, state.receiveBuffer);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE,
                   large ? kLargeUploadBufferSize : kUploadBufferSize);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // A head that announces a longer body fails before the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::size_t>(
                       settings.maxBody, std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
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

bool curlParses(const std::string& url, std::string& reason) {
  urlHandle u(curl_url());
  if (!u) {
    reason = "out of memory";
    return false;
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    reason = policy::firstLower(curl_url_strerror(rc));
    return false;
  }
  return true;
}

failure classify(CURLcode code, CURL* h, const hopState& s, const char* errors,
                 std::chrono::milliseconds hopLimit, std::chrono::milliseconds limit,
                 std::chrono::milliseconds connectLimit) {
  failure f;
  f.readingBody = s.headDone;
  std::string detail = policy::firstLower(errors[0] != '\0' ? errors : curl_easy_strerror(code));
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  curl_off_t connectTime = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      f.kind = failureKind::nameResolution;
      f.text = detail;
      break;
    case CURLE_COULDNT_CONNECT:
      if (isLocalShortage(s.socketErrno)) {
        f.text = "socket: " + describeErrno(s.socketErrno);
        break;
      }
      f.kind = osErrno == ECONNREFUSED ? failureKind::refused : failureKind::connecting;
      f.text = osErrno != 0 ? describeErrno(osErrno) : detail;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl reports both limits alike; which one struck follows from
      // which was the tighter one for this hop. Its timers may fire a
      // fraction of a millisecond early, so elapsed time cannot tell.
      if (connectLimit >= hopLimit || s.connected) {
        f.kind = failureKind::timeout;
        f.text = policy::timeLimitCause(limit);
      } else if (connectTime == 0) {
        // The connection attempt ran out of its own limit: a connection
        // failure, not the request's time-out.
        f.kind = failureKind::connectTimeout;
        f.text =
            "connection attempt timed out after " + std::to_string(connectLimit.count()) + " ms";
      } else {
        // Connected, but the TLS handshake did not finish in time.
        f.kind = failureKind::timeout;
        f.text = "TLS handshake timed out";
      }
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (policy::isConnectionReset(osErrno)) f.kind = failureKind::reset;
      f.text = osErrno != 0 ? describeErrno(osErrno) : detail;
      break;
    case CURLE_GOT_NOTHING:
      f.text = "connection closed before an answer arrived";
      break;
    case CURLE_PARTIAL_FILE:
      f.text = "unexpected EOF";
      break;
    case CURLE_FILESIZE_EXCEEDED:
      f.text = policy::bodyLimitCause(policy::bodyLimit::tooLarge, s.maxBody);
      break;
    default:
      f.text = detail;
      break;
  }
  return f;
}

}  // namespace quzel::http::curl
