// Lightweight tasks: a pool of reusable threads with small stacks that grows
// whenever no thread is idle, a completion counter, and the one-shot value
// that a thread waits for while another gives it. Used by the relay; all may
// be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quzel::tasks {

/// A piece of work to run once: any callable, move-only ones too (a task may
/// own what it works on).
class task {
 public:
  task() = default;
  template <class F>
  task(F f)  // NOLINT(google-explicit-constructor): a lambda is a task
      : run_(std::make_unique<holder<F>>(std::move(f))) {}
  explicit operator bool() const { return run_ != nullptr; }
  void operator()() { run_->run(); }

 private:
  struct base {
    virtual ~base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct holder final : base {
    explicit holder(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<base> run_;
};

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
  /// Lets the queued tasks run, then ends every thread and joins it, so it
  /// waits for running tasks. Run by a task on one of the pool's own
  /// threads, it joins the others and lets that one go on to its end.
  ~pool();
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  /// Starts or queues `work`. Returns false when no thread is live and none
  /// could be started, or once the pool is being destroyed; the task then
  /// did not run and is left in `work` for the caller.
  bool run(task&& work);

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

/// One value given once by one thread and waited for by another (or by
/// several, that each copy it): the only way a thread of the relay waits for
/// work done elsewhere. Giving a second time changes nothing. The waiter
/// must outlive the giving.
template <class T>
class oneShot {
 public:
  /// Gives the value and wakes the waiter; later gifts are ignored.
  void give(T value) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_.emplace(std::move(value));
    // Under the lock: once the value is seen, the waiter may return and take
    // this object with it.
    given_.notify_all();
  }
  /// Waits for the value and takes it.
  T take() {
    std::unique_lock lock(mu_);
    given_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }
  /// Waits at most `limit` for the value; absent when it has not come.
  std::optional<T> takeWithin(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!given_.wait_for(lock, limit, [this] { return value_.has_value(); })) return std::nullopt;
    return std::move(value_);
  }
  /// Waits at most `limit` for the value and gives a copy, leaving it for
  /// the other waiters; absent when it has not come.
  std::optional<T> copyWithin(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!given_.wait_for(lock, limit, [this] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable given_;
  std::optional<T> value_;
};

}  // namespace quzel::tasks
