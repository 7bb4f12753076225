// What the library does when the host forks, wherever it forks from: it
// counts the forks the process came out of, takes every lock a library call
// may hold around the fork, and ends a forked child that a host callback
// would lead back into the library's work.
//
// ---- Locks ----
//
// A forked child has one thread, the one that forked. A lock that another
// thread held at the fork stays held there for ever, and what it guards is
// half changed. So every lock that a library call may hold while another
// thread of the host forks is taken by the library's one fork handler
// before the fork and released in both processes after it: the child gets
// each lock free, with what it guards whole. The handler takes them place by
// place, in the order of `Place`:
//
//   RuntimeBuild  the C interface's process runtime being built
//   TelemetryClients  the telemetry clients, one per host
//   TelemetryExecutor the process's telemetry runtime being built
//   Breakers      the telemetry circuit breakers, one per host
//   Objects       the locks of objects (ObjectLock): a runtime's settling in
//                 a child, an HTTP client's shared TLS/DNS caches, URL
//                 origins and loops, a transport's reader factory, an
//                 OAuth token store and token exchange, a circuit
//                 breaker, a statement's telemetry, an async statement's
//                 status, the Arrow C Data exports; each in the order they
//                 were made
//   Process       the runtimes' process state (library threads, runtimes,
//                 the exit stop)
//   Pages         the reserve of freed page mappings
//   Handles       the C interface's registry of live handles
//   LogSetup      the logging set-up (once per process)
//   LogRoute      the logging facade's routes
//
// Rules for the code that takes them, so that the handler can never wait
// for a thread that waits for it, nor for the outside world:
//   - A thread holding a lock takes only locks of later places (ObjectLocks
//     never nest).
//   - No ObjectLock is made or destroyed while a lock of Objects or a later
//     place is held (the list of ObjectLocks has a lock of its own, taken
//     with the Objects place).
//   - Nothing is logged and no host code runs while any of them is held: a
//     host callback may fork (the handler would wait for its own thread), a
//     bridge may wait for an interpreter lock the forking thread holds.
//   - None of them is held across a call that can block on the outside
//     world: a write to a pipe, file or terminal, an open, a connect or a
//     name lookup. A host's fork() would wait until the reader drains the
//     pipe or the open returns, for ever if the reader is the child the host
//     meant to fork. A lock that only keeps output whole (one log line at a
//     time) guards no state: it is an OutputLock, which the handler leaves
//     alone and the child makes anew, as the C library does for its stdio
//     streams.
// Process-wide locks (ProcessLock) are made when the library is loaded.
//
// The thread that forks holds every one of them from the end of the
// handler's prepare step until its parent or child step lets them go.
// Forks made by several threads at once pass the handler one at a time: a
// gate, the first thing the prepare step takes and the last the parent or
// child step lets go, once it has closed the window below. So one fork's
// window opens only after the one before has closed, and each step finds
// its own fork's mark, which nothing but that step clears. The
// host's own fork handlers that it registered before it loaded the library
// run on that thread then (its prepare handlers after the library's, its
// parent and child handlers before the library's), and may release what the
// library handed out or export, which takes locks of the list (the export
// lock, the page reserve's for a large block, the handle registry's). There
// a take of any lock of the list goes ahead as the holder's: it takes
// nothing and its unlock lets nothing go, for every lock type of the list
// alike (ProcessLock, ObjectLock, SharedObjectLock in both modes, any
// BasicObjectLock). What the lock guards is the forking thread's to change
// then. Any other thread's take in the window (a thread of the parent, or
// one a host's child handler started in the child) waits outside the mutex
// until the parent or child step has let every lock go (in the child, made
// the object locks anew) and closed the window, and then takes the lock,
// free by then: a thread queued in a mutex the child makes anew would never
// be woken. A try-lock does not wait. Outside the window a take and its
// unlock each cost one relaxed atomic load more than the mutex's own. A
// lock taken through its mutex base (a std::unique_lock<std::mutex> for a
// condition variable) bypasses this: the forking thread would wait there
// for ever in the window, and so would another thread on an object lock in
// a child. No path the window allows takes one so. Nor may the forking
// thread make or destroy an ObjectLock in the window (the handler holds the
// list), nor wait for another thread, which may be waiting for a lock the
// handler holds; a log record it makes there is dropped (see
// util/logging/klog.h). An exit there (a host's fork handler calling
// exit(), which never returns to the handler's steps) runs the parent or
// child step first, from the library's exit handler (end_window_for_exit),
// and keeps the gate shut to every other thread until the process is gone:
// a fork of another thread waits there for good, before any prepare step
// of the library's or of a library registered before it (whose locks the
// exiting thread may hold for ever, its parent step never run), and the
// exit never waits for that fork's window. The exiting thread may still
// fork.
// Objects whose locks only their own threads take (a runtime's loops, the
// loops' queues) need none of this: a child never touches the parent's part
// of them (see util/runtime/runtime.h).
//
// Builds with QMK_LOOP_CHECKS (the sanitizer builds and Debug builds) check
// the first three rules where they can be broken: taking a lock of an
// earlier or the same place, or a second ObjectLock; making or destroying an
// ObjectLock under a lock of Objects or a later place, or on the forking
// thread between the handler's steps; logging an event or entering host
// code under any of them. A take that goes ahead as the holder's counts as
// a take there, so the rules hold for the forking thread's takes in the
// window too. A failed check prints what was attempted, where where it is
// known, and the places the thread holds, and aborts. Release builds compile
// the checks away. The fork handler's own taking of the locks is not
// checked.
//
// ---- Callbacks that fork ----
//
// A host callback may run on a thread of the library (a log callback on a
// loop). Should it fork and return in the child, that child's one thread
// would go back to the parent's work, on descriptors both processes share:
// the library ends such a child at once, with kForkedCallbackExitStatus, as
// _exit() would (nothing is flushed, no exit handler runs).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <type_traits>

