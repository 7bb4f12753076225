#include "util/runtime/runtime.h"

#include <pthread.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>

#include "util/cancel_deferred.h"
#include "util/exit_barrier.h"
#include "util/logging/klog.h"

namespace quillmarsh::util::runtime {
namespace {
thread_local Runtime* tl_current = nullptr;
thread_local asio::io_context* tl_loop = nullptr;

void name_thread(LibraryThread& t, const std::string& name) {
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

// ---- Contexts by process, for the loop checks ----

#if defined(QMK_LOOP_CHECKS)
namespace {
// Every loop and compute-pool context that exists, with the fork
// generation it was made in. Lock free, so that a forked child finds it
// whole whatever a thread of its parent was doing to it at the fork; a
// record whose context went is taken again by the next one, so the list is
// as long as the most contexts that ever existed at once.
struct ContextRecord {
  std::atomic<const void*> context{nullptr};
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> taken{false};
  ContextRecord* next = nullptr;  // set before the record is listed
};
constinit std::atomic<ContextRecord*> g_context_records{nullptr};

void record_context(const void* context) noexcept {
  const uint64_t generation = fork_generation();
  for (ContextRecord* r = g_context_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool free = false;
    if (!r->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
    r->generation.store(generation, std::memory_order_relaxed);
    r->context.store(context, std::memory_order_release);
    return;
  }
  auto* r = new (std::nothrow) ContextRecord();
  if (r == nullptr) return;  // unchecked, not wrong
  r->taken.store(true, std::memory_order_relaxed);
  r->generation.store(generation, std::memory_order_relaxed);
  r->context.store(context, std::memory_order_relaxed);
  r->next = g_context_records.load(std::memory_order_relaxed);
  while (!g_context_records.compare_exchange_weak(r->next, r, std::memory_order_acq_rel)) {
  }
}

void forget_context(const void* context) noexcept {
  for (ContextRecord* r = g_context_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (r->context.load(std::memory_order_acquire) != context) continue;
    r->context.store(nullptr, std::memory_order_release);
    r->taken.store(false, std::memory_order_release);
    return;
  }
}
}  // namespace

Runtime::Context::Context() { record_context(static_cast<asio::execution_context*>(this)); }
Runtime::Context::~Context() { forget_context(static_cast<asio::execution_context*>(this)); }

bool loop_check::placed_in_this_process(const asio::any_io_executor& ex) noexcept {
  if (!ex) return true;
  const void* context = nullptr;
  try {
    // Only the executor's pointer to its context is read, nothing of the
    // context itself: an inherited one's state belongs to the parent.
    context = &asio::query(ex, asio::execution::context);
  } catch (...) {
    return true;
  }
  for (ContextRecord* r = g_context_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (r->context.load(std::memory_order_acquire) == context) {
      return r->generation.load(std::memory_order_relaxed) == fork_generation();
    }
  }
  return true;
}
#else
Runtime::Context::Context() = default;
Runtime::Context::~Context() = default;

bool loop_check::placed_in_this_process(const asio::any_io_executor&) noexcept { return true; }
#endif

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
// One library thread. The process lists it from its start until it has
// been joined. In a forked child the parent's are listed still, and left
// alone: those threads are not there (a join would wait for ever), and
// nothing is freed in the child's first steps.
struct ThreadEntry {
  pthread_t handle{};
  uint64_t generation = 0;  // the fork generation of the process that started it
  // The library thread blocked joining this one until it ends (the one that
  // started it, for a helper of the bridge), or null.
  ThreadEntry* joined_by = nullptr;
  std::atomic<bool> detached{false};  // no owner: the process joins it
  exit_barrier::ThreadMarks marks;
  // One joiner at a time, its owner or the exit stop, a slice each.
  std::mutex mu;
  std::condition_variable slice_ended;
  bool joining = false;
  bool joined = false;
};
}  // namespace detail

namespace {
std::atomic<uint64_t> g_runtime_serial{0};

using detail::ThreadEntry;

// What exit and fork need to know of every runtime and library thread.
struct ProcessState {
  // Taken by the fork handler, so the child gets it free and what it guards
  // whole.
  at_fork::ProcessLock mu{at_fork::Place::Process};
  // Library threads not yet joined (in a forked child, the parent's too).
  // Never changed once the exit has begun.
  std::vector<std::shared_ptr<ThreadEntry>> threads;
  std::vector<Runtime*> runtimes;  // built and not yet destroyed
  bool exit_stop_installed = false;
  // Loops, compute pools and incarnations left behind by exit or by a fork,
  // kept reachable so that leak checkers do not report them.
  std::vector<void*> left;
};

// Never destroyed: it is used while the process exits.
ProcessState& process() noexcept {
  static ProcessState* const state = new ProcessState();
  return *state;
}

}  // namespace

void keep_reachable(void* p) noexcept {
  if (p == nullptr) return;
  try {
    ProcessState& s = process();
    std::lock_guard lock(s.mu);
    s.left.push_back(p);
  } catch (...) {
    // Out of memory: it stays unreachable, but alive all the same.
  }
}

namespace {
// Lets go of `owned` without destroying it, keeping it reachable.
template <typename T>
void leave_behind(std::unique_ptr<T>& owned) noexcept {
  keep_reachable(owned.release());
}

// The calling thread's own entry, on a library thread. Through its
// `joined_by` it names the library threads blocked until this one ends: a
// loop's thread joins the helper that runs its loop while it is blocked in
// the bridge, and each helper of a nested call the helper it started. The
// exit stop does not wait for them when this thread calls it.
constinit thread_local ThreadEntry* tl_entry = nullptr;

// False for a thread of the process this one was forked from.
bool of_this_process(const ThreadEntry& e) noexcept { return e.generation == at_fork::generation(); }

// How long one try of a join waits: between tries the joiner looks whether
// the exit has given up on the thread.
constexpr std::chrono::milliseconds kJoinSlice{50};
// Within a try, the pauses between looks at the thread: short at first, for
// a thread about to end, at most this long.
constexpr std::chrono::microseconds kJoinPauseMax{2000};

// One try: joins `t` if it ends by `at`. A look with pthread_tryjoin_np
// (which ThreadSanitizer follows) between relative pauses, in every build:
// the timed joins wait for a time of the wall clock, which a clock set back
// meanwhile would stretch.
bool join_by(pthread_t t, std::chrono::steady_clock::time_point at) noexcept {
  std::chrono::microseconds pause{50};
  for (;;) {
    if (pthread_tryjoin_np(t, nullptr) == 0) return true;
    const auto left = at - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, pause));
    pause = std::min(pause * 2, kJoinPauseMax);
  }
}

// Who joins: the exit stop gives up on a thread as soon as it may (one that
// waits for a lock the exiting thread holds, before any try); anyone else
// learns that it was given up on only once the barrier has closed, so that
// the stopping point after its join stops it rather than letting it go on.
enum class Joiner { Owner, ExitStop };

// The one join of a library thread, its owner's and the exit stop's: true
// once `e` has ended, thread-local destructors included (nothing the thread
// does before its end can stand for it: a destructor may still block after
// it); false at `deadline`, and once the exit has given up on it. Tries in
// slices, one joiner at a time. Never a cancellation point.
bool join_until(ThreadEntry& e, std::chrono::steady_clock::time_point deadline,
                Joiner joiner = Joiner::Owner) noexcept {
  if (!of_this_process(e)) return false;
  const CancelDeferred deferred;
  std::unique_lock lock(e.mu);
  for (;;) {
    if (e.joined) return true;
    if (exit_barrier::given_up(e.marks) && (joiner == Joiner::ExitStop || exit_barrier::closed())) return false;
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + kJoinSlice);
    if (e.joining) {
      e.slice_ended.wait_until(lock, slice);
    } else {
      e.joining = true;
      lock.unlock();
      const bool ended = join_by(e.handle, slice);
      lock.lock();
      e.joining = false;
      e.joined = ended;
      e.slice_ended.notify_all();
    }
    if (e.joined) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Under the state's lock: one try at the detached threads, and the joined
// ones off the list.
void forget_joined(ProcessState& p) noexcept {
  std::erase_if(p.threads, [](const std::shared_ptr<ThreadEntry>& e) {
    if (!of_this_process(*e)) return false;
    if (e->detached.load()) return join_until(*e, {});
    std::lock_guard lock(e->mu);
    return e->joined;
  });
}

// The calling thread and the library threads blocked joining it: they end
// only after it.
bool ends_after_caller(const ThreadEntry& e) noexcept {
  for (const ThreadEntry* c = tl_entry; c != nullptr; c = c->joined_by) {
    if (c == &e) return true;
  }
  return false;
}

// Starts a library thread; `joined_by_caller` when the calling thread joins
// it, blocked until it ends (a loop's thread or helper starting a helper).
LibraryThread start_thread(std::function<void()> body, bool joined_by_caller);

// Made when the library is loaded: a fork may come while another thread
// makes the first runtime.
[[maybe_unused]] const bool g_process_made = (process(), true);

// A thread's home loops, for the last few runtimes it called.
struct Home {
  uint64_t runtime = 0;
  size_t loop = 0;
};
thread_local std::array<Home, 4> tl_homes;
thread_local size_t tl_next_home = 0;
}  // namespace

// ---- States ----

Runtime::State Runtime::state() const noexcept {
  const uint64_t now = fork_generation();
  if (generation_.load(std::memory_order_acquire) != now) {
    // The parent's state came along with the memory: stopped there is
    // stopped here, running there runs nowhere until settled.
    return shut_down_.load() || halted_.load() ? State::ShutDown : State::Inherited;
  }
  if (halted_.load()) return State::Halted;
  if (!shut_down_.load()) return State::Running;
  return inc_.load(std::memory_order_acquire)->stopping.load() ? State::ShutDown : State::Draining;
}

Runtime::Incarnation& Runtime::here() noexcept {
  if (generation_.load(std::memory_order_acquire) != fork_generation()) [[unlikely]] {
    settle();
  }
  return *inc_.load(std::memory_order_acquire);
}

void Runtime::settle() noexcept {
  // Logged once the lock is free: a host's log callback may fork, and the
  // fork handler takes this lock.
  if (!settle_locked()) {
    klog::error("could not restart a runtime's loops in a forked child", klog::kv("runtime", name_));
  }
}

bool Runtime::settle_locked() noexcept {
  std::lock_guard lock(settle_mu_);
  const uint64_t now = fork_generation();
  if (generation_.load(std::memory_order_relaxed) == now) return true;
  bool restarted = true;
  // The parent's part is left as it is: its contexts hold the parent's work
  // and connections, which the child must never use, and destroying them
  // would release objects the parent still owns.
  leave_behind(owned_);
  const bool was_running = !shut_down_.load() && !halted_.load();
  std::unique_ptr<Incarnation> inc;
  if (was_running) {
    try {
      inc = std::make_unique<Incarnation>();
      inc->generation = now;
      inc->loops.resize(loop_count_);
      start_loops(*inc);
    } catch (...) {
      // No threads for the child (a half-started set is stopped and left):
      // the runtime counts as shut down, so calls fail at once instead of
      // waiting for loops that never run.
      restarted = false;
      if (inc) {
        stop_threads(*inc);
        leave_behind(inc);
      }
      shut_down_.store(true);
    }
  }
  if (!inc) {
    try {
      inc = stopped_incarnation(now);
    } catch (...) {
      std::abort();  // out of memory in a fresh child: nothing sensible remains
    }
  }
  owned_ = std::move(inc);
  inc_.store(owned_.get(), std::memory_order_release);
  generation_.store(now, std::memory_order_release);
  // An exit that began meanwhile passed this runtime by as inherited. The
  // threads just started hold no caller's work.
  if (process_exiting()) {
    halt();
    settle_threads(*owned_);
  }
  return restarted;
}

std::unique_ptr<Runtime::Incarnation> Runtime::stopped_incarnation(uint64_t generation) {
  auto inc = std::make_unique<Incarnation>();
  inc->generation = generation;
  for (size_t i = 0; i < loop_count_; ++i) {
    inc->loops.push_back(std::make_unique<Loop>());
    inc->loops.back()->ioc.stop();
  }
  inc->stopping.store(true);
  inc->waiters_closed = true;
  inc->threads_settled = true;
  return inc;
}

// ---- Building and running ----

Runtime::Runtime(std::string name, size_t loops)
    : name_(std::move(name)), serial_(++g_runtime_serial), loop_count_(loops) {}

std::shared_ptr<Runtime> Runtime::create(std::string thread_name, unsigned loops) {
  install_exit_stop();
  if (loops == 0) loops = std::max(2u, std::thread::hardware_concurrency());
  std::shared_ptr<Runtime> rt(new Runtime(std::move(thread_name), loops), [](Runtime* r) {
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
      // Callers it wakes go on once this thread has left its step.
      Incarnation& inc = r->here();
      r->shut_down_.store(true);
      stop_threads(inc);
      close_waiters(inc);
      settle_when_threads_leave(inc);
    }
  });
  auto inc = std::make_unique<Incarnation>();
  inc->generation = fork_generation();
  inc->loops.resize(loops);
  rt->generation_.store(inc->generation, std::memory_order_relaxed);
  rt->owned_ = std::move(inc);
  rt->inc_.store(rt->owned_.get(), std::memory_order_release);
  {
    ProcessState& p = process();
    std::lock_guard lock(p.mu);
    if (exit_barrier::begun())
      throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), "the process is exiting");
    p.runtimes.push_back(rt.get());
  }
  rt->start_loops(*rt->owned_);
  return rt;
}

