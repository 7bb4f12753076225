// Preloaded (LD_PRELOAD) into a test's interpreter: holds a thread that is
// making a Python thread state at the moment it has taken the interpreter's
// runtime lock to link the state in, until the test or a fork lets it go. A
// fork then finds that lock taken, as one that lands in that instant by
// chance does.
//
// CPython takes that lock with sem_wait, right after allocating the state,
// on a thread that has no state yet: once armed, the first sem_wait that
// returns on such a thread (or on the one thread it was armed for) is that
// one. Every other sem_wait passes through. It needs nothing but libc and
// the interpreter.
//
// With watch_forks(), a fork whose thread, in a fork handler that runs
// after watch_forks()' own prepare step, waits for a mutex that another
// thread holds lets a held thread go: a fork that waits for the making of a
// state to end then gets on, and one that does not wait finds the lock
// taken.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>

struct _ts;
extern "C" _ts* PyGILState_GetThisThreadState();

namespace {

using SemWait = int (*)(sem_t*);
using MutexLock = int (*)(pthread_mutex_t*);

std::atomic<SemWait> g_sem_wait{nullptr};
std::atomic<MutexLock> g_mutex_lock{nullptr};
// On the thread that forks, between watch_forks()' prepare step and its
// parent or child step.
thread_local bool t_forking = false;
std::atomic<bool> g_armed{false};
std::atomic<pid_t> g_only{0};  // the thread armed for (its native id), 0 for any
std::atomic<int> g_held_fd{-1};
std::atomic<bool> g_holding{false};
int g_release[2] = {-1, -1};  // a held thread waits for a byte on [0]

SemWait real_sem_wait() {
  SemWait f = g_sem_wait.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<SemWait>(dlsym(RTLD_NEXT, "sem_wait"));
    g_sem_wait.store(f, std::memory_order_release);
  }
  return f;
}

MutexLock real_mutex_lock() {
  MutexLock f = g_mutex_lock.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    g_mutex_lock.store(f, std::memory_order_release);
  }
  return f;
}

void release() {
  char byte = 'x';
  if (g_holding.exchange(false)) (void)!write(g_release[1], &byte, 1);
}

// The parent's side of every fork lets a held thread go: the thread that
// forked may need the lock it holds (CPython deletes a state with it).
__attribute__((constructor)) void set_up() {
  real_sem_wait();
  real_mutex_lock();
  (void)!pipe2(g_release, O_CLOEXEC);
  pthread_atfork(nullptr, release, nullptr);
}

}  // namespace

// Arms the hold: the next thread caught (the thread whose native id is
// `only`, or any when it is 0) writes one byte to `held_fd`, then waits, the
// lock held, until release_hold() or a fork.
extern "C" void arm_hold(int held_fd, pid_t only) {
  g_held_fd.store(held_fd);
  g_only.store(only);
  g_armed.store(true);
}

// From now on a fork lets a held thread go when a fork handler of those
// registered before this call waits for a mutex another thread holds.
extern "C" void watch_forks() {
  pthread_atfork([] { t_forking = true; }, [] { t_forking = false; }, [] { t_forking = false; });
}

// Disarms a hold that has caught no thread.
extern "C" void disarm_hold() { g_armed.store(false); }

// Lets a held thread go.
extern "C" void release_hold() { release(); }

extern "C" int sem_wait(sem_t* sem) {
  const int rc = real_sem_wait()(sem);
  if (rc == 0 && g_armed.load() && PyGILState_GetThisThreadState() == nullptr &&
      (g_only.load() == 0 || g_only.load() == gettid()) && g_armed.exchange(false)) {
    char byte = 'h';
    g_holding.store(true);
    (void)!write(g_held_fd.load(), &byte, 1);
    while (read(g_release[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  return rc;
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (t_forking && g_holding.load()) {
    const int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
    release();  // the held thread may be the holder
  }
  return real_mutex_lock()(mutex);
}
