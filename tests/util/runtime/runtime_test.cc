#include "util/runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "util/async_event.h"

namespace quillmarsh::util::runtime {
namespace {

asio::awaitable<Result<int>> wait_then(std::chrono::milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<Result<int>> at_once(int value) { co_return value; }

asio::awaitable<Result<int>> failing() { co_return Error::timeout().with_message("late"); }

asio::awaitable<Result<int>> throwing() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(RuntimeTest, OutsideAnyRuntime) {
  auto rt = Runtime::create("qmk-test", 2);
  EXPECT_FALSE(inside_runtime());
  EXPECT_EQ(*block_on_in_runtime(*rt, wait_then(std::chrono::milliseconds(5), 7)), 7);
  EXPECT_EQ(*block_on_in_runtime(*rt, at_once(3)), 3);
  EXPECT_EQ(block_on_in_runtime(*rt, failing()).error().message, "late");
  const auto thrown = block_on_in_runtime(*rt, throwing());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().code, ErrorCode::Internal);
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
}

// N+1 calls at once from the loops of an N-loop runtime, each waiting for a
// 50 ms timer: every loop blocks in the bridge (one of them twice, nested
// on the helper that runs it), and all complete.
TEST(RuntimeTest, BridgeOnItsOwnLoops) {
  constexpr size_t kLoops = 3;
  auto rt = Runtime::create("qmk-test", kLoops);
  std::vector<std::promise<Result<int>>> outcomes(kLoops + 1);
  for (size_t i = 0; i <= kLoops; ++i) {
    asio::post(rt->loop_executor(i), [&, i] {
      outcomes[i].set_value(block_on_in_runtime(*rt, wait_then(std::chrono::milliseconds(50), static_cast<int>(i))));
    });
  }
  for (size_t i = 0; i <= kLoops; ++i) {
    auto f = outcomes[i].get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "call " << i;
    const Result<int> r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, static_cast<int>(i));
  }
}

// Waits (on the loop's timer) until `flag` is set; false after 30 s.
asio::awaitable<Result<bool>> flag_seen(std::atomic<bool>* flag) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 30000 && !flag->load(); ++i) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return flag->load();
}

// A task queued on a loop just before its thread blocks in the bridge runs
// while it blocks: here the operation waits for it.
TEST(RuntimeTest, TaskQueuedBeforeTheCallRunsWhileItBlocks) {
  auto rt = Runtime::create("qmk-test", 2);
  for (size_t loop = 0; loop < 2; ++loop) {
    std::atomic<bool> queued_ran{false};
    std::promise<Result<bool>> outcome;
    asio::post(rt->loop_executor(loop), [&] {
      asio::post(rt->executor(), [&] { queued_ran = true; });  // this very loop
      outcome.set_value(block_on_in_runtime(*rt, flag_seen(&queued_ran)));
    });
    const Result<bool> r = outcome.get_future().get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(*r) << "the task queued before the call waited for it (loop " << loop << ")";
  }
}

// An operation that completes at once returns at once, from a host thread,
// a loop or a compute thread of the runtime.
TEST(RuntimeTest, ImmediateOperationFromEveryKindOfThread) {
  auto rt = Runtime::create("qmk-test", 2);
  EXPECT_EQ(*block_on_in_runtime(*rt, at_once(1)), 1);
  const std::vector<std::pair<std::string, asio::any_io_executor>> places = {
      {"loop", rt->loop_executor(0)},
      {"compute thread", rt->compute_context().get_executor()},
  };
  for (const auto& [where, place] : places) {
    std::promise<Result<int>> outcome;
    asio::post(place, [&] { outcome.set_value(block_on_in_runtime(*rt, at_once(2))); });
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << where;
    const Result<int> r = f.get();
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().to_string();
    EXPECT_EQ(*r, 2) << where;
  }
}

// A blocking call made from inside an operation of the bridge (as a
// provider fetching a token might) completes too.
TEST(RuntimeTest, NestedBridgeOnALoop) {
  auto rt = Runtime::create("qmk-test", 1);
  std::promise<int> out;
  asio::post(rt->executor(), [&] {
    auto outer = [](Runtime* r) -> asio::awaitable<Result<int>> {
      auto inner = block_on_in_runtime(*r, wait_then(std::chrono::milliseconds(5), 40));
      co_return *inner + 2;
    };
    out.set_value(*block_on_in_runtime(*rt, outer(rt.get())));
  });
  auto f = out.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

// Another runtime's loop must not block either: checked builds stop there;
// elsewhere the call blocks that loop only, and completes.
TEST(RuntimeTest, BridgeOnAnotherRuntimesLoop) {
  auto rt = Runtime::create("qmk-test", 1);
  auto other = Runtime::create("qmk-other", 1);
  auto call_from_other = [&] {
    std::promise<Result<int>> outcome;
    asio::post(other->executor(), [&] { outcome.set_value(block_on_in_runtime(*rt, at_once(8))); });
    return outcome.get_future().get();
  };
#if defined(QMK_LOOP_CHECKS)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      call_from_other(),
      "loop check failed: QMK_ASSERT_OFF_RUNTIME\\(\\) at .*runtime\\.h:[0-9]+ \\(thread \"qmk-other\": a loop "
      "of runtime \"qmk-other\"\\)");
#else
  const Result<int> r = call_from_other();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, 8);
