// Runtimes at process exit and across fork. Each case runs in a child
// process (a death test, or a plain fork), since an exit or a fork is
// final for the process that makes it. An alarm in the child turns a hang
// into a failure.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/peers.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::util::runtime {
namespace {

constexpr unsigned kHangSeconds = 60;
// An exit racing the loops loses only now and then: each exit case is made
// this many times.
constexpr int kExits = 5;

// Something process-wide that exit destroys, like Arrow's memory manager: a
// thread that uses it after its destruction finds `alive` false and aborts.
struct ProcessWideThing {
  std::atomic<bool> alive{true};
  ~ProcessWideThing() { alive.store(false); }
};
ProcessWideThing& process_wide_thing() {
  static ProcessWideThing thing;
  return thing;
}

// Keeps a loop busy using the process-wide thing until the loop stops.
void use_forever(asio::io_context& loop) {
  if (!process_wide_thing().alive.load()) std::abort();
  asio::post(loop, [&loop] { use_forever(loop); });
}

void busy_runtime(Runtime& rt) {
  for (size_t i = 0; i < rt.loop_count(); ++i) {
    asio::io_context& loop = rt.loop_context(i);
    asio::post(loop, [&loop] { use_forever(loop); });
  }
}

using RuntimeExitDeathTest = ::testing::Test;

// The thing is made after the runtime, as Arrow's objects are made on first
// use; the front end registers the stop again once they exist. Without the
// stop, exit destroys the thing while every loop is still using it.
TEST_F(RuntimeExitDeathTest, ExitStopsLoopsBeforeProcessWideObjectsGo) {
  QMK_SKIP_UNDER_TSAN();
  for (int run = 0; run < kExits; ++run) {
    EXPECT_EXIT(
        {
          alarm(kHangSeconds);
          auto rt = Runtime::create("qmk-exit", 4);
          (void)process_wide_thing();
          install_exit_stop_again();
          busy_runtime(*rt);
          // Compute threads too, mid-job when exit comes. A job ends a few
          // steps after the exit has begun: one that ran on for a count of
          // steps could outlast the exit's bound on a loaded machine.
          for (int i = 0; i < 8; ++i) {
            asio::post(rt->compute_context(), [] {
              for (int after_exit = 0; after_exit < 100;) {
                if (!process_wide_thing().alive.load()) std::abort();
                if (process_exiting()) ++after_exit;
                std::this_thread::yield();
              }
            });
          }
          std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
  }
}

// A host callback running on a loop that calls exit(): the exit waits for
// the other threads, never for its own.
TEST_F(RuntimeExitDeathTest, ExitCalledOnALoopDoesNotWaitForItself) {
  QMK_SKIP_UNDER_TSAN();
  for (int run = 0; run < kExits; ++run) {
    EXPECT_EXIT(
        {
          alarm(kHangSeconds);
          auto rt = Runtime::create("qmk-exit", 2);
          (void)process_wide_thing();
          install_exit_stop_again();
          busy_runtime(*rt);
          asio::post(rt->loop_context(0), [] { std::exit(7); });
          for (;;) pause();
        },
        ::testing::ExitedWithCode(7), "");
  }
}

// A loop stuck in a system call holds exit up for kExitStopLimit at most.
TEST_F(RuntimeExitDeathTest, AStuckLoopDelaysExitBoundedly) {
  QMK_SKIP_UNDER_TSAN();
  EXPECT_EXIT(
      {
        alarm(kHangSeconds);
        auto rt = Runtime::create("qmk-exit", 2);
        std::promise<void> stuck;
        auto entered = stuck.get_future();
        asio::post(rt->loop_context(0), [&stuck] {
          stuck.set_value();
          for (;;) pause();
        });
        entered.wait();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// Released runtimes whose shutdown is still under way when exit comes, and
// runtimes released after it began: nothing is destroyed under exit.
TEST_F(RuntimeExitDeathTest, RuntimesReleasedAroundExit) {
  QMK_SKIP_UNDER_TSAN();
  for (int run = 0; run < kExits; ++run) {
    EXPECT_EXIT(
        {
          alarm(kHangSeconds);
          (void)process_wide_thing();
          install_exit_stop_again();
          auto kept = Runtime::create("qmk-exit", 2);  // still held when exit comes
          busy_runtime(*kept);
          for (int i = 0; i < 4; ++i) {
            auto rt = Runtime::create("qmk-exit", 2);
            busy_runtime(*rt);
            start_library_thread([rt = std::move(rt)] { rt->shutdown(std::chrono::milliseconds(50)); }).detach();
          }
          std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
  }
}

asio::awaitable<Result<std::thread::id>> where_it_runs() {
  const int doubled = co_await run_compute([] { return 21 * 2; });
  if (doubled != 42) co_return Error::internal().with_message("compute");
  co_return std::this_thread::get_id();
}

// Runs `child` in a forked child; returns its wait status.
int child_status(const std::function<bool()>& child) { return testing::run_forked(child, kHangSeconds); }

TEST(RuntimeForkTest, AChildRunsTheRuntimesWorkOnLoopsOfItsOwn) {
  QMK_SKIP_UNDER_TSAN();
  auto rt = Runtime::create("qmk-fork", 2);
  const auto parent_loop = block_on_in_runtime(*rt, where_it_runs());
  ASSERT_TRUE(parent_loop.has_value());

  const int status = child_status([&] {
    for (int i = 0; i < 4; ++i) {
      const auto r = block_on_in_runtime(*rt, where_it_runs());
      if (!r.has_value() || *r == *parent_loop) return false;
    }
    std::promise<void> ran;
    auto done = ran.get_future();
    if (!spawn_background(
            rt, Origin(),
            [](std::promise<void>* p) -> asio::awaitable<void> {
              p->set_value();
              co_return;
            }(&ran),
            "fork test")) {
      return false;
    }
    done.wait();
    rt->shutdown(std::chrono::milliseconds(2000));
    return rt->is_shut_down();
  });
  EXPECT_TRUE(testing::exited_cleanly(status)) << "wait status " << status;
  // The parent's runtime is untouched by the child.
  EXPECT_TRUE(block_on_in_runtime(*rt, where_it_runs()).has_value());
}

TEST(RuntimeForkTest, AChildShutsDownARuntimeItNeverUsed) {
  QMK_SKIP_UNDER_TSAN();
  auto rt = Runtime::create("qmk-fork", 2);
  ASSERT_TRUE(block_on_in_runtime(*rt, where_it_runs()).has_value());
  const int status = child_status([&] {
    rt->shutdown(std::chrono::milliseconds(2000));
    const auto refused = block_on_in_runtime(*rt, where_it_runs());
    rt.reset();  // destroys the runtime in the child, leaving the parent's contexts alone
    return !refused.has_value();
  });
  EXPECT_TRUE(testing::exited_cleanly(status)) << "wait status " << status;
}

// A child that exits while the process still holds a runtime the child
// never used, busy in the parent when it forked: the loops' threads are the
// parent's, and so are the contexts' locks, which a loop may have held at
// the fork. The exit handler stops and joins none of them. (It is called
// directly: at exit() the leak checker of the sanitizer builds would report
// what the parent's loop threads kept in their thread caches.)
TEST(RuntimeForkTest, AChildExitsHoldingARuntimeItNeverUsed) {
  QMK_SKIP_UNDER_TSAN();
  auto rt = Runtime::create("qmk-fork", 2);
  ASSERT_TRUE(block_on_in_runtime(*rt, where_it_runs()).has_value());
  busy_runtime(*rt);
  for (int run = 0; run < kExits; ++run) {
    const int status = child_status([] {
      stop_runtimes_at_exit();
      return true;
    });
    EXPECT_TRUE(testing::exited_cleanly(status)) << "run " << run << ": wait status " << status;
  }
}

// Host threads take the runtimes' locks in a loop while the main thread
// forks: shutting a runtime down looks at its settling under its lock, and
// making and destroying runtimes registers that lock and counts threads
// under the process state's. The fork handler takes every such lock, so no
// child finds one held by a thread it does not have: each child settles the
// runtime being shut down and makes one of its own, and ends in time.
TEST(RuntimeForkTest, ForksWhileOtherThreadsTakeTheRuntimesLocks) {
  QMK_SKIP_UNDER_TSAN();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps locks of its own across fork (no
  // fork handler takes them in this toolchain): a child forked while another
  // thread refilled its cache hangs in its first allocations, about once in
  // a hundred forks here, whatever the library does.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with threads allocating";
#endif
  constexpr int kForks = 200;
  constexpr unsigned kChildLimitSeconds = 20;
  auto shared = Runtime::create("qmk-fork", 2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop.load()) shared->shutdown();
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      auto rt = Runtime::create("qmk-fork", 1);
      (void)block_on_in_runtime(*rt, where_it_runs());
    }
  });
  int forks = 0;
  int status = 0;
  for (; forks < kForks; ++forks) {
    status = testing::run_forked(
        [&] {
          shared->shutdown();
          auto own = Runtime::create("qmk-fork", 1);
          return block_on_in_runtime(*own, where_it_runs()).has_value();
        },
        kChildLimitSeconds);
    if (!testing::exited_cleanly(status)) break;  // one hung child tells enough
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(forks, kForks) << "fork " << forks << ": the child ended with wait status " << status
                           << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? " (hung)" : "");
}

}  // namespace
}  // namespace quillmarsh::util::runtime
