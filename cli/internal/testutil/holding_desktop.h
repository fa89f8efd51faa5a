// A desktop application for tests with many calls at once. Test code only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testutil/descriptors.h"
#include "testutil/relay_session.h"

namespace quzel::testutil {

// A desktop application for many calls at once: one thread polling any
// number of connections. It holds every call until `expected` of
// them wait at the same time (or `patience` has passed since the first), then
// answers them all, and answers later requests at once.
class holdingDesktop {
 public:
  /// `whenAllHeld` runs on the desktop's thread once `expected` calls are
  /// held, before any is answered.
  holdingDesktop(std::size_t expected, std::chrono::milliseconds patience,
                 std::function<void()> whenAllHeld = {})
      : expected_(expected), patience_(patience), whenAllHeld_(std::move(whenAllHeld)) {
    listen_ = listenOnLoopback(port_, SOMAXCONN, true);
    thread_ = std::thread([this] { loop(); });
  }
  ~holdingDesktop() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    ::close(listen_);
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t mostHeld() const { return mostHeld_; }
  std::size_t calls() const { return calls_; }

 private:
  struct connection {
    std::string in;
    std::vector<int> heldIDs;
  };

  void loop() {
    std::vector<pollfd> watched;
    while (!stop_) {
      watched.assign(1, pollfd{listen_, POLLIN, 0});
      for (const auto& [fd, c] : conns_) watched.push_back(pollfd{fd, POLLIN, 0});
      int n = ::poll(watched.data(), watched.size(), 20);
      for (std::size_t i = 0; n > 0 && i < watched.size(); ++i) {
        if (watched[i].revents == 0) continue;
        if (watched[i].fd == listen_) {
          for (int c; (c = acceptConnection(listen_, true)) >= 0;) conns_[c];
        } else {
          readFrom(watched[i].fd);
        }
      }
      if (!released_ && held_ > 0 &&
          (held_ >= expected_ || std::chrono::steady_clock::now() - firstHeld_ >= patience_)) {
        if (held_ >= expected_ && whenAllHeld_) whenAllHeld_();
        released_ = true;
        for (auto& [fd, c] : conns_) {
          for (int id : c.heldIDs) respond(fd, id);
          c.heldIDs.clear();
        }
        held_ = 0;
      }
    }
  }

  void readFrom(int fd) {
    char chunk[16384];
    for (;;) {
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got > 0) {
        conns_[fd].in.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      ::close(fd);
      held_ -= conns_[fd].heldIDs.size();
      conns_.erase(fd);
      return;
    }
    connection& c = conns_[fd];
    for (;;) {
      std::size_t headEnd = c.in.find("\r\n\r\n");
      if (headEnd == std::string::npos) return;
      std::size_t length = 0;
      std::size_t cl = c.in.find("Content-Length: ");
      if (cl != std::string::npos && cl < headEnd)
        length = std::strtoul(c.in.c_str() + cl + 16, nullptr, 10);
      if (c.in.size() < headEnd + 4 + length) return;
      const bool post = c.in.starts_with("POST ");
      const int id = idIn(std::string_view(c.in).substr(headEnd + 4, length));
      c.in.erase(0, headEnd + 4 + length);
      if (!post) {
        send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      ++calls_;
      if (released_) {
        respond(fd, id);
        continue;
      }
      if (held_ == 0) firstHeld_ = std::chrono::steady_clock::now();
      c.heldIDs.push_back(id);
      mostHeld_ = std::max<std::size_t>(mostHeld_, ++held_);
    }
  }

  void respond(int fd, int id) {
    const std::string body = result(id);
    send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  static void send(int fd, std::string_view bytes) { sendAll(fd, bytes); }

  const std::size_t expected_;
  const std::chrono::milliseconds patience_;
  const std::function<void()> whenAllHeld_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::map<int, connection> conns_;  // the loop's own
  std::size_t held_ = 0;
  bool released_ = false;
  std::chrono::steady_clock::time_point firstHeld_;
  std::atomic<std::size_t> mostHeld_{0};
  std::atomic<std::size_t> calls_{0};
};

}  // namespace quzel::testutil
