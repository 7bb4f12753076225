// The async runtime: a few event loops, each an io_context run by one named
// thread, a compute pool for work that would stall a loop, a thread-local
// marker saying which runtime (and which loop) the current thread serves, and
// the bridge that lets blocking callers wait for asynchronous work.
//
// A task is placed on a loop and stays there: everything it awaits completes
// on that loop's thread, so its I/O (the HTTP client drives libcurl on the
// loop of the awaiting coroutine) never changes threads. Crossing to another
// loop is an explicit post.
//
// ---- States ----
//
// A runtime is in one of five states. Runtime::state() alone decides which;
// every entry point asks it and does what its column says.
//
//   Running    its loops run on threads of this process: it was built here,
//              or revived (given new loops) by its first use in a forked
//              child.
//   Draining   a shutdown(drain) is under way: queued work still runs, for
//              at most the drain.
//   ShutDown   shutdown() has stopped the loops and the compute pool and
//              joined their threads.
//   Halted     the exit stop stopped it where it was (no drain); its threads
//              were waited for, bounded; nothing in it is destroyed.
//   Inherited  seen in a child forked from the process whose threads ran it,
//              before the child's first use: its loops, compute pool, locks
//              and waiting callers belong to threads the child does not
//              have, and are never touched (a lock may be held for ever, a
//              condition variable counts waiters that are gone). The first
//              use settles it: a runtime that was running is revived, any
//              other counts as shut down. An executor taken from it before
//              the fork names one of those loops: an object that keeps one
//              to place work later (a session's reader factory) asks the
//              runtime again instead, when it places the work, and never
//              uses it in the child (QMK_ASSERT_LIVE_LOOP checks that
//              where work is placed).
//
//                   Running          Draining         ShutDown / Halted  Inherited
//   placing work    on a live loop   on a live loop;  on a stopped loop: settled first
//   (executor(),                     runs while the   never runs, never
//   loop_context)                    drain lasts      destroyed unrun
//   compute pool    started on       runs             a stopped pool     settled first
//                   first use
//   block_on_in_    runs the op,     refused          refused            settled first
//   runtime, host   waits until it
//   thread          ends or the
//                   runtime stops
//   block_on_in_    a helper thread  refused          refused            (no such thread)
//   runtime, on     runs the loop
//   its own loop    until the op
//                   ends
//   spawn_          spawned          spawned (runs    dropped            settled first
//   background                       if the drain                        (an inherited
//                                    lasts)                              object's request
//                                                                        is dropped in
//                                                                        every state)
//   shutdown(),     drains, stops,   waits for the    nothing            marked ShutDown;
//   host thread     wakes waiting    running one                         nothing stopped,
//                   callers, then                                        joined or woken
//                   joins every
//                   thread
//   shutdown(), on  as from a host   returns at once  nothing            (no such thread)
//   its own thread  thread, but      (the running
//   (a loop, a      joins neither    one may be
//   compute thread, the caller nor   joining it)
//   a helper)       the threads
//                   blocked joining
//                   it; the callers
//                   it woke go on
//                   once these have
//                   ended
//   destruction     shutdown(0),     -                ShutDown: queued   the parent's part
//   (never on its   then as ShutDown                  handlers dropped,  left as it is,
//   own threads)                                      threads left       the rest freed
//                                                     running joined,
//                                                     freed; Halted:
//                                                     left as it is
//   exit stop       Halted: loops    Halted           ShutDown: nothing  left alone
//                   and pool                          (runs once)
//                   stopped, waiting
//                   callers woken,
//                   threads joined
//                   as they end
//                   (thread-local
//                   destructors
//                   included), for
//                   at most
//                   kExitStopLimit
//                   in all; one
//                   still running
//                   then is given
//                   up: it stops at
//                   its next
//                   stopping point
//
// A thread of the runtime that shuts it down (a host callback on a loop,
// on a compute thread, or on a helper running a loop whose thread is
// blocked in the bridge) cannot be joined by itself, nor by the loop's
// thread and the helpers blocked joining it: those are left to end once the
// caller returns (their loop is stopped), and the destructor joins them.
// Waiting callers are woken before anything is joined. The exit stop
// called on such a thread waits for every other thread, not for these. A
// runtime whose last share goes on one of its threads when no thread can
// be started to destroy it is stopped there the same way (no drain, nothing
// joined) and left as it is.
//
// A caller blocked in block_on_in_runtime therefore wakes as soon as its
// operation ends or its runtime stops, whoever stopped it: "the async
// runtime stopped before the operation ended". Woken by a stop, a host
// thread whose operation had not ended first waits until the runtime's
// loop and compute threads have left their work, at most kExitStopLimit: a
// loop or a compute thread may be running a last step of the operation, on
// objects the caller then goes on to close, the very step that stopped
// the runtime included. Every stop says when they have: shutdown() once
// it has joined them, except on a thread of the runtime, where the last of
// the threads it could not join says so as it ends (the shutdown waits for
// no caller), as for a runtime released and stopped on its own thread; the
// exit stop once it has waited for them.
//
// ---- Work callers join, and objects released, after a fork ----
//
// A wait in a process never depends on a thread or a lock of the process it
// was forked from. Work that callers join while it is in flight, and every
// object whose release or close sends a request, records the process it was
// started in (an Origin, below). In a child forked meanwhile it is the
// parent's: only the parent's threads can end it, so a caller in the child
// never joins it, and the child sends nothing for it, whatever the
// runtime's state.
//
//   in flight at the fork,        what a caller in the child does
//   or made before it
//   token refresh (a token        starts a refresh of its own, which the
//   store's refresh, a            child's other callers join; a stale token
//   federation exchange)          is handed out while the child's own
//                                 background refresh replaces it
//   telemetry flush or upload     leaves the host's client to the parent,
//   (with the client's queue      with its queue and its upload: a session
//   and timer)                    opened in the child gets a client of its
//                                 own, whose flushes and close never wait
//                                 for the parent's upload; in the child an
//                                 inherited session's records are dropped
//                                 and its close flushes nothing; a circuit
//                                 breaker's probe in flight gives way to a
//                                 probe of the child's
//   pending execute (api)         wait_for true at once; take refused
//                                 (InvalidStatementHandle, "execution waited
//                                 for in a process forked after it was
//                                 started: ..."); abandon and release cancel
//                                 nothing
//   result reads and downloads    reads refused (InvalidStatementHandle,
//                                 "result stream read in a process forked
//                                 ..."); release leaves the reader and its
//                                 downloads as they are
//   close of a session or an      counted closed here, nothing sent, the
//   executed or submitted         runtime not used
//   statement
//   release-time requests         dropped by spawn_background
//   a lock another thread held    finds it free, with what it guards whole:
//   at the fork (process-wide,    the fork handler (util/at_fork.h) takes
//   or of an inherited object)    every such lock around fork(); one a
//                                 thread was making lazily is made at load
//   a host callback that forked   never goes back to the parent's work: the
//   on a library thread and       child ends with status 70 as the callback
//   returns in the child          returns (util/at_fork.h)
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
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
#include "util/at_fork.h"
#include "util/cancel_deferred.h"
#include "util/exit_barrier.h"
#include "util/runtime/loop_check.h"