void Runtime::start_loops(Incarnation& inc) {
  for (auto& loop : inc.loops) {
    loop = std::make_unique<Loop>();
    loop->guard.emplace(loop->ioc.get_executor());
  }
  const std::string short_name = name_.substr(0, 15);
  for (auto& loop : inc.loops) {
    loop->thread = start_counted_thread(inc, [this, &inc, l = loop.get()] { run_loop(inc, *l); });
    name_thread(loop->thread, short_name);
  }
}

void Runtime::run_loop(Incarnation& inc, Loop& loop) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  ScopedRuntimeMarker marker(this, &loop.ioc);
  do {
    // Returns once stopped, or out of work while a shutdown drains.
    run_logging_faults(loop.ioc, "uncaught exception in runtime loop");
  } while (idle_until_work(inc, loop));
}

// Out of work is not the end while other loops still run: one of them may
// hand this loop more (a task it placed here, a completion). Asio tells
// nobody about work posted to a context that ran out, so the loop looks.
bool Runtime::idle_until_work(Incarnation& inc, Loop& loop) {
  std::unique_lock lock(inc.idle_mu);
  loop.idle = true;
  ++inc.idle_loops;
  inc.idle_cv.notify_all();
  while (!inc.stopping.load()) {
    inc.idle_cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return inc.stopping.load(); });
    if (inc.stopping.load()) break;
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
      --inc.idle_loops;
      ++inc.woken;
      inc.idle_cv.notify_all();
      return true;
    }
    loop.last_empty_look = look;
    inc.idle_cv.notify_all();
  }
  loop.idle = false;
  --inc.idle_loops;
  return false;
}

