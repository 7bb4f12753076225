#include "util/at_fork.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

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
        30);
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

}  // namespace
}  // namespace quillmarsh::util::at_fork