namespace quillmarsh::util::runtime {

namespace asio = boost::asio;

namespace detail {
struct ThreadEntry;
}  // namespace detail

// A thread of the library, started by start_library_thread(). It has ended
// once everything its end runs has run, thread-local destructors included:
// a join sees that, and nothing else counts as its end. Its owner joins it,
// or detaches it; the exit stop may join it first (bounded), and a join then
// returns at once. A detached one is joined by the process: by the exit
// stop, or when another library thread starts after it has ended. Destroyed
// joinable, it is detached (never std::terminate, as std::thread would).
// Once the exit stop has given up on it, it never ends for the library: it
// stops at its next stopping point (util/exit_barrier.h), and a join returns.
class LibraryThread {
 public:
  LibraryThread() noexcept;
  explicit LibraryThread(std::shared_ptr<detail::ThreadEntry> entry) noexcept;
  LibraryThread(LibraryThread&& other) noexcept;
  LibraryThread& operator=(LibraryThread&& other) noexcept;
  ~LibraryThread();

  bool joinable() const noexcept { return entry_ != nullptr; }
  // Waits for the thread's end (no cancellation point): true once it has
  // ended; false, the thread left running, once the exit stop has given up
  // on it. Never on the thread itself.
  bool join() noexcept;
  // Leaves the thread to the process, which joins it once it has ended.
  void detach() noexcept;
  // True when the calling thread is this one.
  bool is_calling_thread() const noexcept;
  pthread_t native_handle() const noexcept;

