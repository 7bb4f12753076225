#include "util/at_fork.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillmarsh::util::at_fork {

constinit std::atomic<uint64_t> detail::g_generation{0};
constinit std::atomic<pthread_t> detail::g_forking_thread{};
constinit std::atomic<uint32_t> detail::g_window{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
namespace {
// The forking process, from the prepare step on: a child has another.
constinit std::atomic<pid_t> g_forking_pid{0};
// One fork at a time passes the handler: taken first in the prepare step
// and let go last in the parent or child step, after the window has closed.
// A second thread forking meanwhile waits here, so it can open its window
// only once the first one's is closed, and no step ever finds or clears
// another fork's mark.
constinit std::mutex g_fork_gate;
// The thread whose exit ended its fork's window (end_window_for_exit): it
// keeps the gate, shut to every other thread, until the process is gone. A
// fork that would pass it then could wait for ever in a fork handler of
// another library for a lock the exiting thread took in that handler's
// prepare step, whose parent step never runs, and the exit would wait for
// that fork's window. The exiting thread itself may still fork (an exit
// handler of the host's that starts a process).
constinit std::atomic<pthread_t> g_gate_kept_by{};

bool gate_kept_here() noexcept {
  const pthread_t t = g_gate_kept_by.load(std::memory_order_relaxed);
  return t != pthread_t{} && pthread_equal(t, pthread_self()) != 0;
}
}  // namespace

bool detail::meet_window(bool blocking) noexcept {
  const pthread_t t = g_forking_thread.load(std::memory_order_relaxed);
  if (t != pthread_t{} && pthread_equal(t, pthread_self()) != 0) return true;
  // Not while the handler holds the locks: in a child it makes some anew
  // rather than unlock them, which would wake no thread queued on one.
  // Acquire: the step let the locks go (or made them) before it closed.
  if (blocking) g_window.wait(1, std::memory_order_acquire);
  return false;
}

namespace {

constexpr size_t kPlaces = static_cast<size_t>(Place::kCount);
constexpr size_t kPerPlace = 4;
constexpr size_t kChildHooks = 4;
constexpr size_t kOutputLocks = 4;

// Filled when the library is loaded; read by the fork handler. Everything
// here is constant-initialised: nothing of the handler is made lazily.
constinit std::array<std::array<std::atomic<std::mutex*>, kPerPlace>, kPlaces> g_process_locks{};
constinit std::array<std::atomic<void (*)() noexcept>, kChildHooks> g_child_hooks{};
constinit std::array<std::atomic<std::mutex*>, kOutputLocks> g_output_locks{};

constinit thread_local bool tl_library_thread = false;

template <typename Slots, typename T>
void fill_first_free(Slots& slots, T value) noexcept {
  for (auto& slot : slots) {
    T expected = nullptr;
    if (slot.compare_exchange_strong(expected, value)) return;
  }
  // More than the handler has room for: a fault of the library's own
  // making, found by its first test run.
  std::abort();
}

void lock_place(Place place) noexcept {
  for (auto& slot : g_process_locks[static_cast<size_t>(place)]) {
    if (std::mutex* mu = slot.load(std::memory_order_acquire)) mu->lock();
  }
}

void unlock_place(Place place) noexcept {
  auto& slots = g_process_locks[static_cast<size_t>(place)];
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    if (std::mutex* mu = it->load(std::memory_order_acquire)) mu->unlock();
  }
}

}  // namespace

// The ObjectLocks that exist, in the order they were made.
struct ObjectList {
  static constinit inline std::mutex mu;
  static constinit inline ListedLock* first = nullptr;
  static constinit inline ListedLock* last = nullptr;

