// The transfer loop's waiting on Linux: libcurl reports each socket it
// needs and its next deadline, the sockets sit in an epoll set with the
// input descriptor the loop may read too, and an eventfd wakes the loop.
// Only the sockets that are ready are handed to libcurl, so a wake-up costs
// the same with one transfer in flight or thousands. The eventfd is
// edge-triggered: every write to it reports it once more, so it is never
// read (its count cannot come near its limit).
// A wait whose deadline is already due right after the sockets were asked
// goes straight to libcurl: a transfer just submitted starts without a
// second look at the sockets.
// A socket that no transfer wants any more stays in the set until it wakes
// the loop, and leaves it then: a connection that libcurl keeps between
// calls is read from by the next call, which changes its entry once instead
// of adding it again. libcurl may say it is done with a socket after it has
// closed it, when the number may stand for another file already, so being
// done never touches the set by itself; a closed socket leaves the set with
// its file.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "httpc/transfer_loop.h"

namespace quzel::http::curl {

struct waiter::impl {
  CURLM* multi = nullptr;
  int epoll = -1;
  int wake = -1;
  std::atomic<int> input{-1};                    // the input descriptor, once watched
  std::optional<steadyClock::time_point> timer;  // libcurl's next deadline
  bool justAsked = false;                        // the last wait asked epoll for ready sockets

  // What the epoll set holds for each socket libcurl has reported, by
  // descriptor: the events registered (0: not in the set) and whether a
  // transfer still wants them. The loop's thread only.
  struct entry {
    std::uint32_t events = 0;
    bool wanted = false;
  };
  std::vector<entry> sockets;

  entry& at(curl_socket_t fd) {
    const auto i = static_cast<std::size_t>(fd);
    if (i >= sockets.size()) sockets.resize(std::max<std::size_t>(i + 1, sockets.size() * 2));
    return sockets[i];
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* w = static_cast<impl*>(user);
    if (fd < 0) return 0;
    entry& e = w->at(fd);
    if (what == CURL_POLL_REMOVE) {
      e.wanted = false;
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    e.wanted = true;
    // The descriptor may have been closed since it was registered, and
    // stand for another socket now: the kernel then no longer knows it.
    if (e.events != 0 && ::epoll_ctl(w->epoll, EPOLL_CTL_MOD, fd, &ev) == 0) {
      e.events = ev.events;
      return 0;
    }
    if (::epoll_ctl(w->epoll, EPOLL_CTL_ADD, fd, &ev) == 0 ||
        (errno == EEXIST && ::epoll_ctl(w->epoll, EPOLL_CTL_MOD, fd, &ev) == 0)) {
      e.events = ev.events;
    } else {
      e.events = 0;
    }
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* user) {
    auto* w = static_cast<impl*>(user);
    if (ms < 0)
      w->timer.reset();
    else
      w->timer = steadyClock::now() + std::chrono::milliseconds(ms);
    return 0;
  }
};

waiter::waiter(CURLM* multi) : impl_(std::make_unique<impl>()) {
  impl_->multi = multi;
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->epoll < 0 || impl_->wake < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = impl_->wake;
  if (::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake, &ev) != 0) {
    ::close(impl_->wake);
    impl_->wake = -1;
    return;
  }
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, impl::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, impl_.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, impl::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, impl_.get());
}

waiter::~waiter() {
  if (impl_->epoll >= 0) ::close(impl_->epoll);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

bool waiter::ready() const { return impl_->epoll >= 0 && impl_->wake >= 0; }

void waiter::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake, &one, sizeof one);
}

// Level-triggered: the input is reported on every wait until it is read.
// epoll refuses descriptors that are always ready, such as regular files.
bool waiter::watchInput(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  impl_->input = fd;
  return true;
}

void waiter::unwatchInput() { ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, impl_->input, nullptr); }

bool waiter::wait(std::optional<std::chrono::milliseconds> limit) {
  // Until libcurl's deadline or the caller's, whichever comes first.
  int ms = -1;
  if (impl_->timer) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*impl_->timer - steadyClock::now());
    ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
  }
  if (limit)
    ms = ms < 0 ? static_cast<int>(std::min<long long>(limit->count(), 60000))
                : std::min(ms, static_cast<int>(limit->count()));
  std::array<epoll_event, 256> events;
  int n = 0;
  if (ms == 0 && impl_->justAsked) {
    impl_->justAsked = false;
  } else {
    n = ::epoll_wait(impl_->epoll, events.data(), static_cast<int>(events.size()), ms);
    impl_->justAsked = true;
  }
  int running = 0;
  bool inputReady = false;
  const int input = impl_->input;
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = events[static_cast<std::size_t>(i)];
    if (ev.data.fd == impl_->wake) continue;
    if (ev.data.fd == input) {
      inputReady = true;
      continue;
    }
    // A socket that no transfer uses: a kept connection that the peer
    // closed or sent something unasked (libcurl finds out when it next
    // takes it), or one that was left waiting to be written to.
    const auto fd = static_cast<std::size_t>(ev.data.fd);
    if (fd < impl_->sockets.size() && !impl_->sockets[fd].wanted) {
      ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, ev.data.fd, nullptr);
      impl_->sockets[fd].events = 0;
      continue;
    }
    // An error or hang-up is handed on as readable: libcurl learns of it
    // when it reads.
    int action = ((ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ? CURL_CSELECT_IN : 0) |
                 ((ev.events & EPOLLOUT) ? CURL_CSELECT_OUT : 0);
    curl_multi_socket_action(impl_->multi, ev.data.fd, action, &running);
  }
  if (impl_->timer && steadyClock::now() >= *impl_->timer) {
    impl_->timer.reset();
    curl_multi_socket_action(impl_->multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  return inputReady;
}

curl_socket_t openSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace quzel::http::curl