 private:
  std::shared_ptr<detail::ThreadEntry> entry_;
};

namespace detail {
// What a blocked caller sleeps on: its operation's end, or its runtime's
// stop. Guarded by `mu`; `cv` is signalled when either is set.
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // the operation ended, or was dropped unfinished
  bool stopped = false;   // the runtime stopped first

  bool is_finished() {
    std::lock_guard lock(mu);
    return finished;
  }
  // Finished, or its runtime stopped first: nothing more will come.
  bool has_ended() {
    std::lock_guard lock(mu);
    return finished || stopped;
  }
};

// One waiting thread, linked into its runtime's list while it waits (under
// the list's lock), so that a stop can wake it.
struct WaitNode {
  WaitState* state = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
};
}  // namespace detail

// Forks this process came out of: objects that record it at birth can tell
// in a child that they were inherited from the parent.
inline uint64_t fork_generation() noexcept { return at_fork::generation(); }

// The process an object was made in. An object inherited by a forked child
// belongs to the parent, which may still be using the server side of it: its
// release-time requests (closes, deletes, cancels) are the parent's to send,
// and spawn_background drops them in the child.
class Origin {
 public:
  Origin() noexcept : generation_(fork_generation()) {}
  bool inherited() const noexcept { return generation_ != fork_generation(); }

 private:
  uint64_t generation_;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  enum class State : uint8_t { Running, Draining, ShutDown, Halted, Inherited };