  static void link(ListedLock& l) noexcept {
    std::lock_guard guard(mu);
    l.prev_ = last;
    (last != nullptr ? last->next_ : first) = &l;
    last = &l;
  }
  static void unlink(ListedLock& l) noexcept {
    std::lock_guard guard(mu);
    (l.prev_ != nullptr ? l.prev_->next_ : first) = l.next_;
    (l.next_ != nullptr ? l.next_->prev_ : last) = l.prev_;
  }
  static void lock_all() noexcept {
    mu.lock();
    for (ListedLock* l = first; l != nullptr; l = l->next_) l->lock_(l->mutex_);
  }
  static void unlock_all() noexcept {
    for (ListedLock* l = last; l != nullptr; l = l->prev_) l->unlock_(l->mutex_);
    mu.unlock();
  }
  static void renew_all() noexcept {
    for (ListedLock* l = last; l != nullptr; l = l->prev_) l->renew_(l->mutex_);
    mu.unlock();
  }
};

namespace {

constexpr size_t kObjects = static_cast<size_t>(Place::Objects);

// From here to the parent or child step, this thread's takes of the locks
// go ahead as the holder's: the host's fork handlers registered before the
// library run on it in between. Every other thread's takes wait until the
// step has let every lock go and closes the window.
void open_window() noexcept {
  g_forking_pid.store(getpid(), std::memory_order_relaxed);
  detail::g_window.store(1, std::memory_order_relaxed);
  detail::g_forking_thread.store(pthread_self(), std::memory_order_relaxed);
}
void close_window() noexcept {
  detail::g_forking_thread.store(pthread_t{}, std::memory_order_relaxed);
  detail::g_window.store(0, std::memory_order_release);
  detail::g_window.notify_all();
}

void before_fork() noexcept {
  if (!gate_kept_here()) g_fork_gate.lock();
  for (size_t p = 0; p < kObjects; ++p) lock_place(static_cast<Place>(p));
  ObjectList::lock_all();
  for (size_t p = kObjects + 1; p < kPlaces; ++p) lock_place(static_cast<Place>(p));
  open_window();
}

// Process locks are plain mutexes, which any thread may unlock; object
// locks may be shared mutexes, which the child makes anew (no thread is
// queued on one: the window is open).
void release_after_fork(bool child) noexcept {
  for (size_t p = kPlaces - 1; p > kObjects; --p) unlock_place(static_cast<Place>(p));
  if (child) {
    ObjectList::renew_all();
  } else {
    ObjectList::unlock_all();
  }
  for (size_t p = kObjects; p-- > 0;) unlock_place(static_cast<Place>(p));
}

// Each step runs once per fork: on the forking thread, unless an exit in a
// host's fork handler ran it already (see end_window_for_exit).
void in_parent() noexcept {
  if (!forking_thread()) return;
  release_after_fork(false);
  close_window();
  if (!gate_kept_here()) g_fork_gate.unlock();
}

// The window stays open until the locks are let go: a thread a host's child
// handler started may be waiting to take one.
void in_child() noexcept {
  if (!forking_thread()) return;
  detail::g_generation.fetch_add(1, std::memory_order_acq_rel);
  // Never taken by the handler: a thread the child does not have may have
  // held one, in the middle of a write.
  for (auto& slot : g_output_locks) {
    if (std::mutex* mu = slot.load(std::memory_order_acquire)) new (mu) std::mutex();
  }
  for (auto& hook : g_child_hooks) {
    if (auto* reset = hook.load(std::memory_order_acquire)) reset();
  }
  release_after_fork(true);
  close_window();
  if (!gate_kept_here()) g_fork_gate.unlock();
}

// In place when the library is loaded, before any thread of the library
// exists: a host may fork while another of its threads makes the process's
// first call.
[[maybe_unused]] const bool g_handler_installed = pthread_atfork(before_fork, in_parent, in_child) == 0;

}  // namespace

ListedLock::ListedLock(void* mutex, Op lock, Op unlock, Op renew) noexcept
    : mutex_(mutex), lock_(lock), unlock_(unlock), renew_(renew) {
#if defined(QMK_LOOP_CHECKS)
  lock_check::listing_object_lock();
#endif
  ObjectList::link(*this);
}
ListedLock::~ListedLock() {
#if defined(QMK_LOOP_CHECKS)
  lock_check::listing_object_lock();
#endif
  ObjectList::unlink(*this);
}

