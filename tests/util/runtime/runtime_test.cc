#include "util/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace quillmarsh::util::runtime {
namespace {

asio::awaitable<Result<int>> wait_then(std::chrono::milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<Result<int>> immediate(int value) { co_return value; }

asio::awaitable<Result<int>> failing() {
  co_return Error::timeout().with_message("late");
}

asio::awaitable<Result<int>> throwing() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(RuntimeTest, OutsideAnyRuntime) {
  auto rt = Runtime::create("qmk-test", 2);
  EXPECT_FALSE(inside_runtime());
  EXPECT_EQ(*block_on_in_runtime(*rt, wait_then(std::chrono::milliseconds(5), 7)), 7);
  EXPECT_EQ(*block_on_in_runtime(*rt, immediate(3)), 3);
  EXPECT_EQ(block_on_in_runtime(*rt, failing()).error().message, "late");
  const auto thrown = block_on_in_runtime(*rt, throwing());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().code, ErrorCode::Internal);
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
}

// Every worker blocks in the bridge at once; the runtime still makes progress
// and a task queued before the calls still runs.
TEST(RuntimeTest, WorkersBlockingOnTheirOwnRuntime) {
  auto rt = Runtime::create("qmk-test", 2);
  std::promise<void> queued_ran;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < 2; ++i) {
    asio::post(rt->context(), [&, i] {
      EXPECT_TRUE(rt->is_current());
      if (i == 0) asio::post(rt->context(), [&] { queued_ran.set_value(); });
      const auto r = block_on_in_runtime(*rt, wait_then(std::chrono::milliseconds(20), i));
      EXPECT_EQ(*r, i);
      if (++finished == 2) all_done.set_value();
    });
  }
  EXPECT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(queued_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(RuntimeTest, NestedBridgeAndImmediateOnWorker) {
  auto rt = Runtime::create("qmk-test", 2);
  std::promise<int> out;
  asio::post(rt->context(), [&] {
    auto outer = [](Runtime* r) -> asio::awaitable<Result<int>> {
      // A blocking call from inside a coroutine on a worker (as a token
      // provider might do) still completes.
      auto inner = block_on_in_runtime(*r, wait_then(std::chrono::milliseconds(5), 40));
      co_return *inner + 2;
    };
    out.set_value(*block_on_in_runtime(*rt, outer(rt.get())) + *block_on_in_runtime(*rt, immediate(0)));
  });
  auto f = out.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

TEST(RuntimeTest, WorkersAreMarkedAndNamed) {
  auto rt = Runtime::create("kernel-c-abi-workers", 3);
  EXPECT_EQ(rt->worker_count(), 3u);
  std::promise<std::string> name;
  asio::post(rt->context(), [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(current_runtime() == rt.get() ? std::string(buf) : "unmarked");
  });
  EXPECT_EQ(name.get_future().get(), "kernel-c-abi-wo");
}

TEST(RuntimeTest, ShutdownDrainsThenRefuses) {
  auto rt = Runtime::create("qmk-test", 2);
  std::atomic<bool> ran{false};
  spawn_detached(rt->executor(), [](std::atomic<bool>* flag) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
    flag->store(true);
  }(&ran), "test task");
  rt->shutdown(std::chrono::seconds(10));
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(block_on_in_runtime(*rt, immediate(1)).has_value());
  rt->shutdown();  // idempotent
}

TEST(RuntimeTest, WorkerSurvivesThrowingHandler) {
  auto rt = Runtime::create("qmk-test", 2);
  for (int i = 0; i < 4; ++i) asio::post(rt->context(), [] { throw std::runtime_error("handler"); });
  EXPECT_EQ(*block_on_in_runtime(*rt, wait_then(std::chrono::milliseconds(1), 5)), 5);
}

}  // namespace
}  // namespace quillmarsh::util::runtime

namespace quillmarsh::util::runtime {
namespace {

// A task that holds the last reference to its own runtime lets go of it
// while it runs on one of the runtime's workers: the destruction happens on
// another thread, and nothing is torn down under the running worker.
TEST(RuntimeTest, LastReferenceReleasedOnItsOwnWorker) {
  std::weak_ptr<Runtime> watch;
  std::promise<void> outer_released;
  {
    auto rt = Runtime::create("qmk-test", 2);
    watch = rt;
    asio::post(rt->context(), [held = rt, released = outer_released.get_future().share()]() mutable {
      released.wait();
      EXPECT_TRUE(held->is_current());
      held.reset();  // the last reference
    });
  }
  outer_released.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch.expired());
}

TEST(RuntimeTest, BackgroundWorkAfterTheRuntimeStopped) {
  auto rt = Runtime::create("qmk-test", 2);
  std::promise<void> ran;
  EXPECT_TRUE(spawn_background(rt, [](std::promise<void>* p) -> asio::awaitable<void> {
    p->set_value();
    co_return;
  }(&ran), "test"));
  ran.get_future().wait();
  rt->shutdown();
  EXPECT_FALSE(rt->accepting());
  bool started = false;
  EXPECT_FALSE(spawn_background(rt, [](bool* s) -> asio::awaitable<void> {
    *s = true;
    co_return;
  }(&started), "test"));
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace quillmarsh::util::runtime