void Runtime::wait_for_quiet(Incarnation& inc, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(inc.idle_mu);
  for (;;) {
    if (!inc.idle_cv.wait_until(lock, deadline,
                                [&] { return inc.idle_loops == inc.loops.size() || inc.stopping.load(); })) {
      return;
    }
    if (inc.stopping.load()) return;  // halted: the process is exiting
    // Every loop is out of work. Quiet once each has looked again since
    // (whatever was handed over before the last one ran out is found) and
    // none found anything.
    const uint64_t woken = inc.woken;
    std::vector<uint64_t> looks;
    for (const auto& loop : inc.loops) looks.push_back(loop->looks);
    const bool settled = inc.idle_cv.wait_until(lock, deadline, [&] {
      if (inc.woken != woken || inc.stopping.load()) return true;
      for (size_t i = 0; i < inc.loops.size(); ++i) {
        if (inc.loops[i]->last_empty_look <= looks[i]) return false;
      }
      return true;
    });
    if (!settled || inc.woken == woken || inc.stopping.load()) return;
  }
}

asio::io_context& Runtime::compute_context() {
  Incarnation& inc = here();
  if (ComputePool* ready = inc.compute_ready.load(std::memory_order_acquire)) return ready->ioc;
  std::lock_guard lock(inc.compute_mu);
  if (ComputePool* ready = inc.compute_ready.load(std::memory_order_acquire)) return ready->ioc;
  // Read before the pool is made: GCC 14 takes an atomic read between
  // making the pool and the guard's emplace for one that may have changed
  // the pool's empty guard, and warns of the destruction of one never made.
  const bool stopping = inc.stopping.load();
  auto pool = std::make_unique<ComputePool>();
  if (stopping) {
    // A stopped runtime starts no threads: the queue is never run.
    pool->ioc.stop();
  } else {
    pool->guard.emplace(pool->ioc.get_executor());
    const std::string short_name = (name_.substr(0, 11) + "-cpu");
    for (size_t i = 0; i < compute_threads(); ++i) {
      try {
        pool->threads.push_back(start_counted_thread(inc, [this, p = pool.get()] { run_compute_pool(*p); }));
      } catch (...) {
        if (pool->threads.empty()) throw;
        break;  // the threads made so far serve the pool
      }
      name_thread(pool->threads.back(), short_name);
    }
  }
  inc.compute = std::move(pool);
  inc.compute_ready.store(inc.compute.get());
  // A stop that came meanwhile found no pool to stop.
  if (inc.stopping.load()) inc.compute->ioc.stop();
  return inc.compute->ioc;
}

