// Lightweight tasks: a pool of reusable threads with small stacks that grows
// whenever no thread is idle, and a completion counter. Used by the relay's
// reading loop; both may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace quzel::tasks {

/// Runs submitted tasks on reusable threads: on an idle thread when there is
/// one, else on a new thread while fewer than `maxThreads` live; beyond that
/// the task waits in a queue for the next thread to come free. Threads that
/// stay idle for `idleLimit` end, so memory returns after a burst. Threads
/// inherit the signal mask of the thread that creates them. `run` may be
/// called from any thread.
class pool {
 public:
  explicit pool(std::size_t stackBytes = 256 * 1024,
                std::chrono::milliseconds idleLimit = std::chrono::seconds(10),
                std::size_t maxThreads = 64);
  /// Does not wait for running tasks (the process ends with _exit).
  ~pool();
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  /// Starts or queues `task`. Returns false when no thread is live and none
  /// could be started; the task then did not run and is left in `task` for
  /// the caller.
  bool run(std::function<void()>&& task);

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

/// Counts tasks started and not yet finished.
class completionCounter {
 public:
  void add();
  void done();
  /// Tasks started and not yet finished.
  std::size_t count();
  /// Returns when the count is zero or `limit` has passed; true when zero.
  bool waitWithTimeout(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  std::size_t count_ = 0;
};

}  // namespace quzel::tasks
