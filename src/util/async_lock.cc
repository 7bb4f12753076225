#include "util/async_lock.h"

#include <algorithm>
#include <vector>

#include <boost/asio/this_coro.hpp>

namespace quillmarsh::util {

namespace asio = boost::asio;

AsyncLock::AsyncLock() : state_(std::make_shared<State>()) {}

void AsyncLock::State::unlock() noexcept {
  std::list<std::shared_ptr<WaiterBase>> woken;
  {
    std::lock_guard lock(mu);
    held = false;
    woken.swap(waiters);
  }
  for (auto& w : woken) {
    try {
      w->complete({});
    } catch (...) {
      // Posting can only fail by allocation; that waiter then stays parked
      // until its own cancellation or the next release.
    }
  }
}

void AsyncLock::Guard::release() noexcept {
  if (state_) {
    state_->unlock();
    state_.reset();
  }
}

void AsyncLock::CancelHandler::operator()(asio::cancellation_type type) const {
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
    Guard g = try_lock();
    if (g) co_return g;
    // Throws operation_aborted when the coroutine is cancelled meanwhile.
    co_await async_wait_released(ex, asio::use_awaitable);
  }
}

}  // namespace quillmarsh::util