#include "util/exit_barrier.h"

namespace quillmarsh::util::at_fork {

namespace detail {
extern constinit std::atomic<uint64_t> g_generation;
// The thread that forks, from the end of the fork handler's prepare step to
// the start of its parent or child step; the null id otherwise. Written
// only by that thread, which alone may find its own id here (a read of a
// stale value elsewhere finds another thread's id, or none). Its
// pthread_self() stays the same in the child; its kernel id does not.
extern constinit std::atomic<pthread_t> g_forking_thread;
static_assert(std::atomic<pthread_t>::is_always_lock_free);
// 1 from the end of the prepare step until the parent or child step has let
// every lock go, 0 otherwise: what other threads wait on (a futex word).
extern constinit std::atomic<uint32_t> g_window;
// On a take that found the forking thread's id set: true on that thread,
// whose take goes ahead as the holder's; elsewhere false, once the window
// has closed when `blocking` (a try-lock does not wait).
[[gnu::cold]] bool meet_window(bool blocking) noexcept;
}  // namespace detail

// Forks this process came out of (0 in the process that loaded the
// library); the fork handler adds one in every child.
inline uint64_t generation() noexcept { return detail::g_generation.load(std::memory_order_acquire); }

// True on the thread that forks between the fork handler's prepare step and
// its parent or child step, where it holds every lock of the handler's list
// (see above). One relaxed load elsewhere.
[[gnu::always_inline]] inline bool forking_thread() noexcept {
  const pthread_t t = detail::g_forking_thread.load(std::memory_order_relaxed);
  return t != pthread_t{} && pthread_equal(t, pthread_self()) != 0;
}

enum class Place : uint8_t {
  RuntimeBuild,
  TelemetryClients,
  TelemetryExecutor,
  Breakers,
  Objects,
  Process,
  Pages,
  Handles,
  LogSetup,
  LogRoute,
  kCount
};

// The checks of the lock rules (see above). Declared in every build; called
// only where QMK_LOOP_CHECKS is defined.
namespace lock_check {
// Before a lock of `place` is taken (an ObjectLock's is Objects), and once
// it is held or let go.
void taking(Place place) noexcept;
void held(Place place) noexcept;
void released(Place place) noexcept;
// Before an ObjectLock joins or leaves the handler's list.
void listing_object_lock() noexcept;
// Before `what` (an event logged, host code entered) at file:line: no lock
// of the handler may be held.
void nothing_held(const char* what, const char* file, unsigned line) noexcept;
}  // namespace lock_check

namespace detail {
// How every lock of the handler's list is taken: `take()` (the mutex's own
// lock, try-lock or shared lock), except in the window between the
// handler's steps: on the forking thread the take goes ahead as the
// holder's without it (a try-lock succeeds), and on any other a blocking
// take first waits for the window to close. The checks see both alike.
template <typename Take>
[[gnu::always_inline]] inline auto take(Place place, Take&& take) {
  constexpr bool kBlocking = std::is_void_v<decltype(take())>;
#if defined(QMK_LOOP_CHECKS)
  lock_check::taking(place);
#else
  (void)place;
#endif
  [[maybe_unused]] bool got = true;
  if (g_forking_thread.load(std::memory_order_relaxed) == pthread_t{} || !meet_window(kBlocking)) [[likely]] {
    if constexpr (kBlocking) {
      take();
    } else {
      got = take();
    }
  }
#if defined(QMK_LOOP_CHECKS)
  if (got) lock_check::held(place);
#endif
  if constexpr (!kBlocking) return got;
}

// Its counterpart: `give()` (the mutex's unlock), except where the take
// went ahead as the holder's: the handler lets the lock go in its own step.
template <typename Give>
[[gnu::always_inline]] inline void give(Place place, Give&& give) {
#if defined(QMK_LOOP_CHECKS)
  lock_check::released(place);
#else
  (void)place;
#endif
  if (forking_thread()) [[unlikely]]
    return;
  give();
}
}  // namespace detail

// A process-wide lock, taken by the fork handler at its place. Made when
// the library is loaded (a namespace-scope object, or a member of a
// process-wide one made then) and never destroyed before the process ends;
// at most four per place.
class ProcessLock : public std::mutex {
 public:
  explicit ProcessLock(Place place) noexcept;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  void lock() {
    detail::take(place_, [this] { std::mutex::lock(); });
  }
  bool try_lock() noexcept {
    return detail::take(place_, [this] { return std::mutex::try_lock(); });
  }
  void unlock() noexcept {
    detail::give(place_, [this] { std::mutex::unlock(); });
  }

