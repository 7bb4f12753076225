// The runtime's state table, cell by cell: every state a runtime can be in
// (running, draining, shut down, halted at exit, inherited by a forked
// child) against every entry point that can meet it. Halted and inherited
// runtimes exist only in a process that exits or was forked, so those cells
// run in a forked child, with an alarm that turns a hang into a failure.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/peers.h"
#include "util/async_event.h"
#include "util/at_fork.h"
#include "util/exit_barrier.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::util::runtime {
namespace {

using State = Runtime::State;
using namespace std::chrono_literals;

constexpr auto kLong = 60s;  // what "never" means for a wait that must end

asio::awaitable<Result<int>> immediate(int v) { co_return v; }

// An operation that ends only when `release` is set; `started` is set once
// it runs.
asio::awaitable<Result<int>> held(std::shared_ptr<AsyncEvent> release, std::shared_ptr<std::promise<void>> started) {
  started->set_value();
  co_await release->async_wait(asio::use_awaitable);
  co_return 1;
}

// A thread blocked in the bridge on an operation that never ends by
// itself: a host thread, or a compute thread of the runtime (whose call
// blocks that thread only).
struct BlockedCaller {
  enum class On { HostThread, ComputeThread };
  std::shared_ptr<AsyncEvent> release = std::make_shared<AsyncEvent>();
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::future<Result<int>> outcome;

  explicit BlockedCaller(const std::shared_ptr<Runtime>& rt, On on = On::HostThread) {
    auto entered = started->get_future();
    if (on == On::HostThread) {
      outcome = std::async(std::launch::async, [rt, release = release, started = started] {
        return block_on_in_runtime(*rt, held(release, started));
      });
    } else {
      auto ended = std::make_shared<std::promise<Result<int>>>();
      outcome = ended->get_future();
      asio::post(rt->compute_context(), [rt = rt.get(), release = release, started = started, ended] {
        ended->set_value(block_on_in_runtime(*rt, held(release, started)));
      });
    }
    entered.wait();
  }
  // A parked waiter and the frame waiting keep each other: woken, the frame
  // ends, or goes with its stopped runtime's queue.
  ~BlockedCaller() { release->set(); }
  // The message it returned with, or "still blocked".
  std::string ended_with() {
    if (outcome.wait_for(kLong) != std::future_status::ready) return "still blocked";
    const Result<int> r = outcome.get();
    return r.has_value() ? "a value" : r.error().message;
  }
};

// A runtime brought into a state, with what keeps it there: a draining
// shutdown waits for a task that only `release` ends.
struct InState {
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<AsyncEvent> release;
  std::thread shutting_down;

