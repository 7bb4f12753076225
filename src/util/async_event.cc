#include "util/async_event.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quillmarsh::util {

namespace asio = boost::asio;

AsyncEvent::AsyncEvent() : state_(std::make_shared<State>()) {}

void AsyncEvent::wake(std::list<std::shared_ptr<WaiterBase>>& woken) noexcept {
  for (auto& w : woken) {
    try {
      w->complete({});
    } catch (...) {
      // Posting fails only by allocation; that waiter stays parked until its
      // own cancellation or a later wake.
    }
  }
}

void AsyncEvent::notify_one() noexcept {
  std::list<std::shared_ptr<WaiterBase>> woken;
  {
    std::lock_guard lock(state_->mu);
    if (state_->waiters.empty()) {
      state_->permit = true;
    } else {
      woken.splice(woken.begin(), state_->waiters, state_->waiters.begin());
    }
  }
  wake(woken);
}

void AsyncEvent::notify_all() noexcept {
  std::list<std::shared_ptr<WaiterBase>> woken;
  {
    std::lock_guard lock(state_->mu);
    woken.swap(state_->waiters);
  }
  wake(woken);
}

void AsyncEvent::set() noexcept {
  std::list<std::shared_ptr<WaiterBase>> woken;
  {
    std::lock_guard lock(state_->mu);
    state_->latched = true;
    woken.swap(state_->waiters);
  }
  wake(woken);
}

void AsyncEvent::reset() noexcept {
  std::lock_guard lock(state_->mu);
  state_->latched = false;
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

void AsyncEvent::CancelHandler::operator()(asio::cancellation_type type) const {
  if (type == asio::cancellation_type::none) return;
  auto s = state.lock();
  auto w = waiter.lock();
  if (!s || !w) return;
  {
    std::lock_guard lock(s->mu);
    auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
    if (it == s->waiters.end()) return;  // already woken
    s->waiters.erase(it);
  }
  w->complete(asio::error::operation_aborted);
}

asio::awaitable<void> AsyncEvent::wait() { co_await async_wait(asio::use_awaitable); }

}  // namespace quillmarsh::util
