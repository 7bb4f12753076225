// The decoding slots of one presigned-link pipeline: how many downloaded
// chunks may be decoded at once on the runtime's compute pool, and which
// waiting chunk goes next (the one nearest the consumer).
//
// Decoding a chunk keeps a thread busy for milliseconds. It runs on the
// compute pool, so the loops go on with their I/O meanwhile; the slots keep
// the pool's queue in the consumer's order (a chunk waiting for a slot is
// passed by one nearer the consumer) instead of first come, first served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "util/async_event.h"

namespace quillmarsh::reader::tarnwick {

class DecodeSlots {
 public:
  // `slots` at most at once; 0 decides at the first acquire, from the
  // runtime serving it (its compute threads).
  explicit DecodeSlots(size_t slots = 0) : free_(slots), decided_(slots > 0) {}
  DecodeSlots(const DecodeSlots&) = delete;
  DecodeSlots& operator=(const DecodeSlots&) = delete;

  // Holds a slot until destroyed.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(DecodeSlots* owner) : owner_(owner) {}
    Hold(Hold&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    DecodeSlots* owner_ = nullptr;
  };

  // A chunk's place in the queue for a slot, taken at once and waited for
  // with acquire(). Dropped unawaited, it leaves the queue, or gives back
  // the slot already handed to it.
  class Turn {
   public:
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { give_up(); }

   private:
    friend class DecodeSlots;
    Turn(DecodeSlots* owner, std::shared_ptr<util::AsyncEvent> granted) : owner_(owner), granted_(std::move(granted)) {}
    void give_up() noexcept;

    DecodeSlots* owner_;
    std::shared_ptr<util::AsyncEvent> granted_;  // set when a slot is handed to this turn
    std::multimap<int64_t, std::shared_ptr<util::AsyncEvent>>::iterator queued_;
    bool done_ = false;  // taken by acquire(), or given up
  };

  // Queues chunk `chunk_index` now, without waiting; its turn comes at once
  // when a slot is free and nobody waits, else when a slot is released to it
  // (lowest chunk index first). For a caller that goes through the chunks in
  // order while the tasks that wait start in any order: the slots go to the
  // chunks in the caller's order, not in the order their tasks happen to run.
  std::shared_ptr<Turn> queue(int64_t chunk_index);
  // The slot of `turn`, once it comes. A waiter whose coroutine is cancelled
  // leaves the queue (the awaiting coroutine sees operation_aborted); a slot
  // already handed to it goes on.
  boost::asio::awaitable<Hold> acquire(std::shared_ptr<Turn> turn);
  // queue() and acquire() in one.
  boost::asio::awaitable<Hold> acquire(int64_t chunk_index) { return acquire(queue(chunk_index)); }

  // Diagnostics and tests.
  size_t free_slots() const;
  size_t waiting() const;

 private:
  void release() noexcept;
  // Settles the number of slots on first use (under the lock).
  void decide();

  mutable std::mutex mu_;
  size_t free_;
  bool decided_;
  // Each waiter's event is set when a slot is handed to it.
  std::multimap<int64_t, std::shared_ptr<util::AsyncEvent>> waiting_;
};

}  // namespace quillmarsh::reader::tarnwick