  InState() = default;
  InState(InState&&) = default;
  InState& operator=(InState&&) = default;
  ~InState() { end_drain(); }
  void end_drain() {
    if (release) {
      asio::post(rt->loop_context(0), [e = release] { e->set(); });
      release.reset();
    }
    if (shutting_down.joinable()) shutting_down.join();
  }
};

// Running, Draining and ShutDown in this process; Halted plays the exit
// (call it only in a child).
InState bring_to(State state) {
  InState s;
  s.rt = Runtime::create("qmk-state", 2);
  EXPECT_EQ(*block_on_in_runtime(*s.rt, immediate(1)), 1);
  switch (state) {
    case State::Running: break;
    case State::Draining: {
      s.release = std::make_shared<AsyncEvent>();
      spawn_detached(
          s.rt->loop_executor(0),
          [](std::shared_ptr<AsyncEvent> e) -> asio::awaitable<void> {
            co_await e->async_wait(asio::use_awaitable);
          }(s.release),
          "holds the drain");
      s.shutting_down = std::thread([rt = s.rt] { rt->shutdown(std::chrono::milliseconds(kLong)); });
      EXPECT_TRUE(testing::wait_until([&] { return s.rt->state() == State::Draining; }));
      break;
    }
    case State::ShutDown: s.rt->shutdown(); break;
    case State::Halted: stop_runtimes_at_exit(); break;
    case State::Inherited: ADD_FAILURE() << "an inherited runtime is made by forking"; break;
  }
  EXPECT_EQ(s.rt->state(), state);
  return s;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kCanFork = false;  // ThreadSanitizer cannot follow a threaded process into a fork
#else
constexpr bool kCanFork = true;
#endif

// Runs `check` in a forked child; true when it returned true there.
bool in_child(const std::function<bool()>& check) { return testing::exited_cleanly(testing::run_forked(check, 120)); }

// Prints why a check in a child failed (its stderr is the test's).
bool expect(bool ok, const char* what) {
  if (!ok) fprintf(stderr, "child check failed: %s\n", what);
  return ok;
}

// ---- The entry points, each as the table says for a state ----

// Work placed on a loop runs (true) or never does (false, looked at once
// the runtime's threads are known to be gone).
bool placed_work_runs(Runtime& rt) {
  auto ran = std::make_shared<std::promise<void>>();
  asio::post(rt.executor(), [ran] { ran->set_value(); });
  return ran->get_future().wait_for(rt.accepting() ? kLong : 200ms) == std::future_status::ready;
}

bool compute_job_runs(Runtime& rt) {
  auto ran = std::make_shared<std::promise<void>>();
  asio::post(rt.compute_context(), [ran] { ran->set_value(); });
  return ran->get_future().wait_for(rt.accepting() ? kLong : 200ms) == std::future_status::ready;
}

std::string host_call(Runtime& rt) {
  const Result<int> r = block_on_in_runtime(rt, immediate(5));
  return r.has_value() ? "value " + std::to_string(*r) : r.error().message;
}

std::string call_from_own_loop(Runtime& rt) {
  std::promise<std::string> out;
  asio::post(rt.loop_executor(1), [&] { out.set_value(host_call(rt)); });
  auto f = out.get_future();
  return f.wait_for(kLong) == std::future_status::ready ? f.get() : "no answer";
}

bool background_runs(const std::shared_ptr<Runtime>& rt, const Origin& of) {
  auto ran = std::make_shared<std::promise<void>>();
  const bool spawned = spawn_background(
      rt, of,
      [](std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
        p->set_value();
        co_return;
      }(ran),
      "state table");
  return spawned && ran->get_future().wait_for(kLong) == std::future_status::ready;
}

const std::string kShutDown = "the async runtime has been shut down";
const std::string kStopped = "the async runtime stopped before the operation ended";

// ---- Running ----

TEST(RuntimeStateTable, Running) {
  InState s = bring_to(State::Running);
  EXPECT_TRUE(placed_work_runs(*s.rt));
  EXPECT_TRUE(compute_job_runs(*s.rt));
  EXPECT_EQ(host_call(*s.rt), "value 5");
  EXPECT_EQ(call_from_own_loop(*s.rt), "value 5");
  EXPECT_TRUE(background_runs(s.rt, Origin()));
  EXPECT_FALSE(s.rt->is_shut_down());
}

// shutdown() of a running runtime wakes a caller still waiting for an
// operation that would never end by itself.
TEST(RuntimeStateTable, RunningShutdownWakesBlockedCallers) {
  InState s = bring_to(State::Running);
  BlockedCaller first(s.rt);
  BlockedCaller second(s.rt);
  s.rt->shutdown(10ms);
  EXPECT_EQ(first.ended_with(), kStopped);
  EXPECT_EQ(second.ended_with(), kStopped);
  EXPECT_EQ(s.rt->state(), State::ShutDown);
}

// An operation that ends during the drain gives its caller its value, not
// the stop.
TEST(RuntimeStateTable, RunningShutdownLetsADrainedOperationFinish) {
  InState s = bring_to(State::Running);
  BlockedCaller caller(s.rt);
  std::thread stopper([&] { s.rt->shutdown(std::chrono::milliseconds(kLong)); });
  ASSERT_TRUE(testing::wait_until([&] { return s.rt->state() == State::Draining; }));
  asio::post(s.rt->loop_context(0), [e = caller.release] { e->set(); });
  EXPECT_EQ(caller.ended_with(), "a value");
  stopper.join();
}

// A caller woken by a stop while a thread of the runtime is still inside a
// step of its operation returns only once that step has ended: it goes on
// to close the objects the step uses. The step goes on past the stop for a
// while, whoever stopped the runtime: another host thread (shutdown(), or
// the exit stop, played in a child), or the step itself, from its loop's
// thread, from the bridge's helper of a call it makes, or from a compute
// job it awaits; or the step lets go of the runtime's last share when no
// thread can be started to destroy it, which stops the runtime there. The
// caller is let go by the threads' leaving, not by the bound on its wait.
enum class StopBy { HostThread, ExitStop, StepOnItsLoop, StepOnAHelper, StepOnACompute, LastShareWithNoThread };

struct StepProbe {
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  std::chrono::steady_clock::time_point left_at;  // written before `left`
};

// Long enough for an early return of the woken caller to be seen.
void go_on_past_the_stop(StepProbe& probe) {
  std::this_thread::sleep_for(100ms);
  probe.left_at = std::chrono::steady_clock::now();
  probe.left = true;
}

// For the life of the guard, no thread can be started: its stack cannot be
// mapped.
struct NoThreadStarts {
  pthread_attr_t saved;
  NoThreadStarts() {
    pthread_getattr_default_np(&saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, SIZE_MAX / 4);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoThreadStarts() {
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
  }
};

asio::awaitable<Result<int>> shut_down_here(Runtime& rt) {
  rt.shutdown(0ms);
  co_return 1;
}

// `last_share` is the runtime's last share for LastShareWithNoThread, else
// null.
asio::awaitable<Result<int>> step_past_the_stop(Runtime& rt, std::shared_ptr<StepProbe> probe, StopBy by,
                                                std::shared_ptr<Runtime> last_share) {
  probe->entered = true;
  switch (by) {
    case StopBy::HostThread:
    case StopBy::ExitStop: (void)testing::wait_until([&] { return rt.state() != State::Running; }, kLong); break;
    case StopBy::StepOnItsLoop: rt.shutdown(0ms); break;
    case StopBy::StepOnAHelper:
      // The helper stops the runtime while this loop's thread is blocked
      // joining it; the step goes on here once the call has returned.
      (void)block_on_in_runtime(rt, shut_down_here(rt));
      break;
    case StopBy::StepOnACompute: {
      // The loop never resumes the step once stopped: the compute job is
      // what goes on. Named: GCC 12 destroys temporaries of a co_await
      // expression twice, and this frame is destroyed where it waits.
      auto job = run_compute([&rt, probe] {
        rt.shutdown(0ms);
        go_on_past_the_stop(*probe);
        return 0;
      });
      co_await std::move(job);
      co_return 1;
    }
    case StopBy::LastShareWithNoThread: {
      const NoThreadStarts none;
      last_share.reset();
      break;
    }
  }
  go_on_past_the_stop(*probe);
  co_return 1;
}

// Empty when the caller returned once the step had ended, and promptly;
// else what went wrong.
std::string caller_returns_after_the_step(StopBy by) {
  auto rt = Runtime::create("qmk-state", 2);
  Runtime& runtime = *rt;
  auto probe = std::make_shared<StepProbe>();
  std::shared_ptr<Runtime> last_share;
  if (by == StopBy::LastShareWithNoThread) last_share = std::move(rt);
  struct Return {
    bool step_left;
    std::chrono::steady_clock::time_point at;
  };
  std::future<Return> returned =
      std::async(std::launch::async, [&runtime, probe, by, last_share = std::move(last_share)]() mutable {
        (void)block_on_in_runtime(runtime, step_past_the_stop(runtime, probe, by, std::move(last_share)));
        return Return{probe->left.load(), std::chrono::steady_clock::now()};
      });
  if (!testing::wait_until([&] { return probe->entered.load(); }, kLong)) return "the step never ran";
  if (by == StopBy::HostThread) runtime.shutdown(0ms);
  if (by == StopBy::ExitStop) stop_runtimes_at_exit();
  if (returned.wait_for(kLong) != std::future_status::ready) return "still blocked";
  const Return r = returned.get();
  if (!r.step_left) return "returned while its step was still running";
  if (r.at - probe->left_at >= kExitStopLimit / 2) return "returned only once its wait's bound had passed";
  return "";
}

TEST(RuntimeStateTable, StopWakesACallerOnlyOnceItsStepHasEnded) {
  struct Case {
    const char* stop;
    StopBy by;
    bool in_child;  // a stop that can be played only in a forked child
  };
  const std::vector<Case> cases = {
      {"shutdown() on another host thread", StopBy::HostThread, false},
      {"the exit stop", StopBy::ExitStop, true},
      {"shutdown() in the step, on its loop's thread", StopBy::StepOnItsLoop, false},
      {"shutdown() in the step, on the helper of a call it makes", StopBy::StepOnAHelper, false},
      {"shutdown() in the step, on a compute thread", StopBy::StepOnACompute, false},
      {"the last share let go in the step, no thread to destroy it", StopBy::LastShareWithNoThread, true},
  };
  for (const Case& c : cases) {
    if (!c.in_child) {
      EXPECT_EQ(caller_returns_after_the_step(c.by), "") << c.stop;
    } else if (kCanFork) {
      EXPECT_TRUE(in_child([&] {
        const std::string fault = caller_returns_after_the_step(c.by);
        return expect(fault.empty(), fault.c_str());
      })) << c.stop;
    }
  }
  if (!kCanFork)
    GTEST_SKIP() << "the rows played in a forked child: fork with threads is not supported under ThreadSanitizer";
}

// Destroyed with work still queued on its stopped loops: the work is
// dropped, and an operation dropped unfinished ends its outcome with the
// stop (no waiter sleeps on).
TEST(RuntimeStateTable, ShutDownDestruction) {
  InState s = bring_to(State::ShutDown);
  std::weak_ptr<Runtime> watch = s.rt;
  auto outcome = std::make_shared<Outcome<int>>();
  asio::co_spawn(s.rt->executor(), immediate(3), detail::OutcomeSetter<int>(outcome));
  EXPECT_FALSE(outcome->is_finished());
  std::thread([rt = std::move(s.rt)]() mutable { rt.reset(); }).join();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(outcome->is_finished());
  const Result<int> r = outcome->take();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kStopped);
}

// ---- Draining ----

TEST(RuntimeStateTable, Draining) {
  InState s = bring_to(State::Draining);
  EXPECT_TRUE(placed_work_runs(*s.rt)) << "work placed while draining runs";
  EXPECT_TRUE(compute_job_runs(*s.rt));
  EXPECT_EQ(host_call(*s.rt), kShutDown);
  EXPECT_EQ(call_from_own_loop(*s.rt), kShutDown);
  EXPECT_TRUE(background_runs(s.rt, Origin())) << "background work queued while draining runs";
  EXPECT_TRUE(s.rt->is_shut_down());
}

// A second shutdown waits for the draining one; the state is ShutDown when
// it returns.
TEST(RuntimeStateTable, DrainingShutdownWaitsForTheFirst) {
  InState s = bring_to(State::Draining);
  auto second = std::async(std::launch::async, [rt = s.rt] { rt->shutdown(); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "returned while the first still drains";
  s.end_drain();
  second.get();
  EXPECT_EQ(s.rt->state(), State::ShutDown);
}

// ---- ShutDown ----

TEST(RuntimeStateTable, ShutDown) {
  InState s = bring_to(State::ShutDown);
  EXPECT_FALSE(placed_work_runs(*s.rt));
  EXPECT_TRUE(s.rt->loop_context(0).stopped());
  EXPECT_FALSE(compute_job_runs(*s.rt));
  EXPECT_TRUE(s.rt->compute_context().stopped()) << "a stopped runtime started a compute pool";
  EXPECT_EQ(host_call(*s.rt), kShutDown);
  EXPECT_FALSE(background_runs(s.rt, Origin()));
  s.rt->shutdown(1s);  // nothing
  EXPECT_EQ(s.rt->state(), State::ShutDown);
  s.rt.reset();  // its queued work is dropped with it
}

// ---- shutdown() and the exit stop on a thread of the runtime ----

void nest(Runtime& rt, int depth, const std::function<void()>& body);

asio::awaitable<Result<int>> nested_op(Runtime& rt, int depth, std::function<void()> body) {
  nest(rt, depth, body);
  co_return 0;
}

// `body` on the calling loop's thread when `depth` is 0, else on the helper
// of the depth-th bridge call nested there: the loop's thread and the
// helpers before it are blocked joining it.
void nest(Runtime& rt, int depth, const std::function<void()>& body) {
  if (depth == 0) {
    body();
    return;
  }
  (void)block_on_in_runtime(rt, nested_op(rt, depth - 1, body));
}

// Runs `body` `depth` bridge calls deep on the loop `loop` of `rt`; the
// future is ready once the outermost call has returned.
std::future<void> on_own_thread(Runtime& rt, size_t loop, int depth, std::function<void()> body) {
  auto returned = std::make_shared<std::promise<void>>();
  auto ready = returned->get_future();
  asio::post(rt.loop_executor(loop), [&rt, depth, body = std::move(body), returned] {
    nest(rt, depth, body);
    returned->set_value();
  });
  return ready;
}

// shutdown() on a thread of the runtime: the loop's own thread, the bridge's
// helper while the loop's thread is blocked in a call, the helper of a call
// nested on that helper, and a helper and another loop's thread at once.
// Each stops the runtime without joining itself or the threads joining it,
// wakes the callers blocked on a host thread and on a compute thread (whose
// call ends only once woken, so the join waits for the wake), returns at
// once when called again there, and the runtime is then destroyed off its
// threads, joining what was left to end. A hang fails the child at its
// alarm.
TEST(RuntimeStateTable, ShutdownOnItsOwnThreads) {
  if (!kCanFork) GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
  struct Case {
    const char* on;
    int depth;
    bool other_loop_too;
  };
  const std::vector<Case> cases = {
      {"a loop's thread", 0, false},
      {"the helper of a call blocked on the loop", 1, false},
      {"the helper of a call nested on a helper", 2, false},
      {"a helper and another loop's thread at once", 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(in_child([&] {
      auto rt = Runtime::create("qmk-state", 2);
      auto host = std::make_unique<BlockedCaller>(rt);
      auto compute = std::make_unique<BlockedCaller>(rt, BlockedCaller::On::ComputeThread);
      std::latch both(c.other_loop_too ? 2 : 1);
      std::future<void> other;
      if (c.other_loop_too) {
        other = on_own_thread(*rt, 0, 0, [&] {
          both.arrive_and_wait();
          rt->shutdown();
        });
      }
      std::atomic<bool> where_expected{false};
      std::atomic<bool> shut_down_there{false};
      std::future<void> returned = on_own_thread(*rt, 1, c.depth, [&] {
        where_expected = current_loop() == &rt->loop_context(1) && at_fork::started_by_library();
        both.arrive_and_wait();
        rt->shutdown();
        rt->shutdown();  // again: at once
        // ShutDown, or Draining while another loop's shutdown, first, stops.
        shut_down_there = rt->is_shut_down();
      });
      bool ok = expect(returned.wait_for(kLong) == std::future_status::ready, "the calls on the loop return");
      if (other.valid()) ok &= expect(other.wait_for(kLong) == std::future_status::ready, "the other loop returns");
      if (!ok) return false;  // hung: the waits below would hang too
      ok &= expect(where_expected, "the body ran on that loop, on a library thread");
      ok &= expect(shut_down_there, "refusing when shutdown() returned there");
      ok &= expect(host->ended_with() == kStopped, "a host thread's call woken with the stop");
      ok &= expect(compute->ended_with() == kStopped, "a compute thread's call woken with the stop");
      ok &= expect(host_call(*rt) == kShutDown, "new calls refused");
      ok &= expect(rt->state() == State::ShutDown, "shut down");
      rt->shutdown();  // from a host thread: waits for nothing left
      host.reset();
      compute.reset();
      rt.reset();  // joins what the shutdown left to end, which may still run
      return ok;
    })) << c.on;
  }
}

// The exit stop called on a thread of the runtime (a host callback that
// exits) waits for every other library thread, but neither for itself nor
// for the loop's thread and helpers blocked joining it, which end only
// after it: it returns with every thread it waited for ended, well within
// its bound, and joins them.
TEST(RuntimeStateTable, ExitStopOnItsOwnThreads) {
  if (!kCanFork) GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
  for (int depth = 0; depth <= 2; ++depth) {
    EXPECT_TRUE(in_child([&] {
      auto rt = Runtime::create("qmk-state", 2);
      BlockedCaller host(rt);
      BlockedCaller compute(rt, BlockedCaller::On::ComputeThread);
      std::atomic<bool> all_ended{false};
      std::future<void> returned = on_own_thread(*rt, 1, depth, [&] { all_ended = stop_runtimes_at_exit(); });
      if (!expect(returned.wait_for(kLong) == std::future_status::ready, "the calls on the loop return")) return false;
      bool ok = expect(all_ended, "every thread waited for ended within the bound");
      ok &= expect(rt->state() == State::Halted, "halted");
      ok &= expect(host.ended_with() == kStopped, "a host thread's call woken with the stop");
      ok &= expect(compute.ended_with() == kStopped, "a compute thread's call woken with the stop");
      return ok;
    })) << "depth "
        << depth;
  }
}

// ---- Halted (the exit stop, played in a child) ----

// Runs `body` on a loop's thread of `rt`, or on a library thread of its own,
// which is returned.
LibraryThread run_on_library_thread(Runtime& rt, bool on_a_loop, std::function<void()> body) {
  if (!on_a_loop) return start_library_thread(std::move(body));
  asio::post(rt.loop_context(0), std::move(body));
  return {};
}

// What a library thread's end runs after its body: its thread-local
// destructors. One may take a while (a binding deleting what it kept for the
// thread), or block for good (one waiting for a lock the exiting thread
// holds). The exit stop counts a thread as ended only once they have run,
// and waits for none past its bound.
struct EndProbe {
  bool blocks = false;
  std::atomic<bool> ran{false};
};
struct AtThreadEnd {
  std::shared_ptr<EndProbe> probe;
  ~AtThreadEnd() {
    if (!probe) return;
    if (probe->blocks) {
      for (;;) pause();
    }
    // Still running well after the exit has begun, when the body is long
    // gone.
    (void)testing::wait_until([] { return process_exiting(); }, kLong);
    std::this_thread::sleep_for(100ms);
    probe->ran = true;
  }
};
thread_local AtThreadEnd t_at_end;

TEST(RuntimeStateTable, ExitStopWaitsForWhatAThreadsEndRuns) {
  if (!kCanFork) GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
  struct Case {
    const char* thread;
    bool on_a_loop;  // a loop's thread, else a library thread of its own
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"a loop's thread, its end taking a while", true, false},
      {"a library thread of its own, its end taking a while", false, false},
      {"a loop's thread, its end blocking", true, true},
      {"a library thread of its own, its end blocking", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(in_child([&] {
      auto rt = Runtime::create("qmk-state", 2);
      auto probe = std::make_shared<EndProbe>();
      probe->blocks = c.blocks;
      auto armed = std::make_shared<std::promise<void>>();
      auto arm = [probe, armed] {
        t_at_end.probe = probe;
        armed->set_value();
      };
      LibraryThread own = run_on_library_thread(*rt, c.on_a_loop, arm);
      armed->get_future().wait();
      const auto began = std::chrono::steady_clock::now();
      auto stopped = std::async(std::launch::async, [] { return stop_runtimes_at_exit(); });
      if (!expect(stopped.wait_for(kLong) == std::future_status::ready, "the exit stop returns")) return false;
      const bool all_ended = stopped.get();
      const auto took = std::chrono::steady_clock::now() - began;
      bool ok = expect(rt->state() == State::Halted, "halted");
      // Its bound, and a little for a loaded machine.
      ok &= expect(took < kExitStopLimit + kExitStopLimit / 4, "the stop returned within its bound");
      if (c.blocks) {
        ok &= expect(took >= kExitStopLimit, "the stop waited its bound for the thread");
        ok &= expect(!all_ended, "a thread still running at the bound is told");
        if (own.joinable()) own.detach();  // left as it is: never joined
      } else {
        ok &= expect(all_ended, "every thread ended");
        ok &= expect(probe->ran, "the thread counted as ended once its end had run");
        if (own.joinable()) own.join();  // joined by the exit stop already: at once
      }
      return ok;
    })) << c.thread;
  }
}

// A library thread the exit stop gave up on (still running at its bound)
// goes no further once it is let go: one inside host code (a log callback
// that blocks) stops where the call returns, one in the library's work at
// its next stopping point, the end of its loop's work, before its
// thread-local destructors. A step after that never runs.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  std::atomic<bool> went_on{false};
};
struct WentOn {
  std::shared_ptr<Gate> gate;
  ~WentOn() {
    if (gate) gate->went_on = true;
  }
};
thread_local WentOn t_went_on;

TEST(RuntimeStateTable, AThreadTheExitStopGaveUpOnGoesNoFurther) {
  if (!kCanFork) GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
  struct Case {
    const char* thread;
    bool on_a_loop;  // a loop's thread, else a library thread of its own
    bool in_host_code;
  };
  const std::vector<Case> cases = {
      {"a loop's thread in host code", true, true},
      {"a library thread of its own in host code", false, true},
      {"a loop's thread in the library's work", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(in_child([&] {
      auto rt = Runtime::create("qmk-state", 2);
      auto gate = std::make_shared<Gate>();
      LibraryThread own = run_on_library_thread(*rt, c.on_a_loop, [gate, in_host_code = c.in_host_code] {
        t_went_on.gate = gate;
        auto wait_for_the_gate = [&gate] {
          gate->entered = true;
          gate->entered.notify_all();
          gate->open.wait(false);
        };
        if (in_host_code) {
          {
            const at_fork::HostCallback host_code;
            wait_for_the_gate();
          }
          gate->went_on = true;
        } else {
          wait_for_the_gate();
        }
      });
      gate->entered.wait(false);
      const int stopped_before = exit_barrier::stopped_threads();
      const bool all_ended = stop_runtimes_at_exit();
      bool ok = expect(!all_ended, "the thread is given up");
      gate->open = true;
      gate->open.notify_all();
      ok &= expect(
          testing::wait_until([&] { return exit_barrier::stopped_threads() > stopped_before || gate->went_on; }, kLong),
          "the thread stops");
      ok &= expect(!gate->went_on, "nothing after the stopping point ran");
      if (own.joinable()) ok &= expect(!own.join(), "a join returns, the thread left as it is");
      return ok;
    })) << c.thread;
  }
}

// A host's lock the exiting thread may hold for good (a binding's
// interpreter lock): a library thread inside a call that waits for it never
// ends then, so the exit stop does not wait for it; where the exiting
// thread does not hold it, the stop waits as for any thread. A call begun
// once the stop has begun on a thread that holds the lock is told not to
// wait for it.
std::atomic<bool> g_exit_holds_lock{false};

TEST(RuntimeStateTable, ExitStopWaitsForNoThreadWaitingForALockTheExitingThreadHolds) {
  if (!kCanFork) GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
  enum class Call { WaitsForTheLock, BegunAfterTheStop };
  struct Case {
    const char* thread;
    bool on_a_loop;  // a loop's thread, else a library thread of its own
    bool exit_holds_lock;
    Call call;
  };
  const std::vector<Case> cases = {
      {"a loop's thread waiting for the lock the exiting thread holds", true, true, Call::WaitsForTheLock},
      {"a library thread of its own waiting for it", false, true, Call::WaitsForTheLock},
      {"a loop's thread waiting for the lock another thread lets go", true, false, Call::WaitsForTheLock},
      {"a loop's thread beginning a call once the stop has begun", true, true, Call::BegunAfterTheStop},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(in_child([&] {
      auto rt = Runtime::create("qmk-state", 2);
      g_exit_holds_lock = c.exit_holds_lock;
      exit_barrier::set_host_lock_probe([]() noexcept { return g_exit_holds_lock.load(); });
      auto host_lock = std::make_shared<std::mutex>();
      host_lock->lock();  // the host's, held by this thread
      auto armed = std::make_shared<std::promise<void>>();
      auto told_may_wait = std::make_shared<std::atomic<int>>(-1);
      std::function<void()> body;
      if (c.call == Call::WaitsForTheLock) {
        body = [host_lock, armed] {
          (void)exit_barrier::begin_lock_wait();
          armed->set_value();
          host_lock->lock();
          host_lock->unlock();
          exit_barrier::end_lock_wait();
        };
      } else {
        body = [armed, told_may_wait] {
          armed->set_value();
          (void)testing::wait_until([] { return process_exiting(); }, kLong);
          *told_may_wait = exit_barrier::begin_lock_wait() ? 1 : 0;
          exit_barrier::end_lock_wait();
        };
      }
      LibraryThread own = run_on_library_thread(*rt, c.on_a_loop, body);
      armed->get_future().wait();
      const auto began = std::chrono::steady_clock::now();
      auto stopped = std::async(std::launch::async, [] { return stop_runtimes_at_exit(); });
      if (!c.exit_holds_lock) {
        // Another thread's: let go a while after the stop has begun.
        (void)testing::wait_until([] { return process_exiting(); }, kLong);
        std::this_thread::sleep_for(100ms);
        host_lock->unlock();
      }
      if (!expect(stopped.wait_for(kLong) == std::future_status::ready, "the exit stop returns")) return false;
      const bool all_ended = stopped.get();
      const auto took = std::chrono::steady_clock::now() - began;
      bool ok = expect(rt->state() == State::Halted, "halted");
      switch (c.call) {
        case Call::WaitsForTheLock:
          if (c.exit_holds_lock) {
            ok &= expect(took < kExitStopLimit / 2, "the stop did not wait for a thread that could never end");
            ok &= expect(!all_ended, "the thread left running is told");
            if (own.joinable()) own.detach();  // left as it is: never joined
          } else {
            ok &= expect(all_ended, "the stop waited for the thread, which ended");
            if (own.joinable()) own.join();
          }
          break;
        case Call::BegunAfterTheStop:
          ok &= expect(told_may_wait->load() == 0, "a call begun after the stop must not wait for the lock");
          ok &= expect(all_ended, "the thread ended, and was joined");
          break;
      }
      return ok;
    })) << c.thread;
  }
}

// A library thread joining one the exit stop gave up on (a loop's thread
// whose blocking call runs its loop on a helper, the helper waiting for a
// lock the exiting thread holds): its join learns it only once the barrier
// has closed, so the stopping point after the join stops it. Before, the
// join came back while the stop was still waiting and the thread went on
// with its work.
TEST(RuntimeStateTable, AThreadJoiningOneTheExitGaveUpOnGoesNoFurther) {
  if (!kCanFork) GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
  EXPECT_TRUE(in_child([] {
    auto rt = Runtime::create("qmk-state", 2);
    g_exit_holds_lock = true;
    exit_barrier::set_host_lock_probe([]() noexcept { return g_exit_holds_lock.load(); });
    auto host_lock = std::make_shared<std::mutex>();
    host_lock->lock();  // the host's, held by this thread
    auto gate = std::make_shared<Gate>();
    asio::post(rt->loop_context(0), [gate, host_lock] {
      LibraryThread helper = start_library_thread([gate, host_lock] {
        (void)exit_barrier::begin_lock_wait();
        gate->entered = true;
        gate->entered.notify_all();
        host_lock->lock();
      });
      if (!helper.join()) exit_barrier::stopping_point();
      gate->went_on = true;
    });
    gate->entered.wait(false);
    const int stopped_before = exit_barrier::stopped_threads();
    const auto began = std::chrono::steady_clock::now();
    const bool all_ended = stop_runtimes_at_exit();
    const auto took = std::chrono::steady_clock::now() - began;
    bool ok = expect(!all_ended, "the threads are given up");
    ok &= expect(took < kExitStopLimit + kExitStopLimit / 4, "the stop returned within its bound");
    ok &= expect(
        testing::wait_until([&] { return exit_barrier::stopped_threads() > stopped_before || gate->went_on; }, kLong),
        "the joining thread stops");
    ok &= expect(!gate->went_on, "nothing after its join ran");
    return ok;
  }));
}

TEST(RuntimeStateTable, Halted) {
  if (!kCanFork) GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
  EXPECT_TRUE(in_child([] {
    auto rt = Runtime::create("qmk-state", 2);
    (void)compute_job_runs(*rt);
    BlockedCaller caller(rt);
    stop_runtimes_at_exit();
    bool ok = expect(rt->state() == State::Halted, "halted");
    ok &= expect(caller.ended_with() == kStopped, "a blocked caller woken by the exit stop");
    ok &= expect(!placed_work_runs(*rt), "placed work never runs");
    ok &= expect(rt->compute_context().stopped(), "the compute pool is stopped");
    ok &= expect(host_call(*rt) == kShutDown, "a host call is refused");
    ok &= expect(!background_runs(rt, Origin()), "background work is dropped");
    rt->shutdown(1s);  // nothing
    ok &= expect(rt->state() == State::Halted, "still halted");
    rt.reset();  // left as it is
    return ok;
  }));
}

// The exit stop waits for the draining shutdown's runtime too, and that
// shutdown returns.
TEST(RuntimeStateTable, DrainingThenExitStop) {
  if (!kCanFork) GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
  EXPECT_TRUE(in_child([] {
    InState s = bring_to(State::Draining);
    stop_runtimes_at_exit();
    const bool ok = expect(s.rt->state() == State::Halted, "halted");
    s.shutting_down.join();
    s.release.reset();
    return ok;
  }));
}

// ---- Inherited (a child forked from the process that ran the runtime) ----

// The parent's runtime is busy at the fork: loops running work, compute
// threads waiting for jobs and a host thread blocked in the bridge.
struct BusyParent {
  InState s = bring_to(State::Running);
  std::unique_ptr<BlockedCaller> caller = std::make_unique<BlockedCaller>(s.rt);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  BusyParent() {
    for (size_t i = 0; i < s.rt->loop_count(); ++i) keep_busy(s.rt->loop_context(i), stop);
    // Its compute threads idle, waiting for jobs on the pool's queue.
    EXPECT_TRUE(compute_job_runs(*s.rt));
  }
  ~BusyParent() {
    stop->store(true);
    asio::post(s.rt->loop_context(0), [e = caller->release] { e->set(); });
    EXPECT_EQ(caller->ended_with(), "a value") << "the parent's call was disturbed by the child";
  }
  static void keep_busy(asio::io_context& loop, std::shared_ptr<std::atomic<bool>> stop) {
    if (stop->load()) return;
    asio::post(loop, [&loop, stop] { keep_busy(loop, stop); });
  }
};

TEST(RuntimeStateTable, Inherited) {
  if (!kCanFork) GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
  BusyParent parent;
  std::shared_ptr<Runtime> rt = parent.s.rt;
  const Origin parents_object;
  struct Cell {
    const char* what;
    std::function<bool()> check;
  };
  const std::vector<Cell> cells = {
      {"state", [&] { return rt->state() == State::Inherited && !rt->is_shut_down(); }},
      {"placed work runs on loops of the child's own", [&] { return placed_work_runs(*rt); }},
      {"a compute job runs", [&] { return compute_job_runs(*rt); }},
      {"a host call runs", [&] { return host_call(*rt) == "value 5"; }},
      {"a call from a loop runs", [&] { return call_from_own_loop(*rt) == "value 5"; }},
      {"background work of the child's runs", [&] { return background_runs(rt, Origin()); }},
      {"background work of the parent's object is dropped", [&] { return !background_runs(rt, parents_object); }},
      {"shutdown stops the child's loops",
       [&] {
         rt->shutdown(1s);
         return rt->state() == State::ShutDown && host_call(*rt) == kShutDown;
       }},
      {"destroyed",
       [&] {
         rt.reset();
         return true;
       }},
      {"leaves",
       [] {
         stop_runtimes_at_exit();
         return true;
       }},
  };
  // Each cell in a child of its own, the runtime inherited and never used
  // there before the cell (the later cells run after the earlier ones of the
  // same child where one needs another).
  for (size_t i = 0; i < cells.size(); ++i) {
    const bool fresh = in_child([&] { return cells[0].check() && cells[i].check(); });
    EXPECT_TRUE(fresh) << cells[i].what;
  }
  // And all of them in one child, in order.
  EXPECT_TRUE(in_child([&] {
    bool ok = true;
    for (const Cell& c : cells) ok &= expect(c.check(), c.what);
    return ok;
  }));
}

// An inherited runtime the child shuts down, destroys or leaves without
// using it: nothing of the parent's is touched, nothing is started.
TEST(RuntimeStateTable, InheritedAndNeverUsed) {
  if (!kCanFork) GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
  BusyParent parent;
  std::shared_ptr<Runtime> rt = parent.s.rt;
  EXPECT_TRUE(in_child([&] {
    rt->shutdown(1s);
    return expect(rt->state() == State::ShutDown, "shut down") && expect(host_call(*rt) == kShutDown, "then refused") &&
           expect(!placed_work_runs(*rt), "work never runs");
  })) << "shutdown";
  EXPECT_TRUE(in_child([&] {
    rt.reset();
    return true;
  })) << "destruction";
  EXPECT_TRUE(in_child([&] {
    stop_runtimes_at_exit();
    return expect(rt->state() == State::Inherited, "left alone by the exit stop");
  })) << "exit stop";
  // A runtime the parent shut down before the fork counts as shut down.
  auto stopped = Runtime::create("qmk-state", 2);
  stopped->shutdown();
  EXPECT_TRUE(in_child([&] {
    return expect(stopped->state() == State::ShutDown, "shut down") &&
           expect(host_call(*stopped) == kShutDown, "refused");
  })) << "shut down before the fork";
}

}  // namespace
}  // namespace quillmarsh::util::runtime