void Runtime::run_compute_pool(ComputePool& pool) {
  pthread_setname_np(pthread_self(), (name_.substr(0, 11) + "-cpu").c_str());
  ScopedRuntimeMarker marker(this);
  run_logging_faults(pool.ioc, "uncaught exception in runtime compute thread");
}

// ---- Placing work ----

asio::io_context& Runtime::loop_context(size_t loop) noexcept {
  Incarnation& inc = here();
  return inc.loops[loop % inc.loops.size()]->ioc;
}

asio::any_io_executor Runtime::executor() noexcept {
  Incarnation& inc = here();
  if (tl_current == this && tl_loop != nullptr) return tl_loop->get_executor();
  return next_loop(inc);
}

asio::any_io_executor Runtime::next_executor() noexcept { return next_loop(here()); }

asio::any_io_executor Runtime::next_loop(Incarnation& inc) noexcept {
  return inc.loops[next_.fetch_add(1, std::memory_order_relaxed) % inc.loops.size()]->ioc.get_executor();
}

asio::any_io_executor Runtime::home_executor() noexcept {
  Incarnation& inc = here();
  if (tl_current == this && tl_loop != nullptr) return tl_loop->get_executor();
  for (const Home& home : tl_homes) {
    if (home.runtime == serial_) return inc.loops[home.loop]->ioc.get_executor();
  }
  const size_t loop = next_.fetch_add(1, std::memory_order_relaxed) % inc.loops.size();
  tl_homes[tl_next_home++ % tl_homes.size()] = Home{serial_, loop};
  return inc.loops[loop]->ioc.get_executor();
}

