#include "reader/tarnwick/decode_slots.h"

#include <algorithm>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "util/runtime/loop_check.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::reader::tarnwick {

namespace asio = boost::asio;

asio::awaitable<DecodeSlots::Hold> DecodeSlots::acquire(int64_t chunk_index) {
  QMK_ASSERT_ON_A_LOOP();
  auto granted = std::make_shared<util::AsyncEvent>();
  std::multimap<int64_t, std::shared_ptr<util::AsyncEvent>>::iterator place;
  {
    std::lock_guard lock(mu_);
    decide();
    if (free_ > 0 && waiting_.empty()) {
      --free_;
      co_return Hold(this);
    }
    place = waiting_.emplace(chunk_index, granted);
  }
  bool aborted = false;
  try {
    co_await granted->wait();
  } catch (...) {
    aborted = true;
  }
  if (aborted) {
    std::unique_lock lock(mu_);
    // Still queued: leave the queue. Otherwise the slot was handed over
    // meanwhile and goes on to the next waiter.
    const bool queued = !granted->is_set();
    if (queued) waiting_.erase(place);
    lock.unlock();
    if (!queued) release();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return Hold(this);
}

std::optional<DecodeSlots::Hold> DecodeSlots::try_acquire() {
  std::lock_guard lock(mu_);
  decide();
  if (free_ == 0 || !waiting_.empty()) return std::nullopt;
  --free_;
  return std::optional<Hold>(std::in_place, this);
}

void DecodeSlots::decide() {
  if (decided_) return;
  const util::runtime::Runtime* rt = util::runtime::current_runtime();
  free_ = rt != nullptr ? rt->compute_threads() : std::max(1u, std::thread::hardware_concurrency());
  decided_ = true;
}

void DecodeSlots::release() noexcept {
  std::shared_ptr<util::AsyncEvent> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    auto first = waiting_.begin();
    next = std::move(first->second);
    waiting_.erase(first);
    // Set under the lock: an aborting waiter reads it under the lock too.
    next->set();
  }
}

size_t DecodeSlots::free_slots() const {
  std::lock_guard lock(mu_);
  return free_;
}

size_t DecodeSlots::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace quillmarsh::reader::tarnwick
