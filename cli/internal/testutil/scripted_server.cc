#include "testutil/scripted_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "testutil/sockets.h"

namespace quzel::testutil {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a raw header line into its name and its trimmed value.
std::optional<std::pair<std::string_view, std::string_view>> splitHeader(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{line.substr(0, colon), trim(line.substr(colon + 1))};
}

}  // namespace

std::string recordedRequest::header(std::string_view name) const {
  for (const auto& line : headerLines) {
    auto h = splitHeader(line);
    if (h && equalsIgnoreCase(h->first, name)) return std::string(h->second);
  }
  return {};
}

bool recordedRequest::hasHeader(std::string_view name) const {
  for (const auto& line : headerLines) {
    auto h = splitHeader(line);
    if (h && equalsIgnoreCase(h->first, name)) return true;
  }
  return false;
}

reply reply::http(int status, std::string_view contentType, std::string_view body,
                  std::string_view extraHeaders) {
  reply r;
  r.bytes = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  if (!contentType.empty()) {
    r.bytes += "Content-Type: ";
    r.bytes += contentType;
    r.bytes += "\r\n";
  }
  r.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r.bytes += extraHeaders;
  r.bytes += "\r\n";
  r.bytes += body;
  return r;
}

reply act(reply::action a, std::string bytes) {
  reply r;
  r.act = a;
  r.bytes = std::move(bytes);
  return r;
}

std::string openStream(std::string_view contentType, std::string_view chunk) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
         "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + std::string(chunk) + "\r\n";
}

struct scriptedServer::impl {
  handler handle;
  int idleLimitMs = 0;  // 0: connections wait without limit
  socketHandle listener = kNoSocket;
  socketWaker waker;  // woken once the server stops
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<recordedRequest> received;
  std::list<std::thread> workers;
  std::vector<socketHandle> openSockets;  // connections still open, shut down on stop
  std::size_t accepted = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> idleClosed{0};

  void acceptLoop();
  void serve(socketHandle fd, std::size_t connection);
  void forget(socketHandle fd);
  // Waits until `fd` is readable or the server stops. False on stop or
  // time-out (a negative `ms` waits without limit).
  bool waitReadable(socketHandle fd, int ms) const { return waker.waitReadable(fd, ms); }
  // Waits for `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) const;
};

bool scriptedServer::impl::pause(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return !stopping;
  return waker.pause(static_cast<int>(d.count())) && !stopping;
}

void scriptedServer::impl::acceptLoop() {
  for (;;) {
    if (!waitReadable(listener, -1)) return;
    socketHandle fd = acceptSocket(listener);
    if (fd == kNoSocket) continue;
    std::lock_guard lock(mu);
    if (stopping) {
      closeSocket(fd);
      return;
    }
    openSockets.push_back(fd);
    std::size_t connection = ++accepted;
    workers.emplace_back([this, fd, connection] { serve(fd, connection); });
    changed.notify_all();
  }
}

void scriptedServer::impl::forget(socketHandle fd) {
  std::lock_guard lock(mu);
  openSockets.erase(std::remove(openSockets.begin(), openSockets.end(), fd), openSockets.end());
}

namespace {

// Buffered reading of one connection.
class reader {
 public:
  explicit reader(socketHandle fd) : fd_(fd) {}