 private:
  const Place place_;
};

// A lock that only keeps output whole, such as one log line at a time on a
// descriptor the process shares: its holder may be blocked writing to a
// pipe nobody reads. The fork handler never takes it; the child makes it
// anew, so a child never waits for a write of the parent's, and a line the
// parent was writing at the fork may end up cut short. A thread other than
// the forking one that takes it in the window waits, as for the locks of
// the list, until the step has closed it: in a child (a thread a host's
// child handler started) the lock may be held for a thread the child does
// not have, and is made anew under it. Process-wide, made when the library
// is loaded; at most four.
class OutputLock : public std::mutex {
 public:
  OutputLock() noexcept;
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

  void lock() {
    if (detail::g_forking_thread.load(std::memory_order_relaxed) != pthread_t{}) [[unlikely]]
      detail::meet_window(true);
    std::mutex::lock();
  }
};

// A place in the fork handler's list of object locks, for as long as the
// lock exists. Linking and unlinking cost a short lock of the list; using
// the lock costs nothing more.
class ListedLock {
 public:
  using Op = void (*)(void*) noexcept;
  ListedLock(void* mutex, Op lock, Op unlock, Op renew) noexcept;
  ~ListedLock();
  ListedLock(const ListedLock&) = delete;
  ListedLock& operator=(const ListedLock&) = delete;

