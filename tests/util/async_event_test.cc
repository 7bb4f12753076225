#include "util/async_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime/runtime.h"

namespace quillmarsh::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::block_on_in_runtime;
using runtime::Runtime;

// Polls a condition from the test thread with a generous deadline; the
// runtime's workers make the progress.
template <typename F>
bool eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Parks `n` coroutines in wait(); each bumps `woken` when it gets through.
void park(Runtime& rt, AsyncEvent& ev, int n, std::atomic<int>& woken) {
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          co_await ev.wait();
          ++woken;
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return ev.waiter_count() == static_cast<size_t>(n); }));
}

// A wait raced against a short timer: true when the event won.
asio::awaitable<Result<bool>> wait_briefly(AsyncEvent& ev, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (ev.wait() || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

TEST(AsyncEventTest, NotifyOneKeepsAtMostOnePermit) {
  auto rt = Runtime::create("qmk-test", 2);
  AsyncEvent ev;
  ev.notify_one();
  ev.notify_one();  // still one permit
  EXPECT_TRUE(*block_on_in_runtime(*rt, wait_briefly(ev, 10s)));
  EXPECT_FALSE(*block_on_in_runtime(*rt, wait_briefly(ev, 20ms)));
  EXPECT_EQ(ev.waiter_count(), 0u) << "a timed-out waiter must leave the queue";
}

TEST(AsyncEventTest, NotifyOneWakesExactlyOneWaiter) {
  auto rt = Runtime::create("qmk-test", 2);
  AsyncEvent ev;
  std::atomic<int> woken{0};
  park(*rt, ev, 3, woken);
  ev.notify_one();
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  EXPECT_EQ(ev.waiter_count(), 2u);
  ev.notify_one();
  ev.notify_one();
  ASSERT_TRUE(eventually([&] { return woken.load() == 3; }));
  // Every permit went to a parked waiter: none is left over.
  EXPECT_FALSE(*block_on_in_runtime(*rt, wait_briefly(ev, 20ms)));
}

TEST(AsyncEventTest, NotifyAllWakesEveryParkedWaiterAndKeepsNoPermit) {
  auto rt = Runtime::create("qmk-test", 2);
  AsyncEvent ev;
  std::atomic<int> woken{0};
  park(*rt, ev, 5, woken);
  ev.notify_all();
  ASSERT_TRUE(eventually([&] { return woken.load() == 5; }));
  ev.notify_all();  // nobody waiting: nothing kept
  EXPECT_FALSE(*block_on_in_runtime(*rt, wait_briefly(ev, 20ms)));
}

TEST(AsyncEventTest, SetLatchesUntilReset) {
  auto rt = Runtime::create("qmk-test", 2);
  AsyncEvent ev;
  std::atomic<int> woken{0};
  park(*rt, ev, 2, woken);
  ev.set();
  ASSERT_TRUE(eventually([&] { return woken.load() == 2; }));
  EXPECT_TRUE(ev.is_set());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*block_on_in_runtime(*rt, wait_briefly(ev, 10s)));
  ev.reset();
  EXPECT_FALSE(ev.is_set());
  EXPECT_FALSE(*block_on_in_runtime(*rt, wait_briefly(ev, 20ms)));
}

// A cancelled waiter is gone from the queue, so a later notify_one reaches a
// live waiter (or becomes the permit) instead of vanishing into it.
TEST(AsyncEventTest, CancelledWaiterDoesNotSwallowANotification) {
  auto rt = Runtime::create("qmk-test", 2);
  AsyncEvent ev;
  EXPECT_FALSE(*block_on_in_runtime(*rt, wait_briefly(ev, 5ms)));
  EXPECT_EQ(ev.waiter_count(), 0u);
  ev.notify_one();
  EXPECT_TRUE(*block_on_in_runtime(*rt, wait_briefly(ev, 10s)));
}

// Notifiers on foreign threads racing with waiters: every wait is matched by
// exactly one notify_one, so all waiters finish and nothing hangs.
TEST(AsyncEventTest, ConcurrentNotifyOneFromForeignThreads) {
  auto rt = Runtime::create("qmk-test", 2);
  AsyncEvent ev;
  constexpr int kRounds = 2000;
  std::atomic<int> consumed{0};
  asio::co_spawn(
      rt->executor(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          co_await ev.wait();
          ++consumed;
        }
      },
      asio::detached);
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // One permit at a time: wait until the previous one was consumed.
      while (consumed.load() < i) std::this_thread::yield();
      ev.notify_one();
    }
  });
  producer.join();
  EXPECT_TRUE(eventually([&] { return consumed.load() == kRounds; }));
}

TEST(AsyncEventTest, PlainCallbackToken) {
  AsyncEvent ev;
  std::atomic<bool> called{false};
  boost::system::error_code got = asio::error::would_block;
  ev.async_wait([&](boost::system::error_code ec) {
    got = ec;
    called = true;
  });
  EXPECT_EQ(ev.waiter_count(), 1u);
  ev.set();
  ASSERT_TRUE(eventually([&] { return called.load(); }));
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace quillmarsh::util