  // Reads more bytes into the buffer; false on end, error or stop.
  template <typename Wait>
  bool fill(Wait& wait) {
    if (!wait(fd_)) return false;
    char chunk[16384];
    long n = receiveSome(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Whether no byte waits in the buffer.
  bool empty() const { return buf_.empty(); }

  // One line ending in CRLF (or LF), without its ending.
  template <typename Wait>
  std::optional<std::string> line(Wait& wait) {
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      if (!fill(wait)) return std::nullopt;
    }
  }

  template <typename Wait>
  std::optional<std::string> exactly(std::size_t n, Wait& wait) {
    while (buf_.size() < n)
      if (!fill(wait)) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  socketHandle fd_;
  std::string buf_;
};

}  // namespace

void scriptedServer::impl::serve(socketHandle fd, std::size_t connection) {
  auto wait = [this](socketHandle f) { return waitReadable(f, -1); };
  reader in(fd);
  // Between an answer and the next request the connection is idle, and may
  // be closed for it when the server has an idle limit. A new connection
  // waits for its first request without limit.
  bool answered = false;
  auto waitForRequest = [this, &in, &answered](socketHandle f) {
    if (idleLimitMs <= 0 || !answered || !in.empty()) return waitReadable(f, -1);
    if (waitReadable(f, idleLimitMs)) return true;
    if (!stopping) ++idleClosed;
    return false;
  };
  // How the connection ends: closed normally unless an action says otherwise.
  bool reset = false;
  for (;;) {
    auto requestLine = in.line(waitForRequest);
    if (!requestLine) break;
    if (requestLine->empty()) continue;  // tolerated stray CRLF between requests
    recordedRequest req;
    req.requestLine = *requestLine;
    req.connection = connection;
    auto sp1 = requestLine->find(' ');
    auto sp2 = requestLine->find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    req.method = requestLine->substr(0, sp1);
    if (sp1 != std::string::npos)
      req.target = requestLine->substr(
          sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    bool headOk = false;
    while (auto l = in.line(wait)) {
      if (l->empty()) {
        headOk = true;
        break;
      }
      req.headerLines.push_back(std::move(*l));
    }
    if (!headOk) break;

    if (equalsIgnoreCase(req.header("Expect"), "100-continue"))
      sendBytes(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    bool bodyOk = true;
    if (equalsIgnoreCase(req.header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        auto sizeLine = in.line(wait);
        if (!sizeLine) {
          bodyOk = false;
          break;
        }
        std::size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
        if (size == 0) {
          // Trailer lines up to the blank line.
          std::optional<std::string> t;
          while ((t = in.line(wait)) && !t->empty()) {
          }
          bodyOk = t.has_value();
          break;
        }
        auto data = in.exactly(size, wait);
        if (!data || !in.line(wait)) {
          bodyOk = false;
          break;
        }
        req.body += *data;
      }
    } else if (req.hasHeader("Content-Length")) {
      std::size_t size = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
      auto data = in.exactly(size, wait);
      if (data)
        req.body = std::move(*data);
      else
        bodyOk = false;
    }
    if (!bodyOk) break;

    bool clientCloses = equalsIgnoreCase(req.header("Connection"), "close");
    {
      std::lock_guard lock(mu);
      received.push_back(req);
      changed.notify_all();
    }
    reply r = handle(req);
    if (!pause(r.delay)) break;

    using action = reply::action;
    bool keepGoing = false;
    switch (r.act) {
      case action::respond:
        keepGoing = sendBytes(fd, r.bytes) && !clientCloses;
        answered = true;
        break;
      case action::respondAndClose:
        sendBytes(fd, r.bytes);
        break;
      case action::respondThenHang:
        sendBytes(fd, r.bytes);
        [[fallthrough]];
      case action::hang:
        // Silent until the peer goes away or the server stops; whatever the
        // peer sends meanwhile is read and dropped.
        while (in.fill(wait)) {
        }
        break;
      case action::close:
        break;
      case action::reset:
        reset = true;
        break;
      case action::respondThenReset:
        sendBytes(fd, r.bytes);
        reset = true;
        break;
    }
    if (!keepGoing) break;
  }
  forget(fd);
  if (reset)
    resetSocket(fd);
  else
    closeSocket(fd);
}

scriptedServer::scriptedServer(handler h, std::chrono::milliseconds idleLimit)
    : impl_(std::make_unique<impl>()) {
  impl_->handle = std::move(h);
  impl_->idleLimitMs = static_cast<int>(idleLimit.count());
  impl_->listener = listenSocket(impl_->port, 128);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

scriptedServer::~scriptedServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Shutting a socket down wakes a worker blocked on it; the waker
    // ends the waits for readable sockets.
    for (socketHandle fd : impl_->openSockets) shutdownSocket(fd);
  }
  impl_->waker.wake();
  impl_->acceptor.join();
  // No worker is added after the acceptor ended.
  for (auto& t : impl_->workers) t.join();
  if (impl_->listener != kNoSocket) closeSocket(impl_->listener);
}

std::uint16_t scriptedServer::port() const { return impl_->port; }

std::string scriptedServer::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<recordedRequest> scriptedServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::size_t scriptedServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received.size();
}

std::size_t scriptedServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t scriptedServer::idleCloses() const { return impl_->idleClosed; }

bool scriptedServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });
}

std::uint16_t unusedPort() {
  std::uint16_t port = 0;
  socketHandle s = listenSocket(port, 1);
  if (s != kNoSocket) closeSocket(s);
  return port;
}

std::string nothingListens(std::string_view host) {
  return "http://" + std::string(host) + ":" + std::to_string(unusedPort());
}

}  // namespace quzel::testutil
