#include "util/exit_barrier.h"

#include <pthread.h>
#include <unistd.h>

namespace quillmarsh::util::exit_barrier {

constinit std::atomic<bool> detail::g_closed{false};

namespace {
constinit std::atomic<bool (*)() noexcept> g_probe{nullptr};
// Set before g_begun and read after it (both sequentially consistent, as
// the lock-wait marks are): a thread either sees the exit begun, or the
// exit handler sees its mark.
constinit std::atomic<bool> g_holds_lock{false};
constinit std::atomic<bool> g_begun{false};
constinit std::atomic<int> g_stopped{0};

// The calling library thread's marks; null on any other thread.
constinit thread_local ThreadMarks* tl_marks = nullptr;
}  // namespace

void set_host_lock_probe(bool (*held)() noexcept) noexcept { g_probe.store(held); }

void begin() noexcept {
  bool (*const probe)() noexcept = g_probe.load();
  g_holds_lock.store(probe != nullptr && probe());
  g_begun.store(true);
}

bool begun() noexcept { return g_begun.load(std::memory_order_acquire); }

void close() noexcept { detail::g_closed.store(true, std::memory_order_release); }

void mark_library_thread(ThreadMarks* marks) noexcept { tl_marks = marks; }

bool begin_lock_wait() noexcept {
  if (tl_marks != nullptr) tl_marks->lock_waits.fetch_add(1);
  return !(g_begun.load() && g_holds_lock.load());
}

void end_lock_wait() noexcept {
  if (tl_marks != nullptr) tl_marks->lock_waits.fetch_sub(1);
}

bool given_up(const ThreadMarks& marks) noexcept {
  return marks.given_up.load() || (g_holds_lock.load() && marks.lock_waits.load() > 0);
}

int stopped_threads() noexcept { return g_stopped.load(); }

void detail::stop_if_given_up(void (*let_go)() noexcept) noexcept {
  // A host's thread, or one the handler did not give up on.
  if (tl_marks == nullptr || !tl_marks->given_up.load()) return;
  if (let_go != nullptr) let_go();
  g_stopped.fetch_add(1);
  // For good: not even a host's pthread_cancel ends the wait, as its unwind
  // would run the library's destructors.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  for (;;) pause();
}

}  // namespace quillmarsh::util::exit_barrier
