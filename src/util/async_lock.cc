/*
 * Taking the lock is a loop: async_lock tries, parks until a release and tries again, while a
 * guard's release clears held and wakes whoever was parked.
 */
#include "util/async_lock.h"

#include <boost/asio/this_coro.hpp>

namespace quillmarsh::util {

namespace asio = boost::asio;

AsyncLock::AsyncLock() : state_(std::make_shared<State>()) {}

void AsyncLock::State::unlock() noexcept {
  Waiters woken;
  {
    std::lock_guard lock(mu);
    held = false;
    woken.swap(waiters);
  }
  wake(woken);
}

void AsyncLock::Guard::release() noexcept {
  if (state_) {
    state_->unlock();
    // Drops the state so that a second release, or the destructor after an explicit one, does
    // nothing.
    state_.reset();
  }
}

AsyncLock::Guard AsyncLock::try_lock() {
  std::lock_guard lock(state_->mu);
  if (state_->held) return Guard();
  state_->held = true;
  return Guard(state_);
}

bool AsyncLock::is_locked() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

size_t AsyncLock::waiter_count() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

asio::awaitable<AsyncLock::Guard> AsyncLock::async_lock() {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // If one release wakes three waiters, at most one gets a guard here; the others park again.
    Guard g = try_lock();
    if (g) co_return g;
    // Throws operation_aborted when the coroutine is cancelled meanwhile.
    co_await async_wait_released(ex, asio::use_awaitable);
  }
}

}  // namespace quillmarsh::util
