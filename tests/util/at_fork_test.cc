#include "util/at_fork.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/other_threads.h"
#include "support/peers.h"
#include "util/logging/klog.h"
#include "util/page_buffer.h"

namespace quillmarsh::util::at_fork {
namespace {

// What a lock guards: two halves a holder changes one after the other, so
// a child that finds them apart was forked in the middle of a change.
template <typename Mutex>
struct Guarded {
  Mutex* mu;
  std::atomic<uint64_t> first{0};
  std::atomic<uint64_t> second{0};
};

// A thread changes what `g` guards under its lock, over and over, while
// this one forks: every child finds the lock free and both halves equal.
// Returns the forks whose child did not.
template <typename Mutex>
int forks_finding_it_held(Guarded<Mutex>& g, int forks) {
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::lock_guard lock(*g.mu);
      g.first.fetch_add(1, std::memory_order_relaxed);
      for (int i = 0; i < 64; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
      g.second.fetch_add(1, std::memory_order_relaxed);
    }
  });
  int bad = 0;
  for (int i = 0; i < forks; ++i) {
    const int status = testing::run_forked(
        [&] {
          if (!g.mu->try_lock()) return false;
          const bool whole = g.first.load() == g.second.load();
          g.mu->unlock();
          return whole;
        },
        30, testing::ForkStart::AtOnce);  // the changer never sleeps, nor allocates
    if (!testing::exited_cleanly(status)) ++bad;
  }
  stop.store(true);
  changer.join();
  return bad;
}

TEST(AtFork, AChildFindsEveryLockFreeAndWhatItGuardsWhole) {
  QMK_SKIP_UNDER_TSAN();
  // A process-wide lock is never destroyed: the handler keeps its address.
  static ProcessLock* const process_wide = new ProcessLock(Place::Pages);
  ObjectLock of_an_object;
  const std::vector<std::pair<const char*, std::mutex*>> locks = {{"a process lock", process_wide},
                                                                  {"an object lock", &of_an_object}};
  for (const auto& [what, mu] : locks) {
    Guarded<std::mutex> g{mu};
    EXPECT_EQ(forks_finding_it_held(g, 200), 0) << what;
  }
  // Held for writing by a thread the child does not have: the child's
  // thread could not unlock it as its writer.
  SharedObjectLock shared;
  Guarded<std::shared_mutex> g{&shared};
  EXPECT_EQ(forks_finding_it_held(g, 200), 0) << "a shared object lock";
}

// An object lock goes from the handler's list with its object: a fork after
// that never touches it.
TEST(AtFork, AnObjectLockLeavesTheListWithItsObject) {
  QMK_SKIP_UNDER_TSAN();
  {
    auto gone = std::make_unique<ObjectLock>();
    gone->lock();
    gone->unlock();
  }
  ObjectLock kept;
  EXPECT_TRUE(testing::exited_cleanly(testing::run_forked([&] { return kept.try_lock(); }, 30)));
}

TEST(AtFork, EachChildCountsOneForkMore) {
  QMK_SKIP_UNDER_TSAN();
  const uint64_t here = generation();
  EXPECT_TRUE(testing::exited_cleanly(testing::run_forked(
      [here] {
        if (generation() != here + 1) return false;
        return testing::exited_cleanly(testing::run_forked([here] { return generation() == here + 2; }, 30));
      },
      30)));
  EXPECT_EQ(generation(), here);
}

// A host callback that forks and returns in the child: on a thread of the
// library the child ends there, with kForkedCallbackExitStatus; on a host
// thread it goes on.
TEST(AtFork, AChildAHostCallbackReturnsInOnALibraryThreadEnds) {
  QMK_SKIP_UNDER_TSAN();
  for (const bool library_thread : {true, false}) {
    int status = -1;
    std::thread([&] {
      if (library_thread) mark_library_thread();
      pid_t child = 0;
      {
        const HostCallback callback;
        child = fork();  // the host's code, forking
      }
      if (child == 0) _exit(0);  // back in the library's work
      while (waitpid(child, &status, 0) < 0) {
      }
    }).join();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), library_thread ? kForkedCallbackExitStatus : 0)
        << (library_thread ? "on a library thread" : "on a host thread");
  }
}

