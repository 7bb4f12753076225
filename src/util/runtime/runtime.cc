#include "util/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "util/logging/klog.h"

namespace quillmarsh::util::runtime {
namespace {
thread_local Runtime* tl_current = nullptr;
thread_local asio::io_context* tl_loop = nullptr;

void name_thread(std::thread& t, const std::string& name) {
  // Named from here as well as from the thread itself, so the name is
  // visible as soon as create returns.
  pthread_setname_np(t.native_handle(), name.c_str());
}

// Runs `ioc` until it stops or runs out of work; a handler that throws is
// logged and the loop goes on.
void run_logging_faults(asio::io_context& ioc, const char* what) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      klog::error(what, klog::kv("error", std::string_view(e.what())));
    } catch (...) {
      klog::error(what);
    }
  }
}
}  // namespace

Runtime* current_runtime() noexcept { return tl_current; }
asio::io_context* current_loop() noexcept { return tl_loop; }

asio::any_io_executor spread_executor(asio::any_io_executor here) noexcept {
  return tl_current != nullptr ? tl_current->next_executor() : here;
}

ScopedRuntimeMarker::ScopedRuntimeMarker(Runtime* rt, asio::io_context* loop) noexcept
    : previous_runtime_(tl_current), previous_loop_(tl_loop) {
  tl_current = rt;
  tl_loop = loop;
}
ScopedRuntimeMarker::~ScopedRuntimeMarker() {
  tl_current = previous_runtime_;
  tl_loop = previous_loop_;
}

namespace detail {
constinit std::atomic<uint64_t> g_fork_generation{0};
}  // namespace detail

namespace {
std::atomic<uint64_t> g_runtime_serial{0};

// What exit and fork need to know of every runtime and library thread.
struct ProcessState {
  std::mutex mu;
  std::condition_variable thread_ended;
  size_t threads = 0;              // library threads still running
  std::vector<Runtime*> runtimes;  // built and not yet destroyed
  bool exiting = false;
  // Loops and compute pools left behind by exit or by a fork, kept
  // reachable so that leak checkers do not report them.
  std::vector<void*> left;
};

// Never destroyed: it is used while the process exits.
ProcessState& process() noexcept {
  static ProcessState* const state = new ProcessState();
  return *state;
}

// Lets go of `owned` without destroying it, keeping it reachable.
template <typename T>
void leave_behind(std::unique_ptr<T>& owned) noexcept {
  if (!owned) return;
  T* raw = owned.release();
  try {
    ProcessState& p = process();
    std::lock_guard lock(p.mu);
    p.left.push_back(raw);
  } catch (...) {
    // Out of memory: it stays unreachable, but alive all the same.
  }
}

constinit thread_local bool tl_library_thread = false;
constinit std::atomic<bool> g_exiting{false};

// Around fork the state's lock is held, so the child gets it unlocked and
// consistent; the child has one thread, the one that forked.
void lock_for_fork() noexcept { process().mu.lock(); }
void unlock_in_parent() noexcept { process().mu.unlock(); }
void reset_in_child() noexcept {
  ProcessState& p = process();
  p.threads = tl_library_thread ? 1 : 0;
  detail::g_fork_generation.fetch_add(1, std::memory_order_acq_rel);
  p.mu.unlock();
}

// A thread's home loops, for the last few runtimes it called.
struct Home {
  uint64_t runtime = 0;
  size_t loop = 0;
};
thread_local std::array<Home, 4> tl_homes;
thread_local size_t tl_next_home = 0;
}  // namespace

Runtime::Runtime(std::string name)
    : name_(std::move(name)),
      serial_(++g_runtime_serial),
      generation_(detail::g_fork_generation.load(std::memory_order_acquire)) {}

