// The thread that carries every transfer of one client of the libcurl
// backend, over one multi handle that also keeps the client's connections.
// A transfer in flight costs its connection's socket and nothing more, so
// thousands can wait at once, and an idle connection serves whichever
// thread asks next. How many transfers run at once is bounded as
// `settings::running` says; the others wait their turn in order. `submit`
// may be called from any thread; everything else here runs on the loop's
// own thread. The waiting itself is
// platform-specific (transfer_loop_<platform>.cc, chosen by QUZEL_PLATFORM).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "httpc/curl_handles.h"
#include "httpc/curl_hop.h"
#include "httpc/http_client.h"

namespace quzel::http::curl {

/// Waits for the multi handle's sockets and timer, and for wake-ups from
/// other threads, then lets libcurl act on what is due. One per platform.
class waiter {
 public:
  /// Takes over how `multi` reports its sockets and timer.
  explicit waiter(CURLM* multi);
  ~waiter();
  waiter(const waiter&) = delete;
  waiter& operator=(const waiter&) = delete;

  /// Whether it could be set up.
  bool ready() const;
  /// Ends a `wait` in progress, or the next one, soon. Any thread.
  void wake();
  /// Watches `fd` for reading too, from now on (any thread, while the loop
  /// does not watch it); false when it cannot be watched.
  bool watchInput(int fd);
  /// Stops watching the input descriptor. The loop's thread only.
  void unwatchInput();
  /// Waits until a socket or libcurl's timer needs attention, the watched
  /// input can be read, `wake` is called or `limit` has passed (none: no
  /// limit of its own), then lets libcurl do what is due. Gives whether
  /// the input can be read.
  bool wait(std::optional<std::chrono::milliseconds> limit);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

/// Opens a socket for libcurl, not inherited by child processes;
/// CURL_SOCKET_BAD with errno set when it cannot.
curl_socket_t openSocket(int family, int type, int protocol);

class transferLoop {
 public:
  /// `running` and `growAfter` as in `settings`.
  transferLoop(std::size_t running, std::chrono::milliseconds growAfter);
  ~transferLoop();
  transferLoop(const transferLoop&) = delete;
  transferLoop& operator=(const transferLoop&) = delete;

  /// Whether the thread runs; when not, nothing may be submitted.
  bool running() const { return thread_.joinable(); }

  /// Starts the transfer set up on `s.handle`; `s.ended` is called on the
  /// loop's thread when it has ended. Once the sink has stopped, the rest of
  /// the body gets `drainGrace` to arrive before the transfer is cut (which
  /// closes its connection). May be called from any thread, this one too
  /// (where the transfer is added when the loop's turn ends, so that
  /// nothing is called back from within `submit`). Gives the serial number
  /// that `cancel` takes.
  std::uint64_t submit(hopState& s);

  /// Ends the transfer `serial` soon, as aborted (closing its connection),
  /// if it has not ended yet. Any thread.
  void cancel(std::uint64_t serial);

  /// Lets the transfer `serial`, which its sink paused, go on soon; its
  /// kept piece goes to the sink again first. Ignored when it has ended.
  /// Any thread.
  void resume(std::uint64_t serial);

  /// See `client::serveInput` and `client::resumeInput`.
  bool serveInput(int fd, inputReader reader);
  void resumeInput();

 private:
  void loop();
  void readInput(bool readable);
  void startSubmitted();
  void start(hopState& s);
  void growWhenStuck(steadyClock::time_point now);
  void setBound(std::size_t bound);
  steadyClock::duration stallLimit() const;
  void add(hopState& s);
  void finish(hopState& s, CURLcode code);
  void finishDone();
  void endDrains();
  void resumePaused();
  void unpause(hopState& s);
  std::optional<std::chrono::milliseconds> untilDrainEnds() const;
  std::optional<std::chrono::milliseconds> untilNextDeadline() const;
  void trimWhenIdle();

  multiHandle multi_;
  std::unique_ptr<waiter> waiter_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<hopState*> incoming_;     // guarded by mu_
  std::vector<std::uint64_t> cancels_;  // guarded by mu_
  std::vector<std::uint64_t> resumes_;  // guarded by mu_
  std::atomic<std::uint64_t> nextSerial_{1};
  bool stopping_ = false;      // guarded by mu_
  int inputFd_ = -1;           // set once, under mu_, when an input is served
  inputReader newReader_;      // guarded by mu_: not yet taken by the loop
  bool inputResumed_ = false;  // guarded by mu_
  // Touched by the loop's thread only:
  loopState state_;
  std::vector<hopState*> submitted_;  // by this thread, added when its turn ends
  std::deque<hopState*> queued_;      // added, waiting for room to start
  std::size_t running_ = 0;           // started and not ended
  const std::size_t baseBound_;
  const std::chrono::milliseconds growAfter_;
  std::size_t bound_;                     // on `running_`
  steadyClock::time_point lastProgress_;  // a turn saw one end, or the bound grew
  bool progressed_ = false;               // one ended, started or began to wait in this turn
  steadyClock::duration typical_{};       // what transfers take, lately
  int growthsWithoutEnd_ = 0;             // since a transfer last ended
  inputReader reader_;
  bool inputWatched_ = false;
  std::unordered_map<std::uint64_t, hopState*> live_;
  std::size_t inFlight_ = 0;
  std::size_t mostInFlight_ = 0;                   // since memory was last given back
  std::size_t bodyBytes_ = 0;                      // sent and received, since then
  std::optional<steadyClock::time_point> trimAt_;  // when idle until then
};

}  // namespace quzel::http::curl
