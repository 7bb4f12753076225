// Preloaded (LD_PRELOAD) into a test's interpreter: holds a thread that is
// making a Python thread state at the moment it has taken the interpreter's
// runtime lock to link the state in, until the test or a fork lets it go. A
// fork then finds that lock taken, as one that lands in that instant by
// chance does.
//
// CPython takes that lock with sem_wait, right after allocating the state,
// on a thread that has no state yet: once armed, the first sem_wait that
// returns on such a thread is that one. Every other sem_wait passes
// through. It needs nothing but libc and the interpreter.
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

std::atomic<SemWait> g_sem_wait{nullptr};
std::atomic<bool> g_armed{false};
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

void release() {
  char byte = 'x';
  if (g_holding.exchange(false)) (void)!write(g_release[1], &byte, 1);
}

// The parent's side of every fork lets a held thread go: the thread that
// forked may need the lock it holds (CPython deletes a state with it).
__attribute__((constructor)) void set_up() {
  real_sem_wait();
  (void)!pipe2(g_release, O_CLOEXEC);
  pthread_atfork(nullptr, release, nullptr);
}

}  // namespace

// Arms the hold: the next thread caught writes one byte to `held_fd`, then
// waits, the lock held, until release_hold() or a fork.
extern "C" void arm_hold(int held_fd) {
  g_held_fd.store(held_fd);
  g_armed.store(true);
}

// Disarms a hold that has caught no thread.
extern "C" void disarm_hold() { g_armed.store(false); }

// Lets a held thread go.
extern "C" void release_hold() { release(); }

extern "C" int sem_wait(sem_t* sem) {
  const int rc = real_sem_wait()(sem);
  if (rc == 0 && g_armed.load() && PyGILState_GetThisThreadState() == nullptr && g_armed.exchange(false)) {
    char byte = 'h';
    g_holding.store(true);
    (void)!write(g_held_fd.load(), &byte, 1);
    while (read(g_release[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  return rc;
}