std::shared_ptr<Runtime> Runtime::create(std::string thread_name, unsigned loops) {
  install_exit_stop();
  if (loops == 0) loops = std::max(2u, std::thread::hardware_concurrency());
  std::shared_ptr<Runtime> rt(new Runtime(std::move(thread_name)), [](Runtime* r) {
    // Once the process exits, a runtime is left as it is: its handlers may
    // hold objects whose destruction needs what exit tears down.
    if (process_exiting()) return;
    if (!r->is_current()) {
      delete r;
      return;
    }
    try {
      start_library_thread([r] {
        if (!process_exiting()) delete r;
      }).detach();
    } catch (...) {
      // No thread to hand the destruction to: stop the runtime and leave it,
      // rather than destroy an io_context this thread is still running.
      r->stopping_.store(true);
      for (auto& loop : r->loops_) loop->ioc.stop();
    }
  });
  rt->loops_.resize(loops);
  {
    ProcessState& p = process();
    std::lock_guard lock(p.mu);
    if (p.exiting)
      throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), "the process is exiting");
    p.runtimes.push_back(rt.get());
  }
  rt->start_loops();
  return rt;
}

void Runtime::start_loops() {
  for (auto& loop : loops_) {
    loop = std::make_unique<Loop>();
    loop->guard.emplace(loop->ioc.get_executor());
  }
  const std::string short_name = name_.substr(0, 15);
  for (auto& loop : loops_) {
    loop->thread = start_library_thread([this, l = loop.get()] { run_loop(*l); });
    name_thread(loop->thread, short_name);
  }
}

void Runtime::run_loop(Loop& loop) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  ScopedRuntimeMarker marker(this, &loop.ioc);
  do {
    // Returns once stopped, or out of work while a shutdown drains.
    run_logging_faults(loop.ioc, "uncaught exception in runtime loop");
  } while (idle_until_work(loop));
}

// Out of work is not the end while other loops still run: one of them may
// hand this loop more (a task it placed here, a completion). Asio tells
// nobody about work posted to a context that ran out, so the loop looks.
bool Runtime::idle_until_work(Loop& loop) {
  std::unique_lock lock(idle_mu_);
  loop.idle = true;
  ++idle_loops_;
  idle_cv_.notify_all();
  while (!stopping_.load()) {
    idle_cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stopping_.load(); });
    if (stopping_.load()) break;
    const uint64_t look = ++loop.looks;
    lock.unlock();
    loop.ioc.restart();
    size_t ran = 0;
    try {
      ran = loop.ioc.poll();
    } catch (...) {
      ran = 1;  // a handler ran (and threw): run() goes on with the rest
    }
    lock.lock();
    if (ran > 0 || !loop.ioc.stopped()) {
      loop.idle = false;
      --idle_loops_;
      ++woken_;
      idle_cv_.notify_all();
      return true;
    }
    loop.last_empty_look = look;
    idle_cv_.notify_all();
  }
  loop.idle = false;
  --idle_loops_;
  return false;
}

void Runtime::wait_for_quiet(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(idle_mu_);
  for (;;) {
    if (!idle_cv_.wait_until(lock, deadline, [this] { return idle_loops_ == loops_.size() || stopping_.load(); })) {
      return;
    }
    if (stopping_.load()) return;  // halted: the process is exiting
    // Every loop is out of work. Quiet once each has looked again since
    // (whatever was handed over before the last one ran out is found) and
    // none found anything.
    const uint64_t woken = woken_;
    std::vector<uint64_t> looks;
    for (const auto& loop : loops_) looks.push_back(loop->looks);
    const bool settled = idle_cv_.wait_until(lock, deadline, [&] {
      if (woken_ != woken || stopping_.load()) return true;
      for (size_t i = 0; i < loops_.size(); ++i) {
        if (loops_[i]->last_empty_look <= looks[i]) return false;
      }
      return true;
    });
    if (!settled || woken_ == woken || stopping_.load()) return;
  }
}

asio::io_context& Runtime::compute_context() {
  revive_if_forked();
  if (ComputePool* ready = compute_ready_.load(std::memory_order_acquire)) return ready->ioc;
  std::lock_guard lock(compute_mu_);
  if (ComputePool* ready = compute_ready_.load(std::memory_order_acquire)) return ready->ioc;
  auto pool = std::make_unique<ComputePool>();
  pool->guard.emplace(pool->ioc.get_executor());
  const std::string short_name = (name_.substr(0, 11) + "-cpu");
  for (size_t i = 0; i < compute_threads(); ++i) {
    try {
      pool->threads.push_back(start_library_thread([this, p = pool.get()] { run_compute(*p); }));
    } catch (...) {
      if (pool->threads.empty()) throw;
      break;  // the threads made so far serve the pool
    }
    name_thread(pool->threads.back(), short_name);
  }
  compute_ = std::move(pool);
  compute_ready_.store(compute_.get());
  // A halt that came meanwhile found no pool to stop.
  if (stopping_.load()) compute_->ioc.stop();
  return compute_->ioc;
}

