// The async runtime: a few event loops, each an io_context run by one named
// thread, a compute pool for work that would stall a loop, a thread-local
// marker saying which runtime (and which loop) the current thread serves, and
// the bridge that lets blocking callers wait for asynchronous work.
//
// A task is placed on a loop and stays there: everything it awaits completes
// on that loop's thread, so its I/O (the HTTP client drives libcurl on the
// loop of the awaiting coroutine) never changes threads. Crossing to another
// loop is an explicit post.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel_error/result.h"
#include "util/runtime/loop_check.h"

namespace quillmarsh::util::runtime {

namespace asio = boost::asio;

namespace detail {
// Counts the forks this process came out of (0 in the process that loaded
// the library); a child's handler adds one.
extern std::atomic<uint64_t> g_fork_generation;
}  // namespace detail

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Starts `loops` event loops (0: hardware concurrency, at least 2), each
  // run by one thread named `thread_name` (cut to the 15 bytes Linux
  // allows). The compute pool starts on first use. When the last reference
  // is released on one of the runtime's own threads (a task held it), the
  // destruction moves to a thread of its own, since a thread cannot join
  // itself or outlive the io_context it is running.
  static std::shared_ptr<Runtime> create(std::string thread_name, unsigned loops = 0);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where new work goes: the calling thread's own loop when it serves this
  // runtime, so a task spawned from a loop stays there; otherwise the next
  // loop in turn, so top-level tasks spread over the loops.
  asio::any_io_executor executor() noexcept;
  // The next loop in turn wherever the caller runs: explicit placement of
  // work meant to spread (bulk downloads, for example).
  asio::any_io_executor next_executor() noexcept;
  // Where a blocking caller's work goes: the calling thread's own loop when
  // it runs one of this runtime's; otherwise the loop given to this thread
  // at its first call (the next in turn), so a host thread's calls keep
  // finding their connections and caches, and different threads spread
  // over the loops.
  asio::any_io_executor home_executor() noexcept;
  asio::any_io_executor loop_executor(size_t loop) noexcept { return loop_context(loop).get_executor(); }
  asio::io_context& loop_context(size_t loop) noexcept {
    revive_if_forked();
    return loops_[loop % loops_.size()]->ioc;
  }
  size_t loop_count() const noexcept { return loops_.size(); }

  // Threads of the compute pool (started on first use).
  size_t compute_threads() const noexcept { return loops_.size(); }
  // The compute pool's queue; started here on first use. Functions posted to
  // it run on one of its threads, several at once.
  asio::io_context& compute_context();

  const std::string& thread_name() const noexcept { return name_; }

  // True when the calling thread serves this runtime: one of its loops or a
  // compute thread.
  bool is_current() const noexcept;

  // Lets queued work run for at most `drain` (work still pending then is
  // dropped): until no loop has anything left to do, work one loop hands to
  // another included, or the time is up. Then stops and joins every thread.
  // Idempotent. Called on one of this runtime's own threads it stops without
  // joining that thread.
  void shutdown(std::chrono::milliseconds drain = std::chrono::milliseconds(0));
  bool is_shut_down() const noexcept { return shut_down_.load(); }
  // False once the loops have stopped: work posted then would never run.
  // While a shutdown drains, work may still be added and runs.
  bool accepting() const noexcept { return !stopping_.load(); }

 private:
  friend void stop_runtimes_at_exit() noexcept;

