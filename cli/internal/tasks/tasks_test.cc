#include "tasks/tasks.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "tasks/threads_test.h"

namespace quzel::tasks {
namespace {

using namespace std::chrono_literals;

// A task that blocks must not hold up tasks submitted after it.
TEST(Pool, BlockedTaskDoesNotHoldUpOthers) {
  pool p;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  completionCounter counter;
  counter.add();
  ASSERT_TRUE(p.run([&] {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    // The last touch of this test's state: once the counter reaches zero the
    // test returns and `mu` is gone.
    counter.done();
  }));
  std::atomic<int> quick{0};
  for (int i = 0; i < 20; ++i) {
    counter.add();
    ASSERT_TRUE(p.run([&] {
      ++quick;
      counter.done();
    }));
  }
  // Only the blocked task remains once the quick ones are through.
  for (int i = 0; i < 500 && quick.load() < 20; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(20, quick.load());
  EXPECT_FALSE(counter.waitWithTimeout(50ms));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(counter.waitWithTimeout(5s));
}

// Many tasks that all wait at once each get a thread of their own.
TEST(Pool, EveryTaskRunsAtOnce) {
  pool p;
  constexpr int n = 64;
  std::atomic<int> arrived{0};
  std::atomic<bool> go{false};
  completionCounter counter;
  for (int i = 0; i < n; ++i) {
    counter.add();
    ASSERT_TRUE(p.run([&] {
      ++arrived;
      while (!go.load()) std::this_thread::sleep_for(1ms);
      counter.done();
    }));
  }
  for (int i = 0; i < 2000 && arrived.load() < n; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(n, arrived.load());
  go = true;
  EXPECT_TRUE(counter.waitWithTimeout(5s));
}

// Beyond the ceiling tasks wait for a thread instead of starting one, and
// every waiting task still runs once threads come free.
TEST(Pool, CeilingQueuesTasksAndRunsThemAll) {
  constexpr std::size_t ceiling = 4;
  pool p(256 * 1024, std::chrono::seconds(10), ceiling);
  std::mutex mu;
  std::set<pthread_t> threads;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<bool> go{false};
  completionCounter counter;
  constexpr int n = 40;
  for (int i = 0; i < n; ++i) {
    counter.add();
    ASSERT_TRUE(p.run([&] {
      int now = ++running;
      for (int seen = mostAtOnce.load();
           now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(mu);
        threads.insert(pthread_self());
      }
      while (!go.load()) std::this_thread::sleep_for(1ms);
      --running;
      counter.done();
    }));
  }
  for (int i = 0; i < 2000 && running.load() < static_cast<int>(ceiling); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // The first tasks hold every thread the ceiling allows; the rest wait.
  EXPECT_FALSE(counter.waitWithTimeout(20ms));
  go = true;
  EXPECT_TRUE(counter.waitWithTimeout(10s));
  EXPECT_EQ(static_cast<int>(ceiling), mostAtOnce.load());
  EXPECT_LE(threads.size(), ceiling);
}

// Sequential tasks reuse an idle thread instead of starting new ones.
TEST(Pool, IdleThreadsAreReused) {
  pool p;
  std::mutex mu;
  std::set<pthread_t> threads;
  for (int i = 0; i < 50; ++i) {
    completionCounter counter;
    counter.add();
    ASSERT_TRUE(p.run([&] {
      {
        std::lock_guard lock(mu);
        threads.insert(pthread_self());
      }
      counter.done();
    }));
    ASSERT_TRUE(counter.waitWithTimeout(5s));
    // Let the thread get back to waiting before the next hand-off.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(threads.size(), 5u);
}

// Threads run on small stacks, not the 8 MiB default. (The C library may
// hand out a cached stack somewhat larger than asked for.)
TEST(Pool, UsesTheRequestedStackSize) {
  pool p(192 * 1024);
  completionCounter counter;
  std::size_t stack = 0;
  counter.add();
  ASSERT_TRUE(p.run([&] {
    stack = currentThreadStackBytes();
    counter.done();
  }));
  ASSERT_TRUE(counter.waitWithTimeout(5s));
  EXPECT_GE(stack, 192u * 1024);
  EXPECT_LE(stack, 1024u * 1024);  // Wine reserves no less than 1 MiB
}

// Waits up to 10 s for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// Once the pool's destructor returns, every thread it started has ended
// and been joined: the running tasks are through, and the process has as
// many threads as before the pool, whether a thread was idle or busy when
// the pool ended.
TEST(Pool, DestructorJoinsEveryThread) {
  const std::optional<std::size_t> before = threadsInProcess();
  constexpr int n = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  std::atomic<bool> firstGo{false};
  std::atomic<bool> restGo{false};
  std::thread releaser;
  {
    pool p;
    for (int i = 0; i < n; ++i) {
      std::atomic<bool>& go = i < n / 2 ? firstGo : restGo;
      EXPECT_TRUE(p.run([&] {
        ++arrived;
        while (!go.load()) std::this_thread::sleep_for(1ms);
        ++finished;
      }));
    }
    EXPECT_TRUE(eventually([&] { return arrived.load() == n; }));
    firstGo = true;
    EXPECT_TRUE(eventually([&] { return finished.load() == n / 2; }));
    // Half the threads are idle now; the rest are let go while the pool
    // ends.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      restGo = true;
    });
  }
  EXPECT_EQ(n, finished.load());
  releaser.join();
  if (before) {
    EXPECT_EQ(*before, threadsInProcess());
  }
}

// A task may destroy its own pool, on one of the pool's threads, while the
// `run` that handed it over has not returned and other threads are busy:
// the destructor waits for the others and returns, that thread goes on to
// its end by itself, and no thread is left behind.
TEST(Pool, TaskMayDestroyItsOwnPool) {
  const std::optional<std::size_t> before = threadsInProcess();
  auto owner = std::make_unique<pool>();
  pool* p = owner.get();
  constexpr int others = 4;
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < others; ++i) {
    EXPECT_TRUE(p->run([&] {
      ++arrived;
      while (!go.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      ++finished;
    }));
  }
  ASSERT_TRUE(eventually([&] { return arrived.load() == others; }));
  oneShot<int> finishedAtDestruction;
  // Every thread is busy: this task gets a new thread, started by this run.
  EXPECT_TRUE(p->run([&] {
    go = true;
    owner.reset();
    finishedAtDestruction.give(finished.load());
  }));
  EXPECT_EQ(std::optional<int>(others), finishedAtDestruction.takeWithin(10s));
  if (before) {
    EXPECT_TRUE(eventually([&] { return threadsInProcess() == before; }))
        << *threadsInProcess() << " threads, " << *before << " before";
  }
}

TEST(CompletionCounter, WaitEndsAtZeroOrAtTheLimit) {
  completionCounter counter;
  EXPECT_TRUE(counter.waitWithTimeout(0ms));
  counter.add();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(counter.waitWithTimeout(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    counter.done();
  });
  EXPECT_TRUE(counter.waitWithTimeout(5s));
  t.join();
}

// The value given from another thread is the one taken; a second gift is
// ignored; a wait with a limit ends empty when nothing comes.
TEST(OneShot, TakesTheFirstValueGiven) {
  oneShot<std::string> shot;
  EXPECT_EQ(std::nullopt, shot.takeWithin(20ms));
  std::thread giver([&] {
    std::this_thread::sleep_for(10ms);
    shot.give("first");
    shot.give("second");
  });
  EXPECT_EQ("first", shot.take());
  giver.join();

  oneShot<int> within;
  std::thread late([&] { within.give(7); });
  EXPECT_EQ(std::optional<int>(7), within.takeWithin(5s));
  late.join();
}

// Several threads may wait for one value, each with its own limit: every
// waiter gets a copy and the value stays for the next; a limit that passes
// first ends empty.
TEST(OneShot, EveryWaiterCopiesTheValue) {
  oneShot<std::string> shot;
  EXPECT_EQ(std::nullopt, shot.copyWithin(20ms));
  constexpr int n = 4;
  std::vector<std::optional<std::string>> got(n);
  std::vector<std::thread> waiters;
  for (int i = 0; i < n; ++i) waiters.emplace_back([&, i] { got[i] = shot.copyWithin(5s); });
  std::optional<std::string> impatient = shot.copyWithin(1ms);
  shot.give("shared");
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(std::nullopt, impatient);
  for (const std::optional<std::string>& g : got)
    EXPECT_EQ(std::optional<std::string>("shared"), g);
  EXPECT_EQ(std::optional<std::string>("shared"), shot.copyWithin(0ms));
  EXPECT_EQ("shared", shot.take());
}

}  // namespace
}  // namespace quzel::tasks
