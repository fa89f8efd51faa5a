#include "tasks/tasks.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "tasks/thread_stack_test.h"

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

}  // namespace
}  // namespace quzel::tasks