  // Stops the loops and the compute pool where they are, without draining,
  // joining or taking the shutdown lock (a shutdown may be draining on
  // another thread): the process is exiting. The runtime counts as shut
  // down from then on. In a forked child that never used the runtime only
  // the flags are set: the contexts are the parent's (see forked_away()).
  void halt() noexcept;
  // Joins the loop and compute threads (detaching the calling thread's own).
  // At exit, only when no shutdown is joining them already. None in a forked
  // child that never used the runtime.
  void join_threads(bool at_exit) noexcept;
  // True in a forked child until the runtime's first use there: its threads
  // stayed in the parent, and its contexts, their locks included, are as the
  // fork found them (a lock may be held by a thread that is not here).
  bool forked_away() const noexcept {
    return generation_.load(std::memory_order_acquire) != detail::g_fork_generation.load(std::memory_order_acquire);
  }
  // In a child forked from the process that built this runtime, the threads
  // that ran its loops stayed behind in the parent: the first use in the
  // child gives the runtime new loops (and a new compute pool). The old
  // contexts hold the parent's work and connections and are left untouched.
  void revive_if_forked() noexcept {
    if (generation_.load(std::memory_order_acquire) != detail::g_fork_generation.load(std::memory_order_acquire))
        [[unlikely]] {
      revive();
    }
  }
  void revive() noexcept;
  // Gives every loop a new context and a thread to run it.
  void start_loops();
  // An io_context whose pending handlers can be destroyed ahead of the
  // context itself: a handler left on one loop may hold work or a coroutine
  // of another, so every loop drops its handlers before any is destroyed.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void drop_handlers() { execution_context::shutdown(); }
  };
  struct Loop {
    // Concurrency hint 1: exactly one thread ever runs a loop (a caller
    // that would block on one is refused), so Asio may queue what the loop
    // posts to itself in a list private to its thread, without taking the
    // queue's lock or looking for another thread to wake.
    Context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    // While a shutdown drains (under idle_mu_): out of work, and the
    // number of the last look for new work that found none.
    bool idle = false;
    uint64_t looks = 0;
    uint64_t last_empty_look = 0;
  };
  struct ComputePool {
    Context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
  };

  explicit Runtime(std::string name);
  void run_loop(Loop& loop);
  // A loop out of work while a shutdown drains: looks for work other loops
  // hand it until some comes (true) or the runtime stops (false).
  bool idle_until_work(Loop& loop);
  // Waits until every loop is out of work with nothing handed over, or
  // until `deadline`.
  void wait_for_quiet(std::chrono::steady_clock::time_point deadline);
  void run_compute(ComputePool& pool);

  std::string name_;
  const uint64_t serial_;  // tells runtimes apart that share an address over time
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
  std::mutex compute_mu_;  // starts the compute pool once
  std::unique_ptr<ComputePool> compute_;
  std::atomic<ComputePool*> compute_ready_{nullptr};
  // The fork generation whose threads run the loops; revive_mu_ serialises
  // a child's first callers.
  std::atomic<uint64_t> generation_{0};
  std::mutex revive_mu_;
  std::mutex join_mu_;

  std::mutex shutdown_mu_;
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> stopping_{false};
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  size_t idle_loops_ = 0;
  uint64_t woken_ = 0;  // times an idle loop found work
};

// The runtime the calling thread serves, or null outside any runtime.
Runtime* current_runtime() noexcept;
inline bool inside_runtime() noexcept { return current_runtime() != nullptr; }
// The loop the calling thread runs, or null: outside any runtime and on
// compute threads.
asio::io_context* current_loop() noexcept;

// Placement for work meant to spread over the loops (bulk downloads, each
// on the multi handle of its own loop): the next loop in turn of the runtime
// the calling thread serves; `here` outside a runtime.
asio::any_io_executor spread_executor(asio::any_io_executor here) noexcept;

// True on a runtime's threads (loops and compute threads): blocking
// entry points refuse to wait there, since the work they would wait for may
// need this very thread.
inline bool on_library_thread() noexcept { return inside_runtime(); }

// Marks the calling thread as serving `rt` (and running `loop`, if given)
// for the life of the guard.
class ScopedRuntimeMarker {
 public:
  explicit ScopedRuntimeMarker(Runtime* rt, asio::io_context* loop = nullptr) noexcept;
  ~ScopedRuntimeMarker();
  ScopedRuntimeMarker(const ScopedRuntimeMarker&) = delete;
  ScopedRuntimeMarker& operator=(const ScopedRuntimeMarker&) = delete;

 private:
  Runtime* previous_runtime_;
  asio::io_context* previous_loop_;
};

namespace detail {
Error escaped_exception(std::exception_ptr e);

// The operation's outcome; an operation dropped unfinished (its runtime
// stopped and was destroyed) is an Internal error.
template <typename T>
Result<T> outcome_of(std::future<Result<T>>& future) {
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Error::internal().with_message("the async runtime stopped before the operation ended");
  }
}

// One compute job: runs `work` on a compute thread, then hands the outcome
// to the awaiting coroutine on its own executor.
template <typename R, typename Work>
struct ComputeInitiation {
  asio::io_context* pool;
  Work work;

  template <typename Handler>
  void operator()(Handler&& handler) {
    // The awaiting loop keeps running (and is not counted idle by a
    // draining shutdown) while the job is out.
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(*pool, [work = std::move(work), handler = std::forward<Handler>(handler), home]() mutable {
      std::exception_ptr fault;
      std::optional<R> value;
      try {
        value.emplace(work());
      } catch (...) {
        fault = std::current_exception();
      }
      asio::post(home, [handler = std::move(handler), fault, value = std::move(value)]() mutable {
        if (fault) {
          std::move(handler)(fault, R{});
        } else {
          std::move(handler)(nullptr, std::move(*value));
        }
      });
    });
  }
};
}  // namespace detail

