#include "util/at_fork.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>

namespace quillmarsh::util::at_fork {

constinit std::atomic<uint64_t> detail::g_generation{0};

namespace {

constexpr size_t kPlaces = static_cast<size_t>(Place::kCount);
constexpr size_t kPerPlace = 4;
constexpr size_t kChildHooks = 4;

// Filled when the library is loaded; read by the fork handler. Everything
// here is constant-initialised: nothing of the handler is made lazily.
constinit std::array<std::array<std::atomic<std::mutex*>, kPerPlace>, kPlaces> g_process_locks{};
constinit std::array<std::atomic<void (*)() noexcept>, kChildHooks> g_child_hooks{};

constinit thread_local bool tl_library_thread = false;

template <typename Slots, typename T>
void fill_first_free(Slots& slots, T value) noexcept {
  for (auto& slot : slots) {
    T expected = nullptr;
    if (slot.compare_exchange_strong(expected, value)) return;
  }
  // More than the handler has room for: a fault of the library's own
  // making, found by its first test run.
  std::abort();
}

void lock_place(Place place) noexcept {
  for (auto& slot : g_process_locks[static_cast<size_t>(place)]) {
    if (std::mutex* mu = slot.load(std::memory_order_acquire)) mu->lock();
  }
}

void unlock_place(Place place) noexcept {
  auto& slots = g_process_locks[static_cast<size_t>(place)];
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    if (std::mutex* mu = it->load(std::memory_order_acquire)) mu->unlock();
  }
}

}  // namespace

// The ObjectLocks that exist, in the order they were made.
struct ObjectList {
  static constinit inline std::mutex mu;
  static constinit inline ListedLock* first = nullptr;
  static constinit inline ListedLock* last = nullptr;

  static void link(ListedLock& l) noexcept {
    std::lock_guard guard(mu);
    l.prev_ = last;
    (last != nullptr ? last->next_ : first) = &l;
    last = &l;
  }
  static void unlink(ListedLock& l) noexcept {
    std::lock_guard guard(mu);
    (l.prev_ != nullptr ? l.prev_->next_ : first) = l.next_;
    (l.next_ != nullptr ? l.next_->prev_ : last) = l.prev_;
  }
  static void lock_all() noexcept {
    mu.lock();
    for (ListedLock* l = first; l != nullptr; l = l->next_) l->lock_(l->mutex_);
  }
  static void unlock_all() noexcept {
    for (ListedLock* l = last; l != nullptr; l = l->prev_) l->unlock_(l->mutex_);
    mu.unlock();
  }
  static void renew_all() noexcept {
    for (ListedLock* l = last; l != nullptr; l = l->prev_) l->renew_(l->mutex_);
    mu.unlock();
  }
};

namespace {

constexpr size_t kObjects = static_cast<size_t>(Place::Objects);

void before_fork() noexcept {
  for (size_t p = 0; p < kObjects; ++p) lock_place(static_cast<Place>(p));
  ObjectList::lock_all();
  for (size_t p = kObjects + 1; p < kPlaces; ++p) lock_place(static_cast<Place>(p));
}

// Process locks are plain mutexes, which any thread may unlock; object
// locks may be shared mutexes, which the child makes anew.
void release_after_fork(bool child) noexcept {
  for (size_t p = kPlaces - 1; p > kObjects; --p) unlock_place(static_cast<Place>(p));
  if (child) {
    ObjectList::renew_all();
  } else {
    ObjectList::unlock_all();
  }
  for (size_t p = kObjects; p-- > 0;) unlock_place(static_cast<Place>(p));
}

void in_parent() noexcept { release_after_fork(false); }

void in_child() noexcept {
  detail::g_generation.fetch_add(1, std::memory_order_acq_rel);
  for (auto& hook : g_child_hooks) {
    if (auto* reset = hook.load(std::memory_order_acquire)) reset();
  }
  release_after_fork(true);
}

// In place when the library is loaded, before any thread of the library
// exists: a host may fork while another of its threads makes the process's
// first call.
[[maybe_unused]] const bool g_handler_installed = pthread_atfork(before_fork, in_parent, in_child) == 0;

}  // namespace

ListedLock::ListedLock(void* mutex, Op lock, Op unlock, Op renew) noexcept
    : mutex_(mutex), lock_(lock), unlock_(unlock), renew_(renew) {
  ObjectList::link(*this);
}
ListedLock::~ListedLock() { ObjectList::unlink(*this); }

ProcessLock::ProcessLock(Place place) noexcept {
  fill_first_free(g_process_locks[static_cast<size_t>(place)], static_cast<std::mutex*>(this));
}

void on_child(void (*reset)() noexcept) noexcept { fill_first_free(g_child_hooks, reset); }

void mark_library_thread() noexcept { tl_library_thread = true; }
bool started_by_library() noexcept { return tl_library_thread; }

void HostCallback::end_if_forked_here() noexcept {
  // The parent's threads, loops and connections are not this process's: the
  // child never goes back to the work the callback interrupted.
  if (tl_library_thread) _exit(kForkedCallbackExitStatus);
}

}  // namespace quillmarsh::util::at_fork