bool Runtime::is_current() const noexcept { return tl_current == this; }

bool Runtime::is_shut_down() const noexcept {
  const State s = state();
  return s != State::Running && s != State::Inherited;
}

bool Runtime::accepting() const noexcept {
  const State s = state();
  return s == State::Running || s == State::Draining || s == State::Inherited;
}

// ---- Blocking callers ----

Runtime::Bridge Runtime::bridge_for_caller() noexcept {
  (void)here();
  if (state() != State::Running) return Bridge::Refused;
  return is_current() && tl_loop != nullptr ? Bridge::KeepLoopMoving : Bridge::Wait;
}

bool Runtime::wait(detail::WaitState& state, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Incarnation& inc = here();
  detail::WaitNode node{&state};
  {
    std::unique_lock list(inc.waiters_mu);
    if (inc.waiters_closed) {
      bool finished = false;
      {
        std::lock_guard lock(state.mu);
        if (!state.finished) state.stopped = true;
        finished = state.finished;
      }
      list.unlock();
      if (!finished) wait_until_settled(inc);
      return finished;
    }
    detail::WaitNode& head = inc.waiters;
    if (head.next == nullptr) head.next = head.prev = &head;
    node.prev = &head;
    node.next = head.next;
    head.next->prev = &node;
    head.next = &node;
  }
  // Unlinked however the wait ends, a thread cancellation's unwind included.
  struct Unlink {
    Incarnation& inc;
    detail::WaitNode& node;
    ~Unlink() {
      std::lock_guard list(inc.waiters_mu);
      node.prev->next = node.next;
      node.next->prev = node.prev;
    }
  } unlink{inc, node};
  // Not a cancellation point: a host's pthread_cancel of this thread acts
  // once the call has returned. Unwound out of the wait, the caller would
  // leave its operation running on the objects it was using, which the
  // host may go on to use or close from another thread.
  const CancelDeferred deferred;
  std::unique_lock lock(state.mu);
  const auto done = [&] { return state.finished || state.stopped; };
  if (deadline) {
    state.cv.wait_until(lock, *deadline, done);
  } else {
    state.cv.wait(lock, done);
  }
  const bool finished = state.finished;
  const bool stopped = state.stopped;
  lock.unlock();
  if (stopped && !finished) wait_until_settled(inc);
  return finished;
}

