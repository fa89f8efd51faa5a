// `handleJSONRPCMessage` against a desktop application that answers what the
// input says: one message and one answer per run, checked against the reply
// that the routing and forwarding rules give, worked out here with the
// reference reader.
//
// Input: a byte choosing how the desktop answers, a byte of options, a byte
// placing a chunk boundary, then the message, a line feed and the body that
// the desktop sends. The reply is read as the one output line written for
// the message.
//
// The desktop is a small HTTP/1.1 responder on a thread of this process,
// reached over loopback with kept-alive connections, so that a run costs one
// exchange and no new connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.h"
#include "reference_event_stream.h"
#include "reference_json.h"
#include "relay/context.h"
#include "relay/dispatch.h"
#include "relay/records.h"

namespace {

using quzel::fuzz::check;
namespace ref = quzel::fuzz;
using ref::value;

// How the desktop answers the next request.
struct answer {
  enum class act { respond, close, reset };
  act action = act::respond;
  int status = 200;
  std::string contentType;
  std::string body;
  bool chunked = false;
  std::size_t cut = 0;  // first chunk's length when chunked
};

struct received {
  std::string head;  // request line and header lines
  std::string body;
};

std::string httpBytes(const answer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Fuzzed\r\n";
  if (!a.contentType.empty()) out += "Content-Type: " + a.contentType + "\r\n";
  if (!a.chunked) {
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
    return out;
  }
  out += "Transfer-Encoding: chunked\r\n\r\n";
  const std::size_t cut = std::min(a.cut, a.body.size());
  char size[32];
  for (std::string_view piece :
       {std::string_view(a.body).substr(0, cut), std::string_view(a.body).substr(cut)}) {
    if (piece.empty()) continue;
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class responder {
 public:
  responder() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~responder() {
    stop_ = true;
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    thread_.join();
    for (auto& [fd, buffer] : conns_) ::close(fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void script(answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
    requests_.clear();
  }
  std::vector<received> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& [fd, buffer] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_[fd];
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char chunk[65536];
        ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          drop(fds[i].fd, false);
          continue;
        }
        conns_[fds[i].fd].append(chunk, static_cast<std::size_t>(n));
        serve(fds[i].fd);
      }
    }
  }

  // Answers every complete request in the connection's buffer.
  void serve(int fd) {
    for (;;) {
      std::string& in = conns_[fd];
      const std::size_t headEnd = in.find("\r\n\r\n");
      if (headEnd == std::string::npos) return;
      std::size_t length = 0;
      const std::size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < headEnd) {
        length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      }
      if (in.size() < headEnd + 4 + length) return;
      received r{in.substr(0, headEnd), in.substr(headEnd + 4, length)};
      in.erase(0, headEnd + 4 + length);
      answer a;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        a = answer_;
      }
      // The configuration document comes from the same body, so that its
      // reading is fuzzed too.
      if (r.head.starts_with("GET ")) {
        a = answer{};
        a.contentType = "application/json";
        a.body = answer_.body;
      }
      if (a.action == answer::act::reset) {
        drop(fd, true);
        return;
      }
      if (a.action == answer::act::close) {
        drop(fd, false);
        return;
      }
      const std::string bytes = httpBytes(a);
      std::string_view rest = bytes;
      while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          drop(fd, false);
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  void drop(int fd, bool reset) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    conns_.erase(fd);
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::map<int, std::string> conns_;  // the responder thread's own
  std::mutex mu_;
  answer answer_;
  std::vector<received> requests_;
  std::thread thread_;
};

constexpr std::string_view kSession = "4c7f0e2a-9b1d-4e6f-8a3c-2d5b7e9f1a0c";
constexpr std::string_view kIdentity = R"({"name":"fuzz agent","title":"T","version":"1.0"})";

quzel::relay::relaySettings settingsFor(const std::string& base) {
  quzel::relay::relaySettings s;
  s.sessionID = std::string(kSession);
  s.quzelOrigin = base;
  s.desktopBase = base;
  s.outFd = -1;
  s.relayLimit = std::chrono::seconds(10);
  s.configLimit = std::chrono::seconds(10);
  return s;
}

// The pipe that the contexts' written replies go into.
struct outputPipe {
  int readFd = -1;
  int writeFd = -1;
  outputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    readFd = fds[0];
    writeFd = fds[1];
    ::fcntl(readFd, F_SETFL, O_NONBLOCK);
    ::fcntl(writeFd, F_SETPIPE_SZ, 1 << 20);
  }
  std::string take() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readFd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

quzel::relay::relaySettings writingTo(quzel::relay::relaySettings s, int fd) {
  s.outFd = fd;
  return s;
}

// The desktop and three relay contexts that live for the whole fuzzing run:
// one that never learns a client identity, one that holds a fixed one, and
// one for the handshake, whose clock runs ahead so that every resolution is
// made anew. Their state never changes from run to run, so a run's outcome
// depends on its input alone.
struct world {
  responder desktop;
  outputPipe output;
  quzel::relay::relayContext plain{writingTo(settingsFor(desktop.baseURL()), output.writeFd)};
  quzel::relay::relayContext identified{writingTo(settingsFor(desktop.baseURL()), output.writeFd)};
  std::atomic<std::int64_t> ticks{0};
  std::unique_ptr<quzel::relay::relayContext> handshake;

