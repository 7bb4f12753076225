#include "reader/tarnwick/decode_slots.h"

#include <algorithm>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "util/runtime/loop_check.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::reader::tarnwick {

namespace asio = boost::asio;

std::shared_ptr<DecodeSlots::Turn> DecodeSlots::queue(int64_t chunk_index) {
  auto turn = std::shared_ptr<Turn>(new Turn(this, std::make_shared<util::AsyncEvent>()));
  std::lock_guard lock(mu_);
  decide();
  if (free_ > 0 && waiting_.empty()) {
    --free_;
    turn->granted_->set();
  } else {
    turn->queued_ = waiting_.emplace(chunk_index, turn->granted_);
  }
  return turn;
}

asio::awaitable<DecodeSlots::Hold> DecodeSlots::acquire(std::shared_ptr<Turn> turn) {
  QMK_ASSERT_ON_A_LOOP();
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    granted = turn->granted_->is_set();
  }
  // A turn handed its slot already (mostly one that found a slot free)
  // takes it without a trip through the loop.
  if (!granted) {
    bool aborted = false;
    try {
      co_await turn->granted_->wait();
    } catch (...) {
      aborted = true;
    }
    if (aborted) {
      turn->give_up();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  {
    std::lock_guard lock(mu_);
    turn->done_ = true;
  }
  co_return Hold(this);
}

void DecodeSlots::Turn::give_up() noexcept {
  std::unique_lock lock(owner_->mu_);
  if (done_) return;
  done_ = true;
  // Still queued: leave the queue. Otherwise the slot was handed over
  // (release() sets the event under the lock) and goes on to the next
  // waiter.
  const bool queued = !granted_->is_set();
  if (queued) owner_->waiting_.erase(queued_);
  lock.unlock();
  if (!queued) owner_->release();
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
