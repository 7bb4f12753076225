// The async runtime: one io_context run by named worker threads, a
// thread-local marker saying which runtime the current thread serves, and the
// bridge that lets blocking callers wait for asynchronous work.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kernel_error/result.h"

namespace quillmarsh::util::runtime {

namespace asio = boost::asio;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Starts `threads` workers (0: hardware concurrency, at least 2), each
  // named `thread_name` (cut to the 15 bytes Linux allows). When the last
  // reference is released on one of the runtime's own workers (a task held
  // it), the destruction moves to a thread of its own, since a worker cannot
  // join itself or outlive the io_context it is running.
  static std::shared_ptr<Runtime> create(std::string thread_name, unsigned threads = 0);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return ioc_; }
  asio::any_io_executor executor() noexcept { return ioc_.get_executor(); }
  const std::string& thread_name() const noexcept { return name_; }
  size_t worker_count() const noexcept { return workers_.size(); }

  // True when the calling thread serves this runtime.
  bool is_current() const noexcept;

  // Lets queued work run for at most `drain` (work still pending then is
  // dropped), then stops and joins the workers. Idempotent. Called on one of
  // this runtime's own workers it stops without joining that thread.
  void shutdown(std::chrono::milliseconds drain = std::chrono::milliseconds(0));
  bool is_shut_down() const noexcept { return shut_down_.load(); }
  // False once the io_context has stopped: work posted then would never run.
  // While a shutdown drains, work may still be added and runs.
  bool accepting() const noexcept { return !ioc_.stopped(); }

 private:
  explicit Runtime(std::string name);
  void worker_loop();

  std::string name_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::mutex shutdown_mu_;
  std::atomic<bool> shut_down_{false};
};

// The runtime the calling thread serves, or null outside any runtime.
Runtime* current_runtime() noexcept;
inline bool inside_runtime() noexcept { return current_runtime() != nullptr; }

// Marks the calling thread, for its whole life, as a thread the library
// started for its own work (an HTTP driver thread, for example): blocking
// entry points refuse to wait there, since the work they would wait for may
// need this very thread.
void mark_library_thread() noexcept;
// True on a runtime worker and on a thread marked as above.
bool on_library_thread() noexcept;

// Marks the calling thread as serving `rt` for the life of the guard.
class ScopedRuntimeMarker {
 public:
  explicit ScopedRuntimeMarker(Runtime* rt) noexcept;
  ~ScopedRuntimeMarker();
  ScopedRuntimeMarker(const ScopedRuntimeMarker&) = delete;
  ScopedRuntimeMarker& operator=(const ScopedRuntimeMarker&) = delete;

 private:
  Runtime* previous_;
};

namespace detail {
// Runs `rt`'s io_context on a temporary extra thread until `done` is set, so
// that a worker of `rt` can block without holding up the runtime.
class HelperThread {
 public:
  HelperThread(Runtime& rt, const std::atomic<bool>& done);
  ~HelperThread();

 private:
  std::thread thread_;
};

Error escaped_exception(std::exception_ptr e);
}  // namespace detail

// Runs `op` to completion on `rt` and returns its outcome. Safe from any
// thread: outside a runtime it simply waits; on a worker of `rt` a temporary
// extra thread keeps the runtime moving while this one waits, so no task
// queued behind the caller is held up and nothing deadlocks; on a worker of
// another runtime it blocks that worker only. Nested use is allowed.
template <typename T>
Result<T> block_on_in_runtime(Runtime& rt, asio::awaitable<Result<T>> op) {
  if (rt.is_shut_down()) {
    return Error::internal().with_message("the async runtime has been shut down");
  }
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Started with co_spawn onto the io_context itself (never deferred onto this
  // thread's private queue, where it would wait for the caller to return).
  asio::co_spawn(rt.executor(), std::move(op),
                 [promise, done, ctx = &rt.context()](std::exception_ptr e, Result<T> r) {
                   if (e) {
                     promise->set_value(detail::escaped_exception(e));
                   } else {
                     promise->set_value(std::move(r));
                   }
                   done->store(true);
                   asio::post(*ctx, [] {});  // wake a helper parked in run_one
                 });
  if (rt.is_current()) {
    detail::HelperThread helper(rt, *done);
    return future.get();
  }
  return future.get();
}

// Spawns a detached background task on `rt`; an exception escaping it is
// logged (with `what`) instead of vanishing.
void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, std::string what);

// Clean-up started from destructors: spawns `task` detached on `rt` unless
// the runtime has stopped (then the task is dropped unstarted). Never
// blocks, never throws; false when the task was dropped.
bool spawn_background(const std::shared_ptr<Runtime>& rt, asio::awaitable<void> task, std::string what) noexcept;

}  // namespace quillmarsh::util::runtime
