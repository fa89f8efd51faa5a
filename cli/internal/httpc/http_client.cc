// What every backend shares: waiting for a started request, and reading a
// whole body into memory.
#include "httpc/http_client.h"

#include <utility>

#include "tasks/tasks.h"

namespace quzel::http {

// The wait is the tasks' one-shot value (a mutex and a condition variable),
// not a semaphore: the semaphores of some standard libraries (libstdc++ 12
// where it has no futex to wait on, as for Windows) can miss a release that
// comes just as the waiting thread goes to sleep, and `send` would then
// never return.
result client::send(const request& req, responseSink& sink) {
  tasks::oneShot<result> out;
  start(req, sink, [&out](result r) { out.give(std::move(r)); });
  return out.take();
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
