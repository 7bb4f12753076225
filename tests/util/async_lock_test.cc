/*
 * Checks that a coroutine lock admits one holder at a time, passes to queued waiters on release,
 * and stays consistent when a waiter or a holder is cancelled. Small coroutines take the lock on a
 * runtime's executor while the test body inspects its state from outside. Cancellation comes from
 * racing a locking coroutine against a timer with operator||, which cancels the loser and waits
 * for it to finish. The lock can therefore be inspected as soon as a race has returned.
 */
#include "util/async_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/peers.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::util {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using quillmarsh::testing::run_on;
using quillmarsh::testing::wait_until;

asio::awaitable<void> lock_and_count(AsyncLock* lock, std::atomic<int>* inside, std::atomic<int>* done) {
  AsyncLock::Guard g = co_await lock->async_lock();
  // fetch_add returns the value before the add: 0 means nobody else was inside, while a second
  // holder would read 1.
  EXPECT_EQ(inside->fetch_add(1), 0);  // never two holders
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  inside->fetch_sub(1);
  done->fetch_add(1);
}

asio::awaitable<void> lock_void(AsyncLock* lock) { AsyncLock::Guard g = co_await lock->async_lock(); }

asio::awaitable<void> lock_within(AsyncLock* lock, std::chrono::milliseconds limit, bool* timed_out) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  // Index 1 is the timer's branch; had the lock been won, lock_void would have dropped its guard
  // on returning and the index would be 0.
  auto r = co_await (lock_void(lock) || t.async_wait(asio::use_awaitable));
  *timed_out = r.index() == 1;
}

asio::awaitable<void> hold_forever(AsyncLock* lock) {
  AsyncLock::Guard g = co_await lock->async_lock();
  // An hour far outlasts the 20 ms race, so the guard is still held when cancellation arrives.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncLockTest, WaitersQueueBehindTheHolder) {
  auto rt = util::runtime::Runtime::create("qmk-test", 4);
  AsyncLock lock;
  AsyncLock::Guard held = lock.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_lock());

  std::atomic<int> inside{0}, done{0};
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 3; ++i) {
    fs.push_back(asio::co_spawn(rt->executor(), lock_and_count(&lock, &inside, &done), asio::use_future));
  }
  // Releasing before all three are queued could let a late one find the lock free and never wait.
  ASSERT_TRUE(wait_until([&] { return lock.waiter_count() == 3; }));
  EXPECT_EQ(done.load(), 0);
  held.release();
  // A coroutine's guard is destroyed before its future becomes ready, so the lock must be free
  // after this loop.
  for (auto& f : fs) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.load(), 3);
  EXPECT_FALSE(lock.is_locked());
}

TEST(AsyncLockTest, CancelledWaitLeavesWithoutTheLock) {
  auto rt = util::runtime::Runtime::create("qmk-test", 2);
  AsyncLock lock;
  AsyncLock::Guard held = lock.try_lock();
  bool timed_out = false;
  run_on(*rt, lock_within(&lock, 20ms, &timed_out));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_TRUE(lock.is_locked());
  held.release();
  EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncLockTest, CancelledHolderReleases) {
  auto rt = util::runtime::Runtime::create("qmk-test", 2);
  AsyncLock lock;
  bool timed_out = false;
  // The holder is the losing branch of a race: it is cancelled and unwinds.
  run_on(*rt, [](AsyncLock* l, bool* out) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (hold_forever(l) || t.async_wait(asio::use_awaitable));
    *out = r.index() == 1;
  }(&lock, &timed_out));
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(lock.is_locked());
}

}  // namespace
}  // namespace quillmarsh::util
