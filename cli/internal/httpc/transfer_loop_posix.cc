// The transfer loop's waiting on any POSIX system: libcurl's own poll over
// all the multi handle's sockets and the input descriptor the loop may
// read too, woken by curl_multi_wakeup, then one pass over every transfer.
// Simpler than the Linux loop, and it costs a little more per wake-up when
// many transfers are in flight.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "httpc/transfer_loop.h"

namespace quzel::http::curl {

struct waiter::impl {
  CURLM* multi = nullptr;
  std::atomic<int> input{-1};  // watched while not negative
};

waiter::waiter(CURLM* multi) : impl_(std::make_unique<impl>()) { impl_->multi = multi; }

waiter::~waiter() = default;

bool waiter::ready() const { return impl_->multi != nullptr; }

void waiter::wake() { curl_multi_wakeup(impl_->multi); }

// poll takes any descriptor (a regular file is always ready).
bool waiter::watchInput(int fd) {
  impl_->input = fd;
  return true;
}

void waiter::unwatchInput() { impl_->input = -1; }

bool waiter::wait(std::optional<std::chrono::milliseconds> limit) {
  // libcurl shortens the wait to its own next deadline.
  int ms = limit ? static_cast<int>(std::min<long long>(limit->count(), 60000)) : 60000;
  curl_waitfd input{};
  input.fd = impl_->input;
  input.events = CURL_WAIT_POLLIN;
  const bool watched = input.fd >= 0;
  curl_multi_poll(impl_->multi, watched ? &input : nullptr, watched ? 1 : 0, ms, nullptr);
  int running = 0;
  curl_multi_perform(impl_->multi, &running);
  // Any event counts: an ended or failed input is read to learn so.
  return watched && input.revents != 0;
}

curl_socket_t openSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type, protocol);
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return fd;
}

}  // namespace quzel::http::curl