// ---- A host's fork handlers registered before the library's ----

// Registered before any static of the library is made, as a host that loads
// the library after registering its own has them: the prepare handler runs
// after the library's, the parent and child handlers before the library's,
// on the thread that forks, which holds every lock of the handler's list
// then. A test arms them with the steps they take.
namespace host_handlers {

enum Step : size_t { kPrepare, kParent, kChild };
constinit std::atomic<bool (*)()> g_steps{nullptr};
constinit std::array<std::atomic<int>, 3> g_outcome{};  // 0 not run, 1 done, 2 failed
constinit std::atomic<Step> g_running{kPrepare};        // the handler running them

void run(Step step) {
  if (bool (*steps)() = g_steps.load()) {
    g_running.store(step);
    g_outcome[step].store(steps() ? 1 : 2);
  }
}
void on_prepare() { run(kPrepare); }
void on_parent() { run(kParent); }
void on_child() { run(kChild); }

[[gnu::constructor(101)]] void register_before_the_library() { pthread_atfork(on_prepare, on_parent, on_child); }

// Forks with `steps` run by each handler, and `after` (when given) in both
// processes once fork() returned; the child leaves once they ran. What went
// wrong, "" when nothing did.
std::string fork_running(bool (*steps)(), bool (*after)() = nullptr) {
  for (auto& o : g_outcome) o.store(0);
  g_steps.store(steps);
  const pid_t pid = fork();
  if (pid == 0) _exit(g_outcome[kChild].load() == 1 && (after == nullptr || after()) ? 0 : 1);
  g_steps.store(nullptr);
  if (pid < 0) return "fork failed";
  std::string faults;
  if (after != nullptr && !after()) faults += "the parent's steps after the fork failed; ";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (g_outcome[kPrepare].load() != 1) faults += "the prepare handler's steps failed; ";
  if (g_outcome[kParent].load() != 1) faults += "the parent handler's steps failed; ";
  if (!testing::exited_cleanly(status)) faults += "the child's steps failed; ";
  return faults;
}

}  // namespace host_handlers

// A lock of each kind of the handler's list, made when the program is
// loaded.
ProcessLock g_process_lock{Place::Breakers};
ObjectLock g_object_lock;
SharedObjectLock g_shared_lock;
testing::LogCapture* g_capture = nullptr;

template <typename Lock>
bool try_and_let_go(Lock& lock) {
  if (!lock.try_lock()) return false;
  lock.unlock();
  return true;
}

// Another thread finds the lock held (by the fork handler).
template <typename Lock>
bool held_for_others(Lock& lock) {
  bool got = false;
  std::thread([&] {
    got = lock.try_lock();
    if (got) lock.unlock();
  }).join();
  return !got;
}

// Each kind taken and let go as its callers do (one at a time, as the rules
// want), the library's page reserve through a large block given back and
// taken again, and an event logged: the takes go ahead, every lock stays
// the handler's for every other thread, and the event goes nowhere.
bool take_every_kind() {
  {
    std::lock_guard a(g_process_lock);
  }
  {
    std::lock_guard a(g_object_lock);
  }
  {
    std::unique_lock a(g_shared_lock);
  }
  {
    std::shared_lock a(g_shared_lock);
  }
  bool ok = try_and_let_go(g_process_lock) && try_and_let_go(g_object_lock) && try_and_let_go(g_shared_lock);
  if (ok && g_shared_lock.try_lock_shared()) {
    g_shared_lock.unlock_shared();
  } else {
    ok = false;
  }
  constexpr size_t kBlock = size_t{1} << 20;
  uint8_t* block = pages::acquire(kBlock, false);
  pages::release(block, kBlock);
  block = pages::acquire(kBlock, false);
  pages::release(block, kBlock);
  klog::info("logged between the fork handler's steps");
  const bool dropped = g_capture->matching("between the fork handler's steps").empty();
  return ok && block != nullptr && dropped && held_for_others(g_process_lock) && held_for_others(g_object_lock) &&
         held_for_others(g_shared_lock);
}