// Runs `work` (CPU-heavy: decoding a chunk, reading a large answer) on the
// compute pool of the runtime serving the calling loop, while the loop goes
// on with its I/O, and resumes the caller on its own executor with the
// result (an exception thrown by `work` is rethrown there). Costs one
// hand-off to the pool and one back. Outside a runtime, and on a compute
// thread, `work` runs inline. Once started the work is not interrupted: an
// abandoned caller is resumed (or destroyed) only after it ends. R must be
// default-constructible and movable.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> run_compute(Work work) {
  using R = std::invoke_result_t<Work&>;
  Runtime* rt = current_runtime();
  if (rt == nullptr || current_loop() == nullptr) co_return work();
  // A named initiation: GCC 12 destroys temporaries of a co_await
  // expression twice.
  detail::ComputeInitiation<R, Work> start{&rt->compute_context(), std::move(work)};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      std::move(start), asio::use_awaitable);
}

// Runs `op` to completion on `rt` and returns its outcome, for a caller
// outside every runtime (a host's thread): one hand-off to a loop (the
// calling thread's home loop) and one back, the caller sleeping meanwhile.
// Called on a thread of `rt` itself (a loop or a compute thread) it refuses
// at once with an Internal error: the operation may need that very thread,
// and the wait would never end. A coroutine awaits the operation instead.
template <typename T>
Result<T> block_on_in_runtime(Runtime& rt, asio::awaitable<Result<T>> op) {
  if (rt.is_current()) {
    return Error::internal().with_message(
        "blocking call made on a thread of its own asio runtime: it would wait for work that may need this very "
        "thread; call it from a thread outside the runtime");
  }
  QMK_ASSERT_OFF_RUNTIME();
  if (rt.is_shut_down()) {
    return Error::internal().with_message("the async runtime has been shut down");
  }
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  asio::co_spawn(rt.home_executor(), std::move(op), [promise](std::exception_ptr e, Result<T> r) {
    promise->set_value(e ? Result<T>(detail::escaped_exception(e)) : std::move(r));
  });
  return detail::outcome_of(future);
}

// Spawns a detached background task on `ex`; an exception escaping it is
// logged (with `what`) instead of vanishing.
void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, std::string what);

// Clean-up started from destructors: spawns `task` detached on `rt` (on the
// caller's loop when it runs one of `rt`'s) unless the runtime has stopped
// (then the task is dropped unstarted). Never blocks, never throws; false
// when the task was dropped.
bool spawn_background(const std::shared_ptr<Runtime>& rt, asio::awaitable<void> task, std::string what) noexcept;

// Forks this process came out of: objects that record it at birth can tell
// in a child that they were inherited from the parent.
inline uint64_t fork_generation() noexcept { return detail::g_fork_generation.load(std::memory_order_acquire); }

// ---- Process exit ----
//
// At exit every runtime stops where it is: its loops, its compute pool and
// every other thread the library started end, and the exit handler waits
// for them (at most kExitStopLimit) before the process-wide objects they use
// (Arrow's memory pool and memory manager, libcurl, OpenSSL, logging sinks,
// the host's own) are destroyed. Work that has not run by then (background
// closes and deletes, downloads) is dropped, never destroyed: the runtimes'
// contexts stay as they are until the process is gone. An exit called on a
// thread of the library waits for the others only.

inline constexpr std::chrono::milliseconds kExitStopLimit{2000};

// Registers the exit handler, once per process; Runtime::create calls it.
// Exit handlers run in reverse order of registration, and a function-local
// static registers its destruction when it is first made, so the handler
// must be registered after the process-wide objects the runtimes' threads
// use have been made: whoever makes them (the front ends, before their
// first runtime) calls install_exit_stop_again() afterwards, which adds one
// more registration of the same handler.
void install_exit_stop() noexcept;
void install_exit_stop_again() noexcept;
// The exit handler itself: stops every runtime and waits, bounded. Runs
// once; tests call it to play an exit.
void stop_runtimes_at_exit() noexcept;
// True once the exit handler has begun: no runtime is built, no library
// thread is started and no runtime is destroyed from then on.
bool process_exiting() noexcept;

// Starts a thread of the library: the exit handler waits for it to end, and
// it counts as a library thread. Throws std::system_error when no thread
// can be made, or when the process is exiting.
std::thread start_library_thread(std::function<void()> body);

}  // namespace quillmarsh::util::runtime