void Runtime::wait_until_settled(Incarnation& inc) noexcept {
  // A thread of the library is one of those the stop waits for.
  if (at_fork::started_by_library()) return;
  const CancelDeferred deferred;
  std::unique_lock settled(inc.settled_mu);
  inc.settled_cv.wait_for(settled, kExitStopLimit, [&] { return inc.threads_settled; });
}

void Runtime::settle_threads(Incarnation& inc) noexcept {
  {
    std::lock_guard lock(inc.settled_mu);
    inc.threads_settled = true;
  }
  inc.settled_cv.notify_all();
}

void Runtime::settle_when_threads_leave(Incarnation& inc) noexcept {
  std::lock_guard lock(inc.settled_mu);
  inc.settle_on_leave = true;
  if (inc.threads_at_work > 0) return;  // the last to leave settles
  inc.threads_settled = true;
  inc.settled_cv.notify_all();
}

LibraryThread Runtime::start_counted_thread(Incarnation& inc, std::function<void()> work) {
  {
    std::lock_guard lock(inc.settled_mu);
    ++inc.threads_at_work;
  }
  try {
    return start_library_thread([&inc, work = std::move(work)] {
      struct Leave {
        Incarnation& inc;
        ~Leave() { thread_left(inc); }
      } leave{inc};
      work();
    });
  } catch (...) {
    thread_left(inc);
    throw;
  }
}

void Runtime::thread_left(Incarnation& inc) noexcept {
  std::lock_guard lock(inc.settled_mu);
  if (--inc.threads_at_work > 0 || !inc.settle_on_leave) return;
  inc.threads_settled = true;
  inc.settled_cv.notify_all();
}

void Runtime::threads_left_at_exit() noexcept {
  if (Incarnation* inc = incarnation_of_this_process()) settle_threads(*inc);
}

Runtime::Incarnation* Runtime::incarnation_of_this_process() const noexcept {
  Incarnation* inc = inc_.load(std::memory_order_acquire);
  return generation_.load(std::memory_order_acquire) == fork_generation() ? inc : nullptr;
}

void Runtime::close_waiters(Incarnation& inc) noexcept {
  std::lock_guard list(inc.waiters_mu);
  inc.waiters_closed = true;
  detail::WaitNode& head = inc.waiters;
  if (head.next == nullptr) return;
  for (detail::WaitNode* n = head.next; n != &head; n = n->next) {
    {
      std::lock_guard lock(n->state->mu);
      n->state->stopped = true;
    }
    n->state->cv.notify_all();
  }
}

LibraryThread Runtime::start_loop_helper(detail::WaitState& state) {
  asio::io_context& loop = *tl_loop;
  // The calling thread joins the helper.
  return start_thread(
      [this, &loop, &state] {
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        ScopedRuntimeMarker marker(this, &loop);
        // Held while the helper serves: the loop never runs out of work under
        // it, so it ends when the operation does or the loop stops.
        auto guard = asio::make_work_guard(loop);
        while (!state.is_finished()) {
          try {
            if (loop.run_one() == 0) break;  // stopped
          } catch (const std::exception& e) {
            klog::error("uncaught exception in runtime loop", klog::kv("error", std::string_view(e.what())));
          } catch (...) {
            klog::error("uncaught exception in runtime loop");
          }
        }
      },
      true);
}

// ---- Stopping ----

void Runtime::stop_threads(Incarnation& inc) noexcept {
  {
    std::lock_guard idle(inc.idle_mu);
    inc.stopping.store(true);
  }
  inc.idle_cv.notify_all();
  for (auto& loop : inc.loops) {
    if (loop) loop->ioc.stop();
  }
  if (ComputePool* pool = inc.compute_ready.load(std::memory_order_acquire)) {
    pool->guard.reset();
    pool->ioc.stop();
  }
}