TEST(AtFork, AHostsForkHandlerTakesEveryLockAsTheForkingThreadsOwn) {
  QMK_SKIP_UNDER_TSAN();
  // Before, the first take waited for ever in every handler (ended at 20 s).
  const int status = testing::run_forked(
      [] {
        testing::LogCapture capture;
        g_capture = &capture;
        const std::string faults = host_handlers::fork_running(&take_every_kind);
        if (!faults.empty()) std::fprintf(stderr, "%s\n", faults.c_str());
        klog::info("logged after the fork");
        // Free again, in this process, for this thread and every other.
        return faults.empty() && capture.matching("after the fork").size() == 1 && try_and_let_go(g_process_lock) &&
               !held_for_others(g_object_lock) && !held_for_others(g_shared_lock);
      },
      20);
  EXPECT_TRUE(testing::exited_cleanly(status)) << "wait status " << status;
}

// A thread a host's parent or child handler starts, which takes a lock of
// the list while the forking thread holds it: it waits, and is woken once
// the library's step after the host's has let the lock go, in the parent
// and in the child alike. The child's step makes object locks anew rather
// than unlock them.
struct Taker {
  void (*take)() = nullptr;  // takes a lock and lets it go
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread thread;
};
Taker g_taker;

// The handlers' steps: start the thread and return once it waits (for
// the lock, which is all it does), so that it waits when the library's
// step runs.
bool start_taker() {
  if (host_handlers::g_running.load() == host_handlers::kPrepare) return true;
  g_taker.thread = std::thread([] {
    g_taker.tid.store(gettid());
    g_taker.take();
    g_taker.done.store(true);
  });
  const bool waits = testing::wait_until(
      [] {
        const pid_t tid = g_taker.tid.load();
        return g_taker.done.load() || (tid != 0 && testing::thread_state(tid) == 'S');
      },
      std::chrono::seconds(5));
  return waits && !g_taker.done.load();
}

// Once fork() returned, in each process: the thread took the lock.
bool taker_done() {
  if (!testing::wait_until([] { return g_taker.done.load(); }, std::chrono::seconds(10))) {
    g_taker.thread.detach();  // waiting for ever
    return false;
  }
  g_taker.thread.join();
  return true;
}

TEST(AtFork, AThreadTakingALockWhileTheForkingThreadHoldsItTakesItOnceTheHandlerLetsItGo) {
  QMK_SKIP_UNDER_TSAN();
  constexpr size_t kBlock = size_t{1} << 20;
  const std::pair<const char*, void (*)()> cases[] = {
      {"a process lock", [] { std::lock_guard a(g_process_lock); }},
      {"an object lock", [] { std::lock_guard a(g_object_lock); }},
      {"a shared object lock, for writing", [] { std::unique_lock a(g_shared_lock); }},
      {"a shared object lock, for reading", [] { std::shared_lock a(g_shared_lock); }},
      {"the page reserve's lock, through a large block", [] { pages::release(pages::acquire(kBlock, false), kBlock); }},
  };
  for (const auto& [lock, take] : cases) {
    // Before, the child's thread waited for ever on each object lock.
    g_taker.take = take;
    const int status = testing::run_forked(
        [] {
          const std::string faults = host_handlers::fork_running(&start_taker, &taker_done);
          if (!faults.empty()) std::fprintf(stderr, "%s\n", faults.c_str());
          return faults.empty();
        },
        30);
    EXPECT_TRUE(testing::exited_cleanly(status)) << lock << ": wait status " << status;
  }
}

// The same for the lock that keeps log lines whole, which the handler
// leaves alone: a thread of the parent was writing a line at the fork, so
// the child's copy is held for a thread it does not have until the child
// step makes it anew. The thread a host's child handler starts takes the
// new one; in the parent it takes the lock once the writer has let it go.
OutputLock g_output_lock;
std::atomic<bool> g_writer_done{false};

