// Cost of an uncontended take and unlock of a lock of the fork handler's
// list against its bare mutex: outside the handler's window each of them
// adds one relaxed load of the forking thread's id. And a host's fork(),
// the handler's steps included, from one thread and from several at once
// (the child _exits at once; the parent waits for it).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <benchmark/benchmark.h>

#include "util/at_fork.h"

namespace {

namespace at_fork = quillmarsh::util::at_fork;

// Made when the program is loaded, as every process lock.
at_fork::ProcessLock g_process_lock{at_fork::Place::Breakers};

template <typename Lock>
void lock_and_unlock(benchmark::State& state, Lock& lock) {
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}

template <typename Lock>
void lock_and_unlock_shared(benchmark::State& state, Lock& lock) {
  for (auto _ : state) {
    lock.lock_shared();
    benchmark::ClobberMemory();
    lock.unlock_shared();
  }
}

void BM_BareMutex(benchmark::State& state) {
  std::mutex mu;
  lock_and_unlock(state, mu);
}
BENCHMARK(BM_BareMutex);

void BM_ObjectLock(benchmark::State& state) {
  at_fork::ObjectLock mu;
  lock_and_unlock(state, mu);
}
BENCHMARK(BM_ObjectLock);

void BM_ProcessLock(benchmark::State& state) { lock_and_unlock(state, g_process_lock); }
BENCHMARK(BM_ProcessLock);

void BM_BareSharedMutex(benchmark::State& state) {
  std::shared_mutex mu;
  lock_and_unlock(state, mu);
}
BENCHMARK(BM_BareSharedMutex);

void BM_SharedObjectLock(benchmark::State& state) {
  at_fork::SharedObjectLock mu;
  lock_and_unlock(state, mu);
}
BENCHMARK(BM_SharedObjectLock);

void BM_BareSharedMutexShared(benchmark::State& state) {
  std::shared_mutex mu;
  lock_and_unlock_shared(state, mu);
}
BENCHMARK(BM_BareSharedMutexShared);

void BM_SharedObjectLockShared(benchmark::State& state) {
  at_fork::SharedObjectLock mu;
  lock_and_unlock_shared(state, mu);
}
BENCHMARK(BM_SharedObjectLockShared);

void BM_ForkAndWait(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid < 0) {
      state.SkipWithError("fork failed");
      break;
    }
  }
}
BENCHMARK(BM_ForkAndWait)->UseRealTime();
BENCHMARK(BM_ForkAndWait)->Threads(2)->UseRealTime();
BENCHMARK(BM_ForkAndWait)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
