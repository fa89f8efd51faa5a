#include "tasks/tasks.h"

#include <deque>
#include <list>
#include <vector>
#include <utility>

#include "platform/platform.h"

namespace quzel::tasks {

// Idle threads wait on `wake`; `run` hands a task to an idle thread through
// the queue, or starts a new thread when none is idle, so a task never waits
// behind another until `maxThreads` threads are live; then it waits in the
// queue, which every thread looks at before it goes idle.
//
// The pool keeps a handle to each of its threads. A thread that ends hands
// its handle back and joins the thread that ended before it, so at most one
// ended thread waits to be joined; the pool's destructor joins the rest. A
// thread is started under the lock, so that its handle is in place before it
// can end. The state is shared with the threads and with `run` calls under
// way, since a task may end the pool's owner, on a thread of the pool's own
// or elsewhere, before they are through.
namespace {

struct poolState {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<task> queue;
  std::size_t idle = 0;
  std::size_t stackBytes;
  std::chrono::milliseconds idleLimit;
  std::size_t maxThreads;
  bool stopping = false;
  // One handle per thread not yet ended (so as many as are live); the
  // handles are taken when the pool ends, the entries stay until each
  // thread removes its own.
  std::list<platform::thread> threads;
  // The thread that ended last, for the next to end (or the pool) to join.
  platform::thread ended;

  poolState(std::size_t stack, std::chrono::milliseconds limit, std::size_t most)
      : stackBytes(stack), idleLimit(limit), maxThreads(most < 1 ? 1 : most) {}
};

struct threadStart {
  std::shared_ptr<poolState> state;
  std::list<platform::thread>::iterator handle;
  task first;
};

void threadMain(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  poolState* p = start->state.get();
  task work = std::move(start->first);
  platform::thread before;
  bool last = false;
  for (;;) {
    work();
    work = {};
    std::unique_lock lock(p->mu);
    ++p->idle;
    bool woke =
        p->wake.wait_for(lock, p->idleLimit, [p] { return !p->queue.empty() || p->stopping; });
    --p->idle;
    if (!woke || p->queue.empty()) {
      before = std::move(p->ended);
      p->ended = std::move(*start->handle);
      p->threads.erase(start->handle);
      last = p->threads.empty();
      break;
    }
    work = std::move(p->queue.front());
    p->queue.pop_front();
  }
  // The thread before has handed its handle back and has nothing left to do.
  before.join();
  // The thread that ends a burst gives back what the burst's threads freed:
  // glibc keeps the memory of each thread's malloc arena otherwise, and the
  // footprint would stay at the burst's peak for the rest of the run.
  if (last) platform::releaseFreedMemory();
}

}  // namespace

struct pool::impl : poolState {
  using poolState::poolState;
};

pool::pool(std::size_t stackBytes, std::chrono::milliseconds idleLimit, std::size_t maxThreads)
    : impl_(std::make_shared<impl>(stackBytes, idleLimit, maxThreads)) {}

pool::~pool() {
  std::vector<platform::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->wake.notify_all();
    // The handles are taken and the list left in place: each thread still
    // removes its own entry when it ends.
    threads.reserve(impl_->threads.size() + 1);
    for (platform::thread& t : impl_->threads) threads.push_back(std::move(t));
    threads.push_back(std::move(impl_->ended));
  }
  // On a thread of the pool's own (a task that ended the pool's owner), that
  // thread's handle is let go rather than joined: it cannot wait for itself.
  for (platform::thread& t : threads) t.join();
}

bool pool::run(task&& work) {
  // The state is held here until the end: a task handed over may end the
  // pool's owner before this returns.
  const std::shared_ptr<impl> state = impl_;
  std::unique_lock lock(state->mu);
  if (state->stopping) return false;
  // Each queued task is matched by one idle thread that has not yet taken a
  // task; only when every idle thread is spoken for does a thread start. At
  // the ceiling the task waits for a thread that finishes its own.
  if (state->queue.size() >= state->idle && state->threads.size() < state->maxThreads) {
    auto start = std::make_unique<threadStart>(threadStart{state, {}, {}});
    start->handle = state->threads.emplace(state->threads.end());
    start->first = std::move(work);
    platform::thread& handle = *start->handle;
    handle = platform::thread::start(threadMain, start.get(), state->stackBytes);
    if (handle) {
      start.release();  // the thread's own now
      return true;
    }
    work = std::move(start->first);
    state->threads.erase(start->handle);
    // Without a new thread the task still runs once a live one comes free.
    if (state->threads.empty()) return false;
  }
  state->queue.push_back(std::move(work));
  // Woken after the lock is released, the thread does not wake only to wait
  // for the lock again.
  lock.unlock();
  state->wake.notify_one();
  return true;
}

void completionCounter::add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void completionCounter::done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) zero_.notify_all();
}

std::size_t completionCounter::count() {
  std::lock_guard lock(mu_);
  return count_;
}

bool completionCounter::waitWithTimeout(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, limit, [this] { return count_ == 0; });
}

}  // namespace quzel::tasks