bool writer_done_then_taker_done() {
  g_writer_done.store(true);
  g_writer_done.notify_all();
  return taker_done();
}

TEST(AtFork, AThreadTakingTheOutputLockInTheWindowTakesTheChildsNewOne) {
  QMK_SKIP_UNDER_TSAN();
  // Before, the child's thread waited for ever on the copy held at the fork.
  const int status = testing::run_forked(
      [] {
        g_taker.take = [] { std::lock_guard a(g_output_lock); };
        std::atomic<bool> writing{false};
        std::thread writer([&] {
          std::lock_guard a(g_output_lock);
          writing.store(true);
          g_writer_done.wait(false);
        });
        if (!testing::wait_until([&] { return writing.load(); }, std::chrono::seconds(5))) return false;
        const std::string faults = host_handlers::fork_running(&start_taker, &writer_done_then_taker_done);
        writer.join();
        if (!faults.empty()) std::fprintf(stderr, "%s\n", faults.c_str());
        return faults.empty();
      },
      30);
  EXPECT_TRUE(testing::exited_cleanly(status)) << "wait status " << status;
}

// Host threads that fork at the same time, while another thread takes a
// lock of each kind of the list and the output lock over and over: every
// fork returns in the parent, and every child finds each lock free (its
// step let go of exactly what its prepare step took). Two forks' steps
// interleaving once left a later fork's locks held in both processes, and
// every fork after it waited for ever.
TEST(AtFork, ThreadsForkingAtOnceEachGetBackEveryLockTheyTook) {
  QMK_SKIP_UNDER_TSAN();
  struct Case {
    int threads;
    int forks_each;
  };
  for (const Case c : {Case{2, 300}, Case{4, 150}}) {
    const int status = testing::run_forked(
        [c] {
          std::atomic<bool> stop{false};
          std::thread taker([&] {
            while (!stop.load(std::memory_order_relaxed)) {
              {
                std::lock_guard a(g_process_lock);
              }
              {
                std::lock_guard a(g_object_lock);
              }
              {
                std::shared_lock a(g_shared_lock);
              }
              {
                std::lock_guard a(g_output_lock);
              }
            }
          });
          std::atomic<int> bad{0};
          std::vector<std::thread> forkers;
          for (int t = 0; t < c.threads; ++t) {
            forkers.emplace_back([&] {
              for (int i = 0; i < c.forks_each; ++i) {
                const pid_t pid = fork();
                if (pid == 0) {
                  const bool free = try_and_let_go(g_process_lock) && try_and_let_go(g_object_lock) &&
                                    try_and_let_go(g_shared_lock) && try_and_let_go(g_output_lock);
                  _exit(free ? 0 : 1);
                }
                int child = 0;
                while (pid > 0 && waitpid(pid, &child, 0) < 0 && errno == EINTR) {
                }
                if (pid < 0 || !testing::exited_cleanly(child)) bad.fetch_add(1);
              }
            });
          }
          for (auto& f : forkers) f.join();
          stop.store(true);
          taker.join();
          if (bad.load() != 0) std::fprintf(stderr, "%d forks failed\n", bad.load());
          return bad.load() == 0;
        },
        60, testing::ForkStart::AtOnce);
    EXPECT_TRUE(testing::exited_cleanly(status)) << c.threads << " threads forking: wait status " << status;
  }
}

