// What every backend shares: waiting for a started request, and reading a
// whole body into memory.
#include "httpc/http_client.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quzel::http {

// The wait is a mutex and a condition variable, not a semaphore: the
// semaphores of some standard libraries (libstdc++ 12 where it has no
// futex to wait on, as for Windows) can miss a release that comes just as
// the waiting thread goes to sleep, and `send` would then never return.
result client::send(const request& req, responseSink& sink) {
  std::mutex mu;
  std::condition_variable changed;
  bool finished = false;
  result out;
  start(req, sink, [&](result r) {
    std::lock_guard lock(mu);
    out = std::move(r);
    finished = true;
    // Under the lock: once `finished` is seen, the waiter may return and
    // take `changed` with it.
    changed.notify_all();
  });
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return finished; });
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
  bodyStep onBody(std::string_view piece) override {
    out_.body.append(piece);
    return bodyStep::more;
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