void Runtime::shutdown(std::chrono::milliseconds drain) {
  {
    std::unique_lock lock(settle_mu_);
    if (generation_.load(std::memory_order_acquire) != fork_generation()) {
      // A child that never used this runtime: the loops are the parent's,
      // with nothing here to stop, join or wake. It settles as shut down.
      shut_down_.store(true);
      lock.unlock();
      settle();
      return;
    }
  }
  Incarnation& inc = here();
  {
    std::unique_lock lock(inc.shutdown_mu);
    if (shut_down_.exchange(true)) {
      // Stopped already, or stopping on another thread. A host thread waits
      // for that shutdown to end; one of this runtime's own threads returns
      // at once, since that shutdown may be joining it.
      if (!is_current()) {
        const CancelDeferred deferred;
        inc.shutdown_cv.wait(lock, [&] { return !inc.shutdown_running; });
      }
      return;
    }
    inc.shutdown_running = true;
  }
  for (auto& loop : inc.loops) loop->guard.reset();
  // A task waiting for another loop (or for the compute pool) holds work on
  // its own loop, so nothing still expected there is cut off early.
  if (drain.count() > 0) wait_for_quiet(inc, std::chrono::steady_clock::now() + drain);
  stop_threads(inc);
  // Waiting callers are woken before anything is joined: a compute thread
  // blocked in the bridge ends only once woken. A caller woken here gets
  // the stopped error unless its operation had ended.
  close_waiters(inc);
  join_threads();
  // Every thread is joined, except on a thread of the runtime: that thread
  // (and a loop's thread joining it) may still be inside a step of a woken
  // caller's operation, which that caller waits for. The last to end says
  // so; nothing here waits for it.
  settle_when_threads_leave(inc);
  {
    std::lock_guard lock(inc.shutdown_mu);
    inc.shutdown_running = false;
  }
  inc.shutdown_cv.notify_all();
}

void Runtime::halt() noexcept {
  Incarnation* inc = incarnation_of_this_process();
  if (inc == nullptr) return;
  halted_.store(true);
  shut_down_.store(true);
  stop_threads(*inc);
  close_waiters(*inc);
}

void Runtime::join_threads() noexcept {
  if (generation_.load(std::memory_order_acquire) != fork_generation()) return;
  Incarnation& inc = *inc_.load(std::memory_order_acquire);
  std::lock_guard lock(inc.join_mu);
  // The calling thread, and a loop's thread that is blocked in the bridge
  // joining it (the caller runs that loop as a helper), are left joinable:
  // they end once the caller returns, and the destructor (never run on a
  // thread of the runtime) joins them, before anything they use goes.
  auto join = [](LibraryThread& t) {
    if (t.joinable() && !t.is_calling_thread()) t.join();
  };
  for (auto& loop : inc.loops) {
    if (loop && !(tl_current == this && tl_loop == &loop->ioc)) join(loop->thread);
  }
  if (ComputePool* pool = inc.compute_ready.load()) {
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
    leave = exit_barrier::begun();
  }
  if (leave || halted_.load()) {
    // The process is exiting: the handlers hold objects whose destruction
    // needs what exit tears down, and the threads are the exit stop's.
    leave_behind(owned_);
    return;
  }
  // A shutdown called on a thread of the runtime left that thread (and a
  // loop's thread joining it) running to its end.
  join_threads();
  // A compute job never run holds a coroutine of a loop, and a handler left
  // on one loop may hold work of another: every handler goes while every
  // context still exists.
  Incarnation& inc = *owned_;
  if (inc.compute) inc.compute->ioc.drop_handlers();
  for (auto& loop : inc.loops) loop->ioc.drop_handlers();
  owned_.reset();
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

Error runtime_shut_down() { return Error::internal().with_message("the async runtime has been shut down"); }

Error runtime_stopped() {
  return Error::internal().with_message("the async runtime stopped before the operation ended");
}

}  // namespace detail

// ---- Process exit ----

bool process_exiting() noexcept { return exit_barrier::begun(); }

namespace {

struct ThreadStart {
  std::function<void()> body;
  std::shared_ptr<ThreadEntry> entry;
};

void* run_library_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  at_fork::mark_library_thread();
  // Listed until joined, which is after this thread has ended.
  tl_entry = start->entry.get();
  exit_barrier::mark_library_thread(&tl_entry->marks);
  start->entry.reset();
  // As std::thread: an exception that escapes the body ends the process; a
  // cancellation's unwind ends the thread.
  try {
    start->body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::terminate();
  }
  // Its thread-local destructors are library code too.
  exit_barrier::stopping_point();
  return nullptr;
}

