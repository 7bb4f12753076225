#include "util/runtime/runtime.h"

#include <pthread.h>

#include "util/logging/klog.h"

namespace quillmarsh::util::runtime {
namespace {
thread_local Runtime* tl_current = nullptr;
thread_local bool tl_library_thread = false;
}  // namespace

Runtime* current_runtime() noexcept { return tl_current; }

void mark_library_thread() noexcept { tl_library_thread = true; }
bool on_library_thread() noexcept { return tl_library_thread || tl_current != nullptr; }

ScopedRuntimeMarker::ScopedRuntimeMarker(Runtime* rt) noexcept : previous_(tl_current) { tl_current = rt; }
ScopedRuntimeMarker::~ScopedRuntimeMarker() { tl_current = previous_; }

Runtime::Runtime(std::string name) : name_(std::move(name)) {}

std::shared_ptr<Runtime> Runtime::create(std::string thread_name, unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  std::shared_ptr<Runtime> rt(new Runtime(std::move(thread_name)), [](Runtime* r) {
    if (!r->is_current()) {
      delete r;
      return;
    }
    try {
      std::thread([r] { delete r; }).detach();
    } catch (...) {
      // No thread to hand the destruction to: stop the runtime and leave it,
      // rather than destroy an io_context this thread is still running.
      r->ioc_.stop();
    }
  });
  rt->guard_.emplace(rt->ioc_.get_executor());
  rt->workers_.reserve(threads);
  const std::string short_name = rt->name_.substr(0, 15);
  for (unsigned i = 0; i < threads; ++i) {
    rt->workers_.emplace_back([raw = rt.get()] { raw->worker_loop(); });
    // Named here as well, so the name is visible as soon as create returns.
    pthread_setname_np(rt->workers_.back().native_handle(), short_name.c_str());
  }
  return rt;
}

void Runtime::worker_loop() {
  std::string short_name = name_.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  ScopedRuntimeMarker marker(this);
  for (;;) {
    try {
      ioc_.run();
      break;
    } catch (const std::exception& e) {
      klog::error("uncaught exception in runtime worker", klog::kv("error", std::string_view(e.what())));
    } catch (...) {
      klog::error("uncaught exception in runtime worker");
    }
  }
}

bool Runtime::is_current() const noexcept { return tl_current == this; }

void Runtime::shutdown(std::chrono::milliseconds drain) {
  std::lock_guard lock(shutdown_mu_);
  if (shut_down_.exchange(true)) return;
  guard_.reset();
  if (drain.count() > 0) {
    // Workers leave run() on their own once no work is left.
    const auto deadline = std::chrono::steady_clock::now() + drain;
    while (!ioc_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ioc_.stop();
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Runtime::~Runtime() {
  shutdown();
}

namespace detail {

HelperThread::HelperThread(Runtime& rt, const std::atomic<bool>& done)
    : thread_([&rt, &done] {
        ScopedRuntimeMarker marker(&rt);
        auto& ioc = rt.context();
        while (!done.load() && !ioc.stopped()) {
          try {
            ioc.run_one_for(std::chrono::milliseconds(20));
          } catch (...) {
            klog::error("uncaught exception in runtime helper thread");
          }
        }
      }) {}

HelperThread::~HelperThread() { thread_.join(); }

Error escaped_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error::internal().format("asynchronous operation failed: {}", ex.what());
  } catch (...) {
    return Error::internal().with_message("asynchronous operation failed with an unknown exception");
  }
}

}  // namespace detail

void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, std::string what) {
  asio::co_spawn(std::move(ex), std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    const Error err = detail::escaped_exception(e);
    klog::warn("background task failed", klog::kv("task", what), klog::kv("error", err.message));
  });
}

bool spawn_background(const std::shared_ptr<Runtime>& rt, asio::awaitable<void> task, std::string what) noexcept {
  if (!rt || !rt->accepting()) return false;
  try {
    spawn_detached(rt->executor(), std::move(task), std::move(what));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quillmarsh::util::runtime