void Runtime::run_compute(ComputePool& pool) {
  pthread_setname_np(pthread_self(), (name_.substr(0, 11) + "-cpu").c_str());
  ScopedRuntimeMarker marker(this);
  run_logging_faults(pool.ioc, "uncaught exception in runtime compute thread");
}

asio::any_io_executor Runtime::executor() noexcept {
  revive_if_forked();
  if (tl_current == this && tl_loop != nullptr) return tl_loop->get_executor();
  return next_executor();
}

asio::any_io_executor Runtime::next_executor() noexcept {
  revive_if_forked();
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->ioc.get_executor();
}

asio::any_io_executor Runtime::home_executor() noexcept {
  revive_if_forked();
  if (tl_current == this && tl_loop != nullptr) return tl_loop->get_executor();
  for (const Home& home : tl_homes) {
    if (home.runtime == serial_) return loops_[home.loop]->ioc.get_executor();
  }
  const size_t loop = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  tl_homes[tl_next_home++ % tl_homes.size()] = Home{serial_, loop};
  return loops_[loop]->ioc.get_executor();
}

bool Runtime::is_current() const noexcept { return tl_current == this; }

void Runtime::shutdown(std::chrono::milliseconds drain) {
  std::lock_guard lock(shutdown_mu_);
  if (generation_.load(std::memory_order_acquire) != detail::g_fork_generation.load(std::memory_order_acquire)) {
    // A child that never used this runtime: the loops are the parent's, with
    // no thread here to stop or join. They are left as revive() leaves them.
    std::lock_guard revive_lock(revive_mu_);
    shut_down_.store(true);
    stopping_.store(true);
    for (auto& loop : loops_) {
      leave_behind(loop);
      loop = std::make_unique<Loop>();
      loop->ioc.stop();
    }
    leave_behind(compute_);
    compute_ready_.store(nullptr, std::memory_order_release);
    generation_.store(detail::g_fork_generation.load(std::memory_order_acquire), std::memory_order_release);
    return;
  }
  if (shut_down_.exchange(true)) return;
  for (auto& loop : loops_) loop->guard.reset();
  // A task waiting for another loop (or for the compute pool) holds work on
  // its own loop, so nothing still expected there is cut off early.
  if (drain.count() > 0) wait_for_quiet(std::chrono::steady_clock::now() + drain);
  {
    std::lock_guard idle(idle_mu_);
    stopping_.store(true);
  }
  idle_cv_.notify_all();
  for (auto& loop : loops_) loop->ioc.stop();
  if (compute_) {
    compute_->guard.reset();
    compute_->ioc.stop();
  }
  join_threads(false);
}

void Runtime::join_threads(bool at_exit) noexcept {
  if (forked_away()) return;
  std::unique_lock lock(join_mu_, std::defer_lock);
  if (at_exit) {
    // A shutdown on another thread is joining them already.
    if (!lock.try_lock()) return;
  } else {
    lock.lock();
  }
  auto join = [](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  };
  for (auto& loop : loops_) join(loop->thread);
  if (ComputePool* pool = compute_ready_.load()) {
    for (auto& t : pool->threads) join(t);
  }
}

Runtime::~Runtime() {
  shutdown();
  bool leave = false;
  {
    ProcessState& p = process();
    std::lock_guard lock(p.mu);
    std::erase(p.runtimes, this);
    leave = p.exiting;
  }
  if (leave) {
    // The process is exiting: the handlers hold objects whose destruction
    // needs what exit tears down. The threads were halted; they are joined
    // here, as the exit handler joins those of the runtimes it finds.
    join_threads(true);
    for (auto& loop : loops_) leave_behind(loop);
    leave_behind(compute_);
    return;
  }
  // A compute job never run holds a coroutine of a loop, and a handler left
  // on one loop may hold work of another: every handler goes while every
  // context still exists.
  if (compute_) compute_->ioc.drop_handlers();
  for (auto& loop : loops_) loop->ioc.drop_handlers();
  compute_.reset();
  loops_.clear();
}