#endif
}

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Each loop is one thread, marked with its runtime and loop and named; the
// compute threads are marked with the runtime only.
TEST(RuntimeTest, LoopsAreMarkedAndNamed) {
  auto rt = Runtime::create("kernel-c-abi-workers", 3);
  EXPECT_EQ(rt->loop_count(), 3u);
  for (size_t i = 0; i < rt->loop_count(); ++i) {
    std::promise<std::string> name;
    asio::post(rt->loop_executor(i), [&] {
      const bool marked = current_runtime() == rt.get() && current_loop() == &rt->loop_context(i);
      name.set_value(marked ? thread_name() : "unmarked");
    });
    EXPECT_EQ(name.get_future().get(), "kernel-c-abi-wo");
  }
  std::promise<std::string> compute;
  asio::post(rt->compute_context(), [&] {
    const bool marked = current_runtime() == rt.get() && current_loop() == nullptr && on_library_thread();
    compute.set_value(marked ? thread_name() : "unmarked");
  });
  EXPECT_EQ(compute.get_future().get(), "kernel-c-ab-cpu");
}

TEST(RuntimeTest, ShutdownDrainsThenRefuses) {
  auto rt = Runtime::create("qmk-test", 2);
  std::atomic<bool> ran{false};
  spawn_detached(
      rt->executor(),
      [](std::atomic<bool>* flag) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
        flag->store(true);
      }(&ran),
      "test task");
  rt->shutdown(std::chrono::seconds(10));
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(block_on_in_runtime(*rt, at_once(1)).has_value());
  rt->shutdown();  // idempotent
}