// The lock rules, checked where they can be broken (builds with the loop
// checks): each case breaks one on purpose and dies saying which; the same
// steps in the rules' order pass.
TEST(AtForkLockRules, ABrokenRuleStopsTheProcessAndSaysWhich) {
  QMK_SKIP_UNDER_TSAN();
  struct Case {
    const char* rule;
    std::function<void()> steps;  // break it
    const char* says;
  };
  // Made in the death test's child: a process lock stays registered.
  const Case cases[] = {
      {"an earlier place taken in a later one",
       [] {
         ProcessLock later(Place::Handles);
         ProcessLock earlier(Place::Process);
         std::lock_guard a(later);
         std::lock_guard b(earlier);
       },
       "a lock of Process taken in one of its place or later \\(thread \".*\" holding Handles\\)"},
      {"two locks of one place",
       [] {
         ProcessLock one(Place::LogSetup);
         ProcessLock two(Place::LogSetup);
         std::lock_guard a(one);
         std::lock_guard b(two);
       },
       "a lock of LogSetup taken in one of its place or later \\(thread \".*\" holding LogSetup\\)"},
      {"object locks nested",
       [] {
         ObjectLock outer;
         SharedObjectLock inner;
         std::lock_guard a(outer);
         std::shared_lock b(inner);
       },
       "an object lock taken in another \\(thread \".*\" holding Objects\\)"},
      {"an object lock taken under a process lock of a later place",
       [] {
         ProcessLock later(Place::Handles);
         ObjectLock object;
         std::lock_guard a(later);
         std::lock_guard b(object);
       },
       "a lock of Objects taken in one of its place or later \\(thread \".*\" holding Handles\\)"},
      {"an object lock made under a lock of a later place",
       [] {
         ProcessLock later(Place::Handles);
         std::lock_guard a(later);
         ObjectLock made;
       },
       "an object lock made or destroyed \\(thread \".*\" holding Handles\\)"},
      {"an object lock destroyed under an object lock",
       [] {
         auto gone = std::make_unique<ObjectLock>();
         ObjectLock held;
         std::lock_guard a(held);
         gone.reset();
       },
       "an object lock made or destroyed \\(thread \".*\" holding Objects\\)"},
      {"host code entered under a lock",
       [] {
         ObjectLock held;
         std::lock_guard a(held);
         const HostCallback callback;
       },
       "host code entered at .*at_fork_test\\.cc:[0-9]+ \\(thread \".*\" holding Objects\\)"},
      // On the forking thread between the handler's steps, a take goes ahead
      // as the holder's and counts as a take all the same.
      {"an earlier place taken in a later one, between the fork handler's steps",
       [] {
         host_handlers::fork_running([] {
           static ProcessLock later(Place::LogSetup);
           std::lock_guard a(later);
           std::lock_guard b(g_process_lock);
           return true;
         });
       },
       "a lock of Breakers taken in one of its place or later \\(thread \".*\" holding LogSetup\\)"},
      {"an event logged under a lock taken between the fork handler's steps",
       [] {
         host_handlers::fork_running([] {
           std::lock_guard a(g_object_lock);
           klog::info("under a lock");
           return true;
         });
       },
       "an event logged at .*at_fork_test\\.cc:[0-9]+ \\(thread \".*\" holding Objects\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
#if defined(QMK_LOOP_CHECKS)
    EXPECT_DEATH(c.steps(), std::string("fork lock check failed: ") + c.says);
#else
    // Compiled away: nothing is checked. In a child of its own, as a
    // process lock made here would stay registered.
    EXPECT_EXIT(
        {
          c.steps();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
#endif
  }
#if defined(QMK_LOOP_CHECKS)
  // The handler holds the list of object locks then: making one would wait
  // for ever without the check (no build without it has a case here).
  EXPECT_DEATH(host_handlers::fork_running([] {
                 const ObjectLock made;
                 return true;
               }),
               "fork lock check failed: an object lock made or destroyed between the fork handler's steps");
#endif
  // The rules kept: places in order, an object lock made under a lock of
  // an earlier place, host code once everything is let go.
  EXPECT_EXIT(
      {
        ProcessLock first(Place::RuntimeBuild);
        ProcessLock last(Place::LogRoute);
        {
          std::lock_guard a(first);
          SharedObjectLock made;
          {
            std::shared_lock b(made);
          }
          std::lock_guard c(made);
          std::lock_guard d(last);
        }
        const HostCallback callback;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmarsh::util::at_fork