  // Starts `loops` event loops (0: hardware concurrency, at least 2), each
  // run by one thread named `thread_name` (cut to the 15 bytes Linux
  // allows). The compute pool starts on first use. When the last reference
  // is released on one of the runtime's own threads (a task held it), the
  // destruction moves to a thread of its own, since a thread cannot join
  // itself or outlive the io_context it is running; when no thread can be
  // started, the runtime is stopped there instead and never freed.
  static std::shared_ptr<Runtime> create(std::string thread_name, unsigned loops = 0);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The state the runtime is in for the calling process (see the table at
  // the top of this file). Never changes anything.
  State state() const noexcept;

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
  asio::io_context& loop_context(size_t loop) noexcept;
  size_t loop_count() const noexcept { return loop_count_; }

  // Threads of the compute pool (started on first use).
  size_t compute_threads() const noexcept { return loop_count_; }
  // The compute pool's queue; started here on first use. Functions posted to
  // it run on one of its threads, several at once. Once the runtime has
  // stopped, a queue that nothing runs.
  asio::io_context& compute_context();

  const std::string& thread_name() const noexcept { return name_; }

  // True when the calling thread serves this runtime: one of its loops (or a
  // helper standing in for a loop whose thread is blocked) or a compute
  // thread.
  bool is_current() const noexcept;

  // Lets queued work run for at most `drain` (work still pending then is
  // dropped): until no loop has anything left to do, work one loop hands to
  // another included, or the time is up. Then stops, wakes every caller
  // still waiting for an operation, and joins every thread. Idempotent: a
  // later call waits for a shutdown under way on another thread, except on
  // one of this runtime's threads, where it returns at once.
  // Called on one of this runtime's own threads (a loop, a compute thread,
  // a helper of the bridge) it joins neither that thread nor the threads
  // blocked joining it (the loop's thread and the helpers before it); they
  // end once the caller returns, and the destructor joins them. The
  // callers it woke return once those have ended.
  void shutdown(std::chrono::milliseconds drain = std::chrono::milliseconds(0));
  // Draining, shut down or halted: blocking calls are refused.
  bool is_shut_down() const noexcept;
  // False once the loops have stopped: work posted then would never run.
  // While a shutdown drains, work may still be added and runs.
  bool accepting() const noexcept;

  // For the blocking bridge: how a call made on the calling thread waits.
  enum class Bridge : uint8_t { Refused, Wait, KeepLoopMoving };
  Bridge bridge_for_caller() noexcept;
  // Waits until `state` is finished or the runtime stops (`state.stopped`
  // set), or until `deadline`. Refused at once (stopped set) when the
  // runtime no longer runs. True when finished.
  bool wait(detail::WaitState& state, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Called on a loop of this runtime: starts a helper thread that runs the
  // loop until `state` is finished or the loop stops. The caller then posts
  // the operation to the loop and joins the helper: the operation's last
  // steps run there, so the caller goes on only once the helper has left the
  // loop. Throws std::system_error when no thread can be started.
  LibraryThread start_loop_helper(detail::WaitState& state);

 private:
  friend bool stop_runtimes_at_exit() noexcept;

  // An io_context whose pending handlers can be destroyed ahead of the
  // context itself: a handler left on one loop may hold work or a coroutine
  // of another, so every loop drops its handlers before any is destroyed.
  // The loop-check builds know every such context with the process that
  // made it, so that work placed on one of another process is caught
  // (QMK_ASSERT_LIVE_LOOP below).
  struct Context : asio::io_context {
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    void drop_handlers() { execution_context::shutdown(); }
  };
  struct Loop {
    // Asio's default concurrency hint, not 1: a helper thread may run the
    // loop while its own thread is blocked in the bridge, and with hint 1
    // what a handler posts waits in a queue private to its thread until the
    // handler returns.
    Context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    LibraryThread thread;
    // While a shutdown drains (under idle_mu): out of work, and the number
    // of the last look for new work that found none.
    bool idle = false;
    uint64_t looks = 0;
    uint64_t last_empty_look = 0;
  };
  struct ComputePool {
    Context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<LibraryThread> threads;
  };
  // Everything the threads of one process use: the loops, the compute pool,
  // the locks and the waiting callers. A forked child gets an incarnation of
  // its own and leaves the parent's as it is.
  struct Incarnation {
    uint64_t generation = 0;
    std::vector<std::unique_ptr<Loop>> loops;
    std::mutex compute_mu;  // starts the compute pool once
    std::unique_ptr<ComputePool> compute;
    std::atomic<ComputePool*> compute_ready{nullptr};
    // A shutdown() under way (under shutdown_mu); later callers off the
    // runtime's threads wait on shutdown_cv for it to end.
    std::mutex shutdown_mu;
    std::condition_variable shutdown_cv;
    bool shutdown_running = false;
    std::mutex join_mu;
    // Set (under idle_mu) once the loops are stopped or about to be.
    std::atomic<bool> stopping{false};
    std::mutex idle_mu;
    std::condition_variable idle_cv;
    size_t idle_loops = 0;
    uint64_t woken = 0;  // times an idle loop found work
    // Callers blocked in the bridge; closed (and every one woken) when the
    // loops stop.
    std::mutex waiters_mu;
    detail::WaitNode waiters;  // the list's head
    bool waiters_closed = false;
    // Set once the threads have left their work after a stop: by the last
    // loop or compute thread to end, once a stop asked for it
    // (settle_on_leave), or by the exit stop once it has waited for them.
    // A host thread woken with its operation unfinished waits for it, at
    // most kExitStopLimit, before it returns: the operation may still be
    // running a step on a loop or a compute thread, on the objects the
    // caller goes on to close, also when that step stopped the runtime.
    std::mutex settled_mu;
    std::condition_variable settled_cv;
    bool threads_settled = false;
    // Loop and compute threads not yet out of their work: counted before
    // each is started, left as its work ends. A bridge's helper is not
    // counted: the thread whose loop it runs is blocked joining it.
    size_t threads_at_work = 0;
    bool settle_on_leave = false;
  };

  explicit Runtime(std::string name, size_t loops);
  // The incarnation of the calling process, settling an inherited runtime
  // first.
  Incarnation& here() noexcept;
  // Brings an inherited runtime into this process: new loops for one that
  // was running, stopped ones otherwise; the parent's part is left behind.
  void settle() noexcept;
  // settle() under its lock; false when new loops could not be started.
  bool settle_locked() noexcept;
  // An incarnation whose loops and compute pool are stopped and have no
  // thread: work placed there never runs.
  std::unique_ptr<Incarnation> stopped_incarnation(uint64_t generation);
  // Gives every loop of `inc` a thread to run it.
  void start_loops(Incarnation& inc);
  void run_loop(Incarnation& inc, Loop& loop);
  // The next loop in turn.
  asio::any_io_executor next_loop(Incarnation& inc) noexcept;
  // A loop out of work while a shutdown drains: looks for work other loops
  // hand it until some comes (true) or the runtime stops (false).
  bool idle_until_work(Incarnation& inc, Loop& loop);
  // Waits until every loop is out of work with nothing handed over, or
  // until `deadline`.
  void wait_for_quiet(Incarnation& inc, std::chrono::steady_clock::time_point deadline);
  void run_compute_pool(ComputePool& pool);
  // Stops the loops and the compute pool where they are.
  static void stop_threads(Incarnation& inc) noexcept;
  // Wakes every waiting caller and refuses new ones.
  static void close_waiters(Incarnation& inc) noexcept;
  // The exit stop: halts the runtime when it runs in this process (an
  // inherited one is left alone), without draining, joining or taking the
  // shutdown lock (a shutdown may be draining on another thread).
  void halt() noexcept;
  // Tells callers woken by a stop that the threads have left their work.
  static void settle_threads(Incarnation& inc) noexcept;
  // After a stop, once it has joined what it can (every thread, except on
  // a thread of the runtime: shutdown() there, or the stop of a runtime
  // released there with no thread to destroy it): settle_threads() as the
  // last loop or compute thread leaves its work, at once when none is left.
  static void settle_when_threads_leave(Incarnation& inc) noexcept;
  // Starts a loop or compute thread of `inc` running `work`, counted in
  // threads_at_work until `work` returns.
  LibraryThread start_counted_thread(Incarnation& inc, std::function<void()> work);
  static void thread_left(Incarnation& inc) noexcept;
  // A host thread's wait, once woken by a stop with its operation unfinished.
  static void wait_until_settled(Incarnation& inc) noexcept;
  // The exit stop's: settle_threads() when the runtime runs in this
  // process.
  void threads_left_at_exit() noexcept;
  // Null when the runtime's part is inherited (or not made yet).
  Incarnation* incarnation_of_this_process() const noexcept;
  // Joins the loop and compute threads of this process, except the calling
  // thread and the loop's thread blocked joining it (when the caller is a
  // helper running that loop), which stay joinable.
  void join_threads() noexcept;

  std::string name_;
  const uint64_t serial_;  // tells runtimes apart that share an address over time
  const size_t loop_count_;
  std::atomic<size_t> next_{0};
  // The calling process's incarnation once `generation_` equals the fork
  // generation; settle_mu_ serialises a child's first callers.
  std::unique_ptr<Incarnation> owned_;
  std::atomic<Incarnation*> inc_{nullptr};
  std::atomic<uint64_t> generation_{0};
  // Taken by the fork handler: a child's first caller may settle while a
  // thread of the parent was settling or shutting down at the fork.
  at_fork::ObjectLock settle_mu_;
  // Set by shutdown() (when it starts draining) and by the exit stop; a
  // forked child inherits them with the rest.
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> halted_{false};
};

// The runtime the calling thread serves, or null outside any runtime.
Runtime* current_runtime() noexcept;
inline bool inside_runtime() noexcept { return current_runtime() != nullptr; }
// The loop the calling thread runs (a runtime's loop or a helper standing in
// for it), or null: outside any runtime and on compute threads.
asio::io_context* current_loop() noexcept;

namespace loop_check {
// False when `ex` places work on a loop or the compute pool of a runtime as
// it was in another process: one this process inherited from the parent it
// was forked from, whose threads it does not have. Nothing runs work placed
// there, and the context's own lock may be held for ever by one of those
// threads. Known in the loop-check builds only (true elsewhere, and for
// contexts of no runtime: a test's own io_context).
bool placed_in_this_process(const asio::any_io_executor& ex) noexcept;
}  // namespace loop_check

// Where work is placed, or an executor is kept to place work later: `ex`
// must be a loop of this process (see above). Checked where the loop
// checks are (util/runtime/loop_check.h).
#define QMK_ASSERT_LIVE_LOOP(ex) \
  QMK_LOOP_CHECK_(::quillmarsh::util::runtime::loop_check::placed_in_this_process(ex), "QMK_ASSERT_LIVE_LOOP(" #ex ")")

// Placement for work meant to spread over the loops (bulk downloads, each
// on the multi handle of its own loop): the next loop in turn of the runtime
// the calling thread serves; `here` outside a runtime.
asio::any_io_executor spread_executor(asio::any_io_executor here) noexcept;

// True on a runtime's threads (loops, helpers and compute threads): the
// front ends refuse blocking calls there, since a host callback may run
// there and the work it would wait for may need this very thread.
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
Error runtime_shut_down();
Error runtime_stopped();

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

// The outcome of one operation run on a runtime for threads that wait for
// it: set once by the operation, or missing when the operation was dropped
// unfinished or its runtime stopped first.
template <typename T>
class Outcome : public detail::WaitState {
 public:
  // The operation's end; the first one counts. Wakes the waiters.
  void set(Result<T> r) {
    {
      std::lock_guard lock(mu);
      if (finished) return;
      value_.emplace(std::move(r));
      finished = true;
    }
    cv.notify_all();
  }
  // The operation was destroyed without an end (its runtime's queues were
  // dropped): waiters wake with the stopped error.
  void drop() noexcept {
    {
      std::lock_guard lock(mu);
      if (finished) return;
      finished = true;
    }
    cv.notify_all();
  }
  // The value, once; the stopped error when there is none (the runtime
  // stopped first, the operation was dropped, or it was taken already).
  Result<T> take() {
    std::lock_guard lock(mu);
    if (!value_) return detail::runtime_stopped();
    Result<T> r = std::move(*value_);
    value_.reset();
    return r;
  }

 private:
  std::optional<Result<T>> value_;
};

namespace detail {
// co_spawn's completion handler for an Outcome: an escaped exception becomes
// an Internal error; destroyed uncalled (its queue dropped) it drops the
// outcome, so no waiter sleeps on.
template <typename T>
class OutcomeSetter {
 public:
  explicit OutcomeSetter(std::shared_ptr<Outcome<T>> outcome) : outcome_(std::move(outcome)) {}
  OutcomeSetter(OutcomeSetter&&) noexcept = default;
  OutcomeSetter& operator=(OutcomeSetter&&) = delete;
  ~OutcomeSetter() {
    if (outcome_) outcome_->drop();
  }
  void operator()(std::exception_ptr e, Result<T> r) {
    std::shared_ptr<Outcome<T>> outcome = std::move(outcome_);
    outcome->set(e ? Result<T>(escaped_exception(e)) : std::move(r));
  }

 private:
  std::shared_ptr<Outcome<T>> outcome_;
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

// Runs `op` to completion on `rt` and returns its outcome, the caller
// sleeping meanwhile. From a thread outside the runtime (a host's thread):
// one hand-off to a loop (the calling thread's home loop) and one back. On
// a loop of `rt` itself: the operation is placed on that loop and a
// temporary helper thread runs the loop while this thread waits, so no task
// queued there is held up and nothing deadlocks; nested use works. On a
// compute thread of `rt` it blocks that thread only. The wait ends when the
// operation ends or the runtime stops ("the async runtime stopped before the
// operation ended"); a runtime that no longer runs refuses at once ("the
// async runtime has been shut down"). `op` must own what it uses: a caller
// that a stop wakes leaves it behind. The wait is no cancellation point: a
// pthread_cancel of the caller acts after the call returned.
template <typename T>
Result<T> block_on_in_runtime(Runtime& rt, asio::awaitable<Result<T>> op) {
  if (!rt.is_current()) QMK_ASSERT_OFF_RUNTIME();
  auto outcome = std::make_shared<Outcome<T>>();
  switch (rt.bridge_for_caller()) {
    case Runtime::Bridge::Refused: return detail::runtime_shut_down();
    case Runtime::Bridge::KeepLoopMoving: {
      asio::io_context* loop = current_loop();
      LibraryThread helper;
      try {
        helper = rt.start_loop_helper(*outcome);
      } catch (...) {
        return Error::internal().with_message(
            "no thread could be started to run the loop of a blocking call made on it");
      }
      // Posted, so that the helper now running the loop starts it: started
      // here, its first steps' work could wait in this thread's queue.
      asio::post(*loop, [loop, op = std::move(op), outcome]() mutable {
        asio::co_spawn(loop->get_executor(), std::move(op), detail::OutcomeSetter<T>(outcome));
      });
      {
        const CancelDeferred deferred;  // the helper uses this frame's outcome
        // Not joined only once the exit stop has given up on the helper, and
        // on this thread too, which goes no further.
        if (!helper.join()) exit_barrier::stopping_point();
      }
      return outcome->take();
    }
    case Runtime::Bridge::Wait: break;
  }
  asio::co_spawn(rt.home_executor(), std::move(op), detail::OutcomeSetter<T>(outcome));
  if (!rt.wait(*outcome)) return detail::runtime_stopped();
  return outcome->take();
}

// Keeps `p` reachable without destroying it: for what a forked child
// inherited and must not tear down, since its destruction would reach the
// parent's loops (a leak checker still sees it held).
void keep_reachable(void* p) noexcept;

// Spawns a detached background task on `ex`; an exception escaping it is
// logged (with `what`) instead of vanishing.
void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, std::string what);

// Clean-up started from destructors: spawns `task` detached on `rt` (on the
// caller's loop when it runs one of `rt`'s) unless it is a request of an
// object inherited from the parent process (`of`), or the runtime has
// stopped; then the task is dropped unstarted. This is where every
// release-time request of the library leaves. Never blocks, never throws;
// false when the task was dropped.
bool spawn_background(const std::shared_ptr<Runtime>& rt, const Origin& of, asio::awaitable<void> task,
                      std::string what) noexcept;

// ---- Process exit ----
//
// At exit every runtime of this process stops where it is: its loops, its
// compute pool and every other thread the library started end, and the exit
// handler waits for them (at most kExitStopLimit in all) before the
// process-wide objects they use (Arrow's memory pools and memory manager,
// libcurl, OpenSSL, logging sinks, the host's own) are destroyed. The
// handler walks the list of library threads as it stands when the exit
// begins (no thread is started after), joining each as it ends, thread-local
// destructors included, and gives up on one still running at the limit, or
// one inside a call that waits for a lock of the host's which the exiting
// thread holds (exit_barrier::begin_lock_wait): that one never goes on with
// the library's work, it stops at its next stopping point
// (util/exit_barrier.h). No wait of the handler is unbounded. Callers
// blocked in the bridge wake with the stopped error. Work that has not run
// by then (background closes and deletes, downloads) is dropped, never
// destroyed: the runtimes' contexts stay as they are until the process is
// gone. An exit called on a thread of the library waits for the others
// only: not for itself, nor, on a helper of the bridge, for the loop's
// thread and the helpers blocked joining it (they end only after it). In a
// forked child, inherited runtimes that the child never used are left
// alone: no thread of theirs exists there. An exit in a host's fork handler
// first runs the fork handler's step that the exit keeps from running.

inline constexpr std::chrono::milliseconds kExitStopLimit{2000};

// Registers the exit handler, once per process; Runtime::create calls it.
// Exit handlers run in reverse order of registration, and a function-local
// static registers its destruction when it is first made, so the handler
// must be registered after the process-wide objects the runtimes' threads
// use have been made: whoever makes them (the front ends, when the library
// is loaded) calls install_exit_stop_again() afterwards when a runtime
// exists already, which adds one more registration of the same handler.
void install_exit_stop() noexcept;
void install_exit_stop_again() noexcept;
// The exit handler itself: stops every runtime and waits, bounded. Runs
// once; tests call it to play an exit. False when it gave up on a thread.
bool stop_runtimes_at_exit() noexcept;
// True once the exit handler has begun: no runtime is built, no library
// thread is started and no runtime is destroyed from then on.
bool process_exiting() noexcept;

// Starts a thread of the library: the exit handler waits for it to end, and
// it counts as a library thread. Throws std::system_error when no thread
// can be made, or when the process is exiting.
LibraryThread start_library_thread(std::function<void()> body);

}  // namespace quillmarsh::util::runtime
