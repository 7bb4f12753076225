// The process's exit as the library's threads and a binding see it.
//
// The runtimes' exit handler (util/runtime/runtime.h) stops the library's
// threads and waits for them, bounded. It begins the exit here, which tells
// a thread about to wait for a lock of the host's whether the exiting thread
// holds that lock for good, marks each thread it gave up on (one still
// running at its bound, or waiting for that lock), and then closes the
// barrier. The process-wide objects such a thread would use go as the exit
// goes on (Arrow's memory manager, OpenSSL, a host's objects its later exit
// handlers free), so it must never go on with the library's work: at its
// next stopping point it stops for good, holding no lock (a host's lock it
// holds is let go first), until the process ends. A host thread never stops
// here, nor does a thread the handler did not give up on (the exiting
// thread, and those blocked joining it).
//
// Stopping points, all places where a thread holds no lock of the library:
//   - entering and leaving host code (at_fork::HostCallback: a log callback
//     or hook, a release callback of the host's);
//   - in a binding, right after a wait for its host's lock (the interpreter
//     lock), which it lets go first;
//   - the end of a library thread's work, before its thread-local
//     destructors (a loop, compute thread or helper whose loop stopped);
//   - a join of another library thread the exit gave up on.
// A thread inside host code that never returns stays there; one in library
// work goes on to its next stopping point and no further.
#pragma once

#include <atomic>

namespace quillmarsh::util::exit_barrier {

namespace detail {
extern constinit std::atomic<bool> g_closed;
[[gnu::cold]] void stop_if_given_up(void (*let_go)() noexcept) noexcept;
}  // namespace detail

// ---- The exit handler's steps ----

// A host's lock (a binding's interpreter lock) that the thread calling
// exit() may hold for good: a library thread waiting for it then never ends.
// `held` tells, on the calling thread, whether it holds that lock; null (the
// default) for a host without such a lock.
void set_host_lock_probe(bool (*held)() noexcept) noexcept;

// The exit has begun, on the calling thread: asks the probe there.
void begin() noexcept;
// True once begin() has run: no runtime is built, no library thread started.
bool begun() noexcept;

// The exit handler is done waiting: from now on the threads it gave up on
// (ThreadMarks::given_up, set before) stop at their next stopping point.
void close() noexcept;
inline bool closed() noexcept { return detail::g_closed.load(std::memory_order_acquire); }

// ---- Library threads ----

// What the exit handler sees of a library thread, and tells it; kept by the
// handler's list of threads, which outlives the thread.
struct ThreadMarks {
  std::atomic<int> lock_waits{0};  // see begin_lock_wait()
  std::atomic<bool> given_up{false};
};

// Called once at the start of a library thread with its marks.
void mark_library_thread(ThreadMarks* marks) noexcept;

// A library thread's call that may wait for the host's lock (a record
// passed to Python): begun and ended on the calling thread, around the
// call. Where the exiting thread holds that lock, the exit handler does not
// wait for a thread inside such a call (it could never get the lock), and a
// call begun after the exit began must not wait for it: begin_lock_wait()
// is false then (the end is called all the same). Nests. On any other
// thread it marks nothing.
bool begin_lock_wait() noexcept;
void end_lock_wait() noexcept;
// Whether the exit handler gave up on the thread, or it waits for a lock
// the exiting thread holds and will never end.
bool given_up(const ThreadMarks& marks) noexcept;

// Threads stopped for good so far (tests read it).
int stopped_threads() noexcept;

// A stopping point (see the top): returns at once (one atomic load) unless
// the barrier is closed; then, on a library thread the exit handler gave up
// on, calls `let_go` (to let go of a host's lock the thread holds) and
// stops the thread for good.
inline void stopping_point(void (*let_go)() noexcept = nullptr) noexcept {
  if (closed()) [[unlikely]]
    detail::stop_if_given_up(let_go);
}

}  // namespace quillmarsh::util::exit_barrier