TEST(RuntimeTest, LoopSurvivesThrowingHandler) {
  auto rt = Runtime::create("qmk-test", 2);
  for (size_t i = 0; i < 4; ++i) asio::post(rt->loop_executor(i), [] { throw std::runtime_error("handler"); });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*block_on_in_runtime(*rt, wait_then(std::chrono::milliseconds(1), 5)), 5);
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
    asio::post(rt->executor(), [held = rt, released = outer_released.get_future().share()]() mutable {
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
  EXPECT_TRUE(spawn_background(
      rt, Origin(),
      [](std::promise<void>* p) -> asio::awaitable<void> {
        p->set_value();
        co_return;
      }(&ran),
      "test"));
  ran.get_future().wait();
  rt->shutdown();
  EXPECT_FALSE(rt->accepting());
  bool started = false;
  EXPECT_FALSE(spawn_background(
      rt, Origin(),
      [](bool* s) -> asio::awaitable<void> {
        *s = true;
        co_return;
      }(&started),
      "test"));
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace quillmarsh::util::runtime

namespace quillmarsh::util::runtime {
namespace {

// The thread running the caller, and whether a child task spawned from a
// loop task runs on that same thread.
asio::awaitable<Result<std::pair<std::thread::id, bool>>> where_children_run(Runtime* rt) {
  const std::thread::id here = std::this_thread::get_id();
  std::promise<std::thread::id> child;
  spawn_detached(
      rt->executor(),
      [](std::promise<std::thread::id>* p) -> asio::awaitable<void> {
        p->set_value(std::this_thread::get_id());
        co_return;
      }(&child),
      "child");
  // Awaited on the loop's timer: the child needs this loop's thread.
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto f = child.get_future();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return std::make_pair(here, f.get() == here);
}

// Top-level tasks spread over the loops; a task spawned from a loop stays on
// that loop; explicit placement goes to the loop named; a thread's blocking
// calls keep to one loop, and different threads get different loops.
TEST(RuntimeTest, Placement) {
  auto rt = Runtime::create("qmk-test", 3);
  std::set<std::thread::id> loops;
  for (int i = 0; i < 3; ++i) {
    const auto r = asio::co_spawn(rt->executor(), where_children_run(rt.get()), asio::use_future).get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->second) << "a child left its parent's loop";
    loops.insert(r->first);
  }
  EXPECT_EQ(loops.size(), 3u) << "three top-level tasks in a row shared a loop";

  std::set<std::thread::id> placed;
  for (size_t i = 0; i < 2 * rt->loop_count(); ++i) {
    std::promise<std::thread::id> id;
    asio::post(rt->loop_executor(i), [&] { id.set_value(std::this_thread::get_id()); });
    placed.insert(id.get_future().get());
  }
  EXPECT_EQ(placed, loops);

  auto home_of_calls = [&rt](int calls) {
    std::set<std::thread::id> seen;
    for (int i = 0; i < calls; ++i) {
      const auto r = block_on_in_runtime(*rt, where_children_run(rt.get()));
      if (r.has_value()) seen.insert(r->first);
    }
    return seen;
  };
  EXPECT_EQ(home_of_calls(3).size(), 1u) << "one thread's calls went to several loops";
  std::set<std::thread::id> homes;
  for (int i = 0; i < 3; ++i) {
    std::thread([&] {
      const auto seen = home_of_calls(2);
      EXPECT_EQ(seen.size(), 1u);
      homes.insert(seen.begin(), seen.end());
    }).join();
  }
  EXPECT_EQ(homes.size(), 3u) << "threads calling one after the other shared a loop";
}

struct Sum {
  std::vector<int> values;
  std::thread::id* ran_on;
  Result<long> operator()() {
    *ran_on = std::this_thread::get_id();
    long total = 0;
    for (int v : values) total += v;
    return total;
  }
};

struct Throwing {
  Result<int> operator()() { throw std::runtime_error("decode failed"); }
};

// Blocks its compute thread until the loop it came from has run a timer.
struct WaitForLoop {
  std::shared_ptr<std::promise<void>> loop_ran;
  Result<bool> operator()() {
    return loop_ran->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
};

asio::awaitable<Result<bool>> compute_cases() {
  const std::thread::id loop = std::this_thread::get_id();
  std::thread::id ran_on;
  auto summing = run_compute(Sum{{1, 2, 3, 4}, &ran_on});
  Result<long> sum = co_await std::move(summing);
  if (!sum || *sum != 10) co_return Error::internal().with_message("wrong sum");
  if (ran_on == loop) co_return Error::internal().with_message("the work ran on the loop");
  if (std::this_thread::get_id() != loop) co_return Error::internal().with_message("resumed off the loop");

  bool rethrown = false;
  try {
    auto throwing = run_compute(Throwing{});
    (void)co_await std::move(throwing);
  } catch (const std::runtime_error& e) {
    rethrown = std::string(e.what()) == "decode failed";
  }
  if (!rethrown) co_return Error::internal().with_message("the exception was not rethrown in the caller");

  // While the work runs, the loop runs other tasks: here the one the work
  // waits for.
  auto loop_ran = std::make_shared<std::promise<void>>();
  spawn_detached(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        p->set_value();
      }(loop_ran),
      "timer");
  auto waiting = run_compute(WaitForLoop{loop_ran});
  co_return co_await std::move(waiting);
}

TEST(RuntimeTest, ComputeWorkRunsOffTheLoopAndComesBack) {
  auto rt = Runtime::create("qmk-test", 1);
  const auto r = block_on_in_runtime(*rt, compute_cases());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(*r) << "the loop stalled while its compute work ran";

  // Outside a runtime the work runs inline.
  asio::io_context plain;
  std::thread::id ran_on;
  auto f = asio::co_spawn(plain, run_compute(Sum{{5}, &ran_on}), asio::use_future);
  plain.run();
  EXPECT_EQ(*f.get(), 5);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// A draining shutdown lets a task on one loop finish that waits for work on
// another loop, and for the compute pool.
TEST(RuntimeTest, DrainWaitsForWorkCrossingLoops) {
  auto rt = Runtime::create("qmk-test", 2);
  std::atomic<bool> done{false};
  spawn_detached(
      rt->loop_executor(0),
      [](Runtime* r, std::atomic<bool>* d) -> asio::awaitable<void> {
        auto other = std::make_shared<AsyncEvent>();
        spawn_detached(
            r->loop_executor(1),
            [](std::shared_ptr<AsyncEvent> e) -> asio::awaitable<void> {
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
              co_await t.async_wait(asio::use_awaitable);
              e->set();
            }(other),
            "other loop");
        co_await other->wait();
        std::thread::id ignored;
        auto summing = run_compute(Sum{{1}, &ignored});
        if (*co_await std::move(summing) == 1) d->store(true);
      }(rt.get(), &done),
      "crossing");
  rt->shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace quillmarsh::util::runtime