void Runtime::halt() noexcept {
  shut_down_.store(true);
  if (forked_away()) {
    stopping_.store(true);
    return;
  }
  {
    std::lock_guard idle(idle_mu_);
    stopping_.store(true);
  }
  idle_cv_.notify_all();
  for (auto& loop : loops_) {
    if (loop) loop->ioc.stop();
  }
  if (ComputePool* pool = compute_ready_.load(std::memory_order_acquire)) pool->ioc.stop();
}

void Runtime::revive() noexcept {
  std::lock_guard lock(revive_mu_);
  const uint64_t now = detail::g_fork_generation.load(std::memory_order_acquire);
  if (generation_.load(std::memory_order_relaxed) == now) return;
  if (!shut_down_.load()) {
    try {
      // The parent's contexts and threads are left as they are: the
      // contexts hold the parent's work and connections, which the child
      // must never use, and destroying them would release objects the
      // parent still owns.
      for (auto& loop : loops_) leave_behind(loop);
      leave_behind(compute_);
      compute_ready_.store(nullptr, std::memory_order_release);
      {
        std::lock_guard idle(idle_mu_);
        idle_loops_ = 0;
        woken_ = 0;
      }
      start_loops();
    } catch (...) {
      // No threads for the child: the runtime counts as shut down, so calls
      // fail at once instead of waiting for loops that never run.
      klog::error("could not restart a runtime's loops in a forked child", klog::kv("runtime", name_));
      for (auto& loop : loops_) {
        if (!loop) {
          loop = std::make_unique<Loop>();
          loop->ioc.stop();
        }
      }
      shut_down_.store(true);
      stopping_.store(true);
    }
  }
  generation_.store(now, std::memory_order_release);
}

namespace detail {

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

bool process_exiting() noexcept { return g_exiting.load(std::memory_order_acquire); }

std::thread start_library_thread(std::function<void()> body) {
  ProcessState& p = process();
  {
    std::lock_guard lock(p.mu);
    if (p.exiting) {
      throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), "the process is exiting");
    }
    ++p.threads;
  }
  try {
    return std::thread([body = std::move(body)] {
      tl_library_thread = true;
      struct Ended {
        ~Ended() {
          ProcessState& p = process();
          std::lock_guard lock(p.mu);
          --p.threads;
          p.thread_ended.notify_all();
        }
      } ended;
      body();
    });
  } catch (...) {
    std::lock_guard lock(p.mu);
    --p.threads;
    p.thread_ended.notify_all();
    throw;
  }
}

void stop_runtimes_at_exit() noexcept {
  ProcessState& p = process();
  std::unique_lock lock(p.mu);
  if (p.exiting) return;
  p.exiting = true;
  g_exiting.store(true, std::memory_order_release);
  // Under the lock no runtime can be destroyed (or built) meanwhile.
  for (Runtime* rt : p.runtimes) rt->halt();
  // An exit called on a library thread (a host callback running on a loop)
  // waits for the others, not for itself.
  const size_t own = tl_library_thread ? 1 : 0;
  if (!p.thread_ended.wait_for(lock, kExitStopLimit, [&] { return p.threads <= own; })) return;
  // Every thread has left its work; joined (a thread stuck past the limit
  // never is), so that none outlives the exit in the eyes of a checker.
  for (Runtime* rt : p.runtimes) rt->join_threads(true);
}

void install_exit_stop() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(lock_for_fork, unlock_in_parent, reset_in_child);
    install_exit_stop_again();
  });
}

void install_exit_stop_again() noexcept {
  std::atexit([] { stop_runtimes_at_exit(); });
}

void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, std::string what) {
  asio::co_spawn(std::move(ex), std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    const Error err = detail::escaped_exception(e);
    klog::warn("background task failed", klog::kv("task", what), klog::kv("error", err.message));
  });
}

bool spawn_background(const std::shared_ptr<Runtime>& rt, asio::awaitable<void> task, std::string what) noexcept {
  if (!rt) return false;
  try {
    if (!rt->accepting()) return false;
    spawn_detached(rt->executor(), std::move(task), std::move(what));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quillmarsh::util::runtime
