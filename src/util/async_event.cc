/*
 * Waking moves parked waiters to a local list under the state's mutex and wakes them only after
 * the mutex is let go, so no wake-up runs under that lock.
 */
#include "util/async_event.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quillmarsh::util {

namespace asio = boost::asio;

AsyncEvent::AsyncEvent() : state_(std::make_shared<State>()) {}

void AsyncEvent::notify_one() noexcept {
  WaiterList::Waiters woken;
  {
    std::lock_guard lock(state_->mu);
    if (state_->waiters.empty()) {
      state_->permit = true;
    } else {
      woken.splice(woken.begin(), state_->waiters, state_->waiters.begin());
    }
  }
  WaiterList::wake(woken);
}

void AsyncEvent::notify_all() noexcept {
  WaiterList::Waiters woken;
  {
    std::lock_guard lock(state_->mu);
    woken.swap(state_->waiters);
  }
  WaiterList::wake(woken);
}

void AsyncEvent::set() noexcept {
  WaiterList::Waiters woken;
  {
    std::lock_guard lock(state_->mu);
    state_->latched = true;
    woken.swap(state_->waiters);
  }
  WaiterList::wake(woken);
}

void AsyncEvent::reset() noexcept {
  std::lock_guard lock(state_->mu);
  state_->latched = false;
  // A permit kept before set() outlives the latch, because take_ready_locked returns on latched
  // without touching it. Left in place here, it would let the first wait after the reset complete
  // at once.
  state_->permit = false;
}

bool AsyncEvent::is_set() const {
  std::lock_guard lock(state_->mu);
  return state_->latched;
}

size_t AsyncEvent::waiter_count() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

asio::awaitable<void> AsyncEvent::wait() { co_await async_wait(asio::use_awaitable); }

}  // namespace quillmarsh::util