LibraryThread start_thread(std::function<void()> body, bool joined_by_caller) {
  auto entry = std::make_shared<ThreadEntry>();
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), entry});
  ProcessState& p = process();
  std::lock_guard lock(p.mu);
  if (exit_barrier::begun()) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), "the process is exiting");
  }
  forget_joined(p);
  entry->generation = at_fork::generation();
  entry->joined_by = joined_by_caller ? tl_entry : nullptr;
  p.threads.push_back(entry);
  // Started under the lock: the exit stop finds every listed thread
  // started, and a fork none half started.
  const int rc = pthread_create(&entry->handle, nullptr, &run_library_thread, start.get());
  if (rc != 0) {
    p.threads.pop_back();
    throw std::system_error(rc, std::generic_category());  // as std::thread's: "Resource temporarily unavailable"
  }
  start.release();  // the thread's now
  return LibraryThread(std::move(entry));
}

}  // namespace

LibraryThread start_library_thread(std::function<void()> body) { return start_thread(std::move(body), false); }

LibraryThread::LibraryThread() noexcept = default;
LibraryThread::LibraryThread(std::shared_ptr<ThreadEntry> entry) noexcept : entry_(std::move(entry)) {}
LibraryThread::LibraryThread(LibraryThread&& other) noexcept : entry_(std::move(other.entry_)) {}
LibraryThread& LibraryThread::operator=(LibraryThread&& other) noexcept {
  if (this != &other) {
    detach();
    entry_ = std::move(other.entry_);
  }
  return *this;
}
LibraryThread::~LibraryThread() { detach(); }

bool LibraryThread::is_calling_thread() const noexcept {
  return entry_ != nullptr && pthread_equal(entry_->handle, pthread_self()) != 0;
}

pthread_t LibraryThread::native_handle() const noexcept { return entry_->handle; }

bool LibraryThread::join() noexcept {
  if (!entry_) return true;
  const std::shared_ptr<ThreadEntry> e = std::move(entry_);
  return join_until(*e, std::chrono::steady_clock::time_point::max());
}

void LibraryThread::detach() noexcept {
  if (entry_) std::exchange(entry_, nullptr)->detached.store(true);
}

bool stop_runtimes_at_exit() noexcept {
  // An exit in a host's fork handler would never come back to the fork
  // handler's steps: they run now, before anything stops.
  at_fork::end_window_for_exit();
  ProcessState& p = process();
  {
    std::lock_guard lock(p.mu);
    if (exit_barrier::begun()) return true;
    // No thread is added to the list from here on, nor taken off it.
    exit_barrier::begin();
    // Under the lock no runtime can be destroyed (or built) meanwhile. Only
    // this process's runtimes stop; inherited ones have no thread here.
    for (Runtime* rt : p.runtimes) rt->halt();
  }
  // Each thread is joined as it ends, all by one deadline. An exit called
  // on a library thread (a host callback on a loop or on a helper) waits
  // for the others, not for itself nor for the threads blocked joining it.
  const auto deadline = std::chrono::steady_clock::now() + kExitStopLimit;
  bool all_ended = true;
  for (const auto& e : p.threads) {
    if (!of_this_process(*e) || ends_after_caller(*e) || join_until(*e, deadline, Joiner::ExitStop)) continue;
    // Given up: it goes no further than its next stopping point.
    e->marks.given_up.store(true);
    all_ended = false;
  }
  // Then the callers the stop woke with their operations unfinished go on.
  exit_barrier::close();
  std::lock_guard lock(p.mu);
  for (Runtime* rt : p.runtimes) rt->threads_left_at_exit();
  return all_ended;
}

void install_exit_stop() noexcept {
  // Under the state's lock rather than a once flag: the fork handler takes
  // the lock, so no child sees the registration half made.
  ProcessState& p = process();
  std::lock_guard lock(p.mu);
  if (p.exit_stop_installed) return;
  p.exit_stop_installed = true;
  install_exit_stop_again();
}

void install_exit_stop_again() noexcept {
  std::atexit([] { stop_runtimes_at_exit(); });
}

void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, std::string what) {
  QMK_ASSERT_LIVE_LOOP(ex);
  asio::co_spawn(std::move(ex), std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    const Error err = detail::escaped_exception(e);
    klog::warn("background task failed", klog::kv("task", what), klog::kv("error", err.message));
  });
}

bool spawn_background(const std::shared_ptr<Runtime>& rt, const Origin& of, asio::awaitable<void> task,
                      std::string what) noexcept {
  if (!rt || of.inherited()) return false;
  try {
    if (!rt->accepting()) return false;
    spawn_detached(rt->executor(), std::move(task), std::move(what));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quillmarsh::util::runtime