ProcessLock::ProcessLock(Place place) noexcept : place_(place) {
  fill_first_free(g_process_locks[static_cast<size_t>(place)], static_cast<std::mutex*>(this));
}

OutputLock::OutputLock() noexcept { fill_first_free(g_output_locks, static_cast<std::mutex*>(this)); }

void on_child(void (*reset)() noexcept) noexcept { fill_first_free(g_child_hooks, reset); }

void end_window_for_exit() noexcept {
  if (!forking_thread()) return;
  // The gate stays shut to the other threads from here on: the exit never
  // waits for a fork that passes it after this one.
  g_gate_kept_by.store(pthread_self(), std::memory_order_relaxed);
  if (g_forking_pid.load(std::memory_order_relaxed) == getpid()) {
    in_parent();
  } else {
    in_child();
  }
}

void mark_library_thread() noexcept { tl_library_thread = true; }
bool started_by_library() noexcept { return tl_library_thread; }

// ---- Checks of the lock rules ----

namespace lock_check {
namespace {

static_assert(kPlaces <= 16);
// The places of the handler's locks the calling thread holds, one bit each
// (Objects for an ObjectLock).
constinit thread_local uint16_t tl_held = 0;

constexpr const char* place_name(size_t place) noexcept {
  constexpr const char* kNames[] = {
      "RuntimeBuild", "TelemetryClients", "TelemetryExecutor", "Breakers", "Objects", "Process",
      "Pages",        "Handles",          "LogSetup",          "LogRoute"};
  static_assert(std::size(kNames) == kPlaces);
  return place < kPlaces ? kNames[place] : "?";
}

uint16_t bit(Place place) noexcept { return static_cast<uint16_t>(1u << static_cast<unsigned>(place)); }

// The held places at `place` or after it.
uint16_t held_from(Place place) noexcept { return static_cast<uint16_t>(tl_held & ~(bit(place) - 1u)); }

[[noreturn]] void failed(const std::string& what) noexcept {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string holding;
  for (size_t p = 0; p < kPlaces; ++p) {
    if ((tl_held & (1u << p)) == 0) continue;
    if (!holding.empty()) holding += ", ";
    holding += place_name(p);
  }
  std::fprintf(stderr, "fork lock check failed: %s (thread \"%s\" holding %s)\n", what.c_str(), name, holding.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void taking(Place place) noexcept {
  if (held_from(place) == 0) [[likely]]
    return;
  if (place == Place::Objects && (tl_held & bit(Place::Objects)) != 0) failed("an object lock taken in another");
  failed(std::string("a lock of ") + place_name(static_cast<size_t>(place)) + " taken in one of its place or later");
}
void held(Place place) noexcept { tl_held = static_cast<uint16_t>(tl_held | bit(place)); }
void released(Place place) noexcept { tl_held = static_cast<uint16_t>(tl_held & ~bit(place)); }

void listing_object_lock() noexcept {
  // The handler holds the list itself then: the thread would wait for
  // itself.
  if (forking_thread()) failed("an object lock made or destroyed between the fork handler's steps");
  if (held_from(Place::Objects) == 0) [[likely]]
    return;
  failed("an object lock made or destroyed");
}

void nothing_held(const char* what, const char* file, unsigned line) noexcept {
  if (tl_held == 0) [[likely]]
    return;
  failed(std::string(what) + " at " + file + ":" + std::to_string(line));
}

}  // namespace lock_check

void HostCallback::end_if_forked_here() noexcept {
  // The parent's threads, loops and connections are not this process's: the
  // child never goes back to the work the callback interrupted.
  if (tl_library_thread) _exit(kForkedCallbackExitStatus);
}

}  // namespace quillmarsh::util::at_fork