 private:
  friend struct ObjectList;
  void* const mutex_;
  const Op lock_;
  const Op unlock_;
  const Op renew_;
  ListedLock* prev_ = nullptr;
  ListedLock* next_ = nullptr;
};

// The lock of an object (a std::mutex or a std::shared_mutex), taken by the
// fork handler with the Objects place for as long as the object exists. Its
// place in the list is made after the mutex and goes before it, so the
// handler never finds a mutex not yet made or already destroyed.
template <typename Mutex>
class BasicObjectLock : public Mutex {
 public:
  BasicObjectLock() noexcept = default;
  BasicObjectLock(const BasicObjectLock&) = delete;
  BasicObjectLock& operator=(const BasicObjectLock&) = delete;

  // The shared forms exist for a shared mutex only: a member of a template
  // is made only where it is used.
  void lock() {
    detail::take(Place::Objects, [this] { Mutex::lock(); });
  }
  bool try_lock() {
    return detail::take(Place::Objects, [this] { return Mutex::try_lock(); });
  }
  void unlock() {
    detail::give(Place::Objects, [this] { Mutex::unlock(); });
  }
  void lock_shared() {
    detail::take(Place::Objects, [this] { Mutex::lock_shared(); });
  }
  bool try_lock_shared() {
    return detail::take(Place::Objects, [this] { return Mutex::try_lock_shared(); });
  }
  void unlock_shared() {
    detail::give(Place::Objects, [this] { Mutex::unlock_shared(); });
  }

 private:
  static void lock_it(void* m) noexcept { static_cast<Mutex*>(m)->lock(); }
  static void unlock_it(void* m) noexcept { static_cast<Mutex*>(m)->unlock(); }
  // In the child: the holder's thread has another id there, and a shared
  // mutex held for writing takes an unlock from another thread id for a
  // reader's, so the child gets a new one instead. No thread is queued in
  // it then: the child's other threads wait for the window to close.
  static void renew_it(void* m) noexcept { new (m) Mutex(); }
  ListedLock listed_{static_cast<Mutex*>(this), &lock_it, &unlock_it, &renew_it};
};

using ObjectLock = BasicObjectLock<std::mutex>;
using SharedObjectLock = BasicObjectLock<std::shared_mutex>;

// On the forking thread between the handler's steps, where a host's fork
// handler (one registered before the library) calls exit(): runs the parent
// or child step now, which nothing would run later, so that the exit finds
// the process as after any fork: every lock let go, and in a child the
// generation counted and the locks made anew. The gate of forks stays shut
// to the other threads (see above). Elsewhere it does nothing.
void end_window_for_exit() noexcept;

// Runs in every child right after the fork, before the locks are released
// (the child has one thread then, besides any a host's child handler
// started, which wait for the locks). Registered when the library is loaded;
// at most four.
void on_child(void (*reset)() noexcept) noexcept;

// ---- Library threads and host callbacks ----

// Marks the calling thread as one the library started, for its life.
void mark_library_thread() noexcept;
// True on a thread the library started (loops, helpers, compute threads).
bool started_by_library() noexcept;

// The status a forked child ends with when a host callback forked it on a
// library thread and returned there.
inline constexpr int kForkedCallbackExitStatus = 70;

// Around a call of host code that may run on a library thread: when the
// process forked during the call and this is the child, on a library thread,
// the child ends when the call returns (kForkedCallbackExitStatus). Both
// ends are stopping points of the exit (util/exit_barrier.h): a library
// thread the exit handler has given up on never enters the call, nor goes
// on once it returns.
class HostCallback {
 public:
  explicit HostCallback(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept
      : generation_(generation()) {
#if defined(QMK_LOOP_CHECKS)
    lock_check::nothing_held("host code entered", file, line);
#else
    (void)file;
    (void)line;
#endif
    exit_barrier::stopping_point();
  }
  ~HostCallback() {
    if (generation() != generation_) end_if_forked_here();
    exit_barrier::stopping_point();
  }
  HostCallback(const HostCallback&) = delete;
  HostCallback& operator=(const HostCallback&) = delete;

 private:
  void end_if_forked_here() noexcept;
  uint64_t generation_;
};

}  // namespace quillmarsh::util::at_fork