  world() {
    identified.setClientInfo("fuzz agent", "T", "1.0");
    quzel::relay::relaySettings s = writingTo(settingsFor(desktop.baseURL()), output.writeFd);
    s.clock = [this] {
      return std::chrono::steady_clock::now() + std::chrono::seconds(10) * ++ticks;
    };
    handshake = std::make_unique<quzel::relay::relayContext>(std::move(s));
  }
};

const char* const kContentTypes[] = {"application/json",
                                     "text/event-stream",
                                     "text/event-stream; charset=utf-8",
                                     "Text/Event-Stream",
                                     "",
                                     "text/html",
                                     "application/json; charset=utf-8",
                                     "application/x-text/event-stream"};
const int kStatuses[] = {400, 404, 500, 503, 302, 409, 599, 418};

std::string compactRef(std::string_view raw) {
  std::string out;
  ref::appendCompactRef(out, raw);
  return out;
}

const value* exactMember(const value& object, std::string_view name) {
  const value* found = nullptr;
  for (const auto& [n, v] : object.members) {
    if (n == name) found = &v;
  }
  return found;
}

// A reply the relay made itself: {"jsonrpc":"2.0","id":ID,...} with the
// request's id compacted, and the member `kind` ("result" or "error").
const value& ownReply(const std::optional<value>& reply, const value& id, std::string_view kind) {
  check(reply && reply->t == value::type::object && reply->members.size() == 3, "own reply shape");
  check(reply->members[0].first == "jsonrpc" && reply->members[0].second.raw == "\"2.0\"",
        "own reply jsonrpc");
  // Every line goes out as well-formed UTF-8, the id's bytes too.
  check(reply->members[1].first == "id" &&
            reply->members[1].second.raw == ref::wellFormed(compactRef(id.raw)),
        "own reply id");
  check(reply->members[2].first == kind, "own reply member");
  return reply->members[2].second;
}

void checkError(const std::optional<value>& reply, const value& id, std::string_view message,
                bool prefixOnly = false) {
  const value& error = ownReply(reply, id, "error");
  check(error.members.size() == 2 && error.members[0].first == "code" &&
            error.members[0].second.raw == "-32603" && error.members[1].first == "message" &&
            error.members[1].second.t == value::type::string,
        "error shape");
  const std::string& got = error.members[1].second.text;
  const std::string want = ref::wellFormed(message);
  check(prefixOnly ? got.starts_with(want) && got.size() > want.size() : got == want,
        "error message");
}

bool jsonRPCShaped(std::string_view body) {
  const std::optional<value> v = ref::reader::document(body);
  if (!v || v->t != value::type::object) return false;
  const value* version = ref::foldedMember(*v, "jsonrpc");
  return version && version->t == value::type::string && version->text == "2.0";
}

// An error without an id, or with a null one, answers the request that was
// sent (a server refuses some requests before reading them): the relay
// gives it the request's id and hands the rest on.
bool idlessError(std::string_view body) {
  const std::optional<value> v = ref::reader::document(body);
  if (!v || v->t != value::type::object) return false;
  const value* id = ref::foldedMember(*v, "id");
  return ref::foldedMember(*v, "error") != nullptr && ref::foldedMember(*v, "result") == nullptr &&
         ref::foldedMember(*v, "method") == nullptr &&
         (id == nullptr || id->t == value::type::null);
}

// A reply as it stands on its output line: a JSON reply with line breaks
// loses the white space outside its strings.
std::string asLine(const std::string& reply) {
  if (reply.find_first_of("\r\n") == std::string::npos) return reply;
  std::string out;
  ref::appendStrippedRef(out, reply);
  return out;
}

// The reply that forwarding gives for the answer `a`, checked against `got`,
// the output line written for it.
void checkForwarded(const answer& a, const value& id, std::string_view method,
                    const std::string& url, const std::optional<std::string>& got) {
  auto handedOn = [](const std::string& reply) { return ref::wellFormed(asLine(reply)); };
  check(got.has_value(), "a request gets a reply");
  const std::optional<value> reply = ref::reader::document(*got);
  check(reply.has_value(), "the reply is JSON");
  const std::string notRunning(quzel::relay::desktopNotRunningMessage);
  if (a.action == answer::act::reset) {
    if (method != "tools/call") return checkError(reply, id, notRunning);
    const value& result = ownReply(reply, id, "result");
    check(result.raw ==
              R"({"content":[{"type":"text","text":")" + notRunning + R"("}],"isError":true})",
          "the tool result for a desktop that isn't running");
    return;
  }
  if (a.action == answer::act::close) {
    return checkError(reply, id, "Post \"" + url + "\": ", true);
  }
  const std::string empty = "Empty response from Quzel MCP server";
  if (a.status == 202) return checkError(reply, id, empty);
  if (a.status < 200 || a.status > 299) {
    if (!a.body.empty() && jsonRPCShaped(a.body)) {
      if (idlessError(a.body)) {
        const value* gotID = ref::foldedMember(*reply, "id");
        check(gotID != nullptr && gotID->raw == ref::wellFormed(compactRef(id.raw)),
              "an error without an id takes the request's id");
        // The error's bytes as the body's line carries them.
        const std::string line = handedOn(a.body);
        const std::optional<value> sent = ref::reader::document(line);
        const value* error = ref::foldedMember(*reply, "error");
        const value* sentError = sent ? ref::foldedMember(*sent, "error") : nullptr;
        check(error != nullptr && sentError != nullptr && error->raw == sentError->raw,
              "the error is handed on");
        return;
      }
      check(*got == handedOn(a.body), "a JSON-RPC error body is handed on");
      return;
    }
    if (a.body.empty()) return checkError(reply, id, "HTTP " + std::to_string(a.status));
    return checkError(reply, id, a.body);
  }
  if (a.body.empty() || a.status == 204) return checkError(reply, id, empty);
  if (a.contentType.find("text/event-stream") != std::string::npos) {
    const std::optional<std::string> picked =
        ref::referencePick(ref::referenceParse(a.body), id.raw);
    if (!picked) return checkError(reply, id, empty);
    check(*got == handedOn(*picked), "the picked event is handed on byte for byte");
    return;
  }
  if (ref::reader::document(a.body)) {
    check(*got == handedOn(a.body), "a JSON body is handed on byte for byte");
    return;
  }
  checkError(reply, id, "Invalid JSON response from Quzel MCP server");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static world* w = new world;  // lives until the fuzzing process ends
  if (size < 3) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t nl = rest.find('\n');
  const std::string_view message = rest.substr(0, nl);
  const std::string_view body =
      nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  // Only valid lines reach the dispatcher.
  const std::optional<value> v = ref::reader::document(message);
  if (!v) return 0;
  const std::optional<quzel::json::validText> valid = quzel::json::validate(message);
  check(valid.has_value(), "the line the reference reads is valid");
  // A line that is an array is a batch, whose members take this same path
  // one by one; the batch tests cover how they are gathered.
  if (v->t == value::type::array) return 0;

  answer a;
  a.body = std::string(body);
  a.contentType = kContentTypes[(data[1] >> 1) % std::size(kContentTypes)];
  a.cut = body.size() * data[2] / 255;
  switch (data[0] % 8) {
    case 0:
      break;
    case 1:
      a.contentType = data[1] & 0x80 ? "text/event-stream" : "text/event-stream; charset=utf-8";
      a.chunked = true;
      break;
    case 2:
      a.status = 202;
      break;
    case 3:
      a.status = kStatuses[(data[1] >> 4) % std::size(kStatuses)];
      break;
    case 4:
      a.action = answer::act::reset;
      break;
    case 5:
      a.action = data[1] & 0x10 ? answer::act::close : answer::act::reset;
      break;
    case 6:
      a.status = data[1] & 0x10 ? 204 : 200;
      a.body.clear();
      break;
    case 7:
      a.chunked = true;
      break;
  }

  // What the envelope reader finds, by the reference rules.
  const bool isObject = v->t == value::type::object;
  const value* id = isObject ? ref::foldedMember(*v, "id") : nullptr;
  const value* methodValue = isObject ? ref::foldedMember(*v, "method") : nullptr;
  const bool isResponse = methodValue == nullptr && isObject &&
                          (ref::foldedMember(*v, "result") || ref::foldedMember(*v, "error"));
  std::string method;
  if (methodValue && methodValue->t == value::type::string) method = methodValue->text;
  // Messages of the 2026-07-28 revision (a protocol version in
  // params._meta) follow rules of their own, checked elsewhere.
  const value* params = isObject ? ref::foldedMember(*v, "params") : nullptr;
  if (params != nullptr && params->t == value::type::object) {
    for (const auto& [name, member] : params->members) {
      if (name != "_meta" || member.t != value::type::object) continue;
      for (const auto& [key, ignored] : member.members) {
        if (key == "io.modelcontextprotocol/protocolVersion") return 0;
      }
    }
  }
  // A cancellation that names a call: none is in flight here, so it is
  // dropped without a request.
  bool namesCall = false;
  if (method == "notifications/cancelled" && id == nullptr && params != nullptr &&
      params->t == value::type::object) {
    for (const auto& [name, ignored] : params->members) namesCall |= name == "requestId";
  }
  const bool local = method == "initialize" || method == "tools/list";
  quzel::relay::relayContext& ctx = local           ? *w->handshake
                                    : (data[1] & 1) ? w->identified
                                                    : w->plain;

  // Lines a call sent before are not this run's.
  for (quzel::relay::relayContext* c : {w->handshake.get(), &w->identified, &w->plain}) {
    c->output().waitUntilWritten(std::chrono::seconds(10));
  }
  w->output.take();
  w->desktop.script(a);
  std::optional<std::string> got;
  {
    std::binary_semaphore finished{0};
    quzel::relay::handleJSONRPCMessage(
        ctx, std::make_unique<quzel::relay::inboundMessage>(quzel::json::validString(*valid)),
        [&] { finished.release(); });
    finished.acquire();
    // A line the output could not take at once is written by its writer
    // thread, possibly after the call has finished.
    ctx.output().waitUntilWritten(std::chrono::seconds(10));
    std::string out = w->output.take();
    // Progress and log notifications from the answer's event stream come
    // before the reply, a line each; the reply, if any, is the other line.
    check(out.empty() || out.back() == '\n', "every line ends");
    for (std::size_t lf; (lf = out.find('\n')) != std::string::npos; out.erase(0, lf + 1)) {
      const std::string line = out.substr(0, lf);
      const std::optional<value> note = ref::reader::document(line);
      const value* noteMethod =
          note && note->t == value::type::object ? ref::foldedMember(*note, "method") : nullptr;
      if (noteMethod != nullptr && ref::foldedMember(*note, "id") == nullptr &&
          (noteMethod->text == "notifications/progress" ||
           noteMethod->text == "notifications/message")) {
        check(!got, "notifications come before the reply");
        continue;
      }
      check(!got, "one reply line");
      got = line;
    }
  }
  const std::vector<received> requests = w->desktop.requests();

  if (isResponse || method == "notifications/initialized" || namesCall) {
    check(!got && requests.empty(), "dropped without a request");
    return 0;
  }
  if (method == "ping" || local) {
    for (const received& r : requests) check(r.head.starts_with("GET /"), "only GETs");
    if (method == "ping") check(requests.empty(), "ping is answered at once");
    if (id == nullptr) {
      check(!got, "a notification gets no reply");
      return 0;
    }
    check(got.has_value(), "a request gets a reply");
    const std::optional<value> reply = ref::reader::document(*got);
    const value& result = ownReply(reply, *id, "result");
    if (method == "ping") check(result.raw == "{}", "ping result");
    if (method == "tools/list") {
      check(result.members.size() == 1 && result.members[0].first == "tools" &&
                result.members[0].second.t == value::type::array,
            "tools/list result");
    }
    return 0;
  }

  // A connection that fails before any answer is taken for a stale kept-alive
  // one when it was reused, and the request goes out once more on a new one.
  const bool retried = a.action != answer::act::respond && requests.size() == 2 &&
                       requests[1].body == requests[0].body;
  check(requests.size() == 1 || retried, "one POST per forwarded message");
  const received& post = requests[0];
  check(post.head.starts_with("POST /mcp HTTP/1.1\r\n"), "the request line");
  for (std::string_view header :
       {"\r\nContent-Type: application/json", "\r\nAccept: application/json, text/event-stream",
        "\r\nMcp-Session-Id: 4c7f0e2a-9b1d-4e6f-8a3c-2d5b7e9f1a0c",
        "\r\nMcp-Protocol-Version: 2025-03-26", "\r\nX-Quzel-From: CLI"}) {
    check(post.head.find(header) != std::string::npos, "a forwarding header");
  }
  if (&ctx == &w->plain) {
    check(post.body == message, "without an identity the message goes unchanged");
  } else {
    // The identity goes in whenever the message is an object whose
    // "params" is an object, unless a number in it is beyond a double.
    const value* params = isObject ? exactMember(*v, "params") : nullptr;
    if (params == nullptr || params->t != value::type::object || ref::holdsInfiniteNumber(*v)) {
      check(post.body == message, "a message without room for the identity goes unchanged");
    } else {
      const std::optional<value> sent = ref::reader::document(post.body);
      check(sent.has_value(), "the message sent is JSON");
      const value* p = exactMember(*sent, "params");
      const value* meta = p ? exactMember(*p, "_meta") : nullptr;
      const value* info = meta ? exactMember(*meta, "io.modelcontextprotocol/clientInfo") : nullptr;
      check(info && info->raw == kIdentity, "the identity stands in params._meta");
    }
  }

  if (id == nullptr) {
    check(!got, "a notification gets no reply");
    return 0;
  }
  checkForwarded(a, *id, method, ctx.mcpURL(), got);
  return 0;
}
