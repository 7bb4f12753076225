// An asynchronous lock with one holder and no data, for coroutines on any
// executor. Asio of this vintage has none.
//
// A release wakes every waiter and each tries again, rather than handing the
// lock to one of them: a waiter whose coroutine is cancelled or destroyed
// after being woken then cannot take the lock with it. Waiting honours the
// awaiting coroutine's cancellation slot, so a time limit raced against
// async_lock really ends the wait.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "util/waiter_list.h"

namespace quillmarsh::util {

class AsyncLock {
  struct State;

 public:
  // Holds the lock while alive; releasing it (also by unwinding a cancelled
  // coroutine) wakes the waiters.
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Guard() { release(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }
    void release() noexcept;

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // The lock when it is free, else an empty guard. Never waits.
  Guard try_lock();

  // Waits until the lock is taken. Cancellation of the awaiting coroutine
  // ends the wait with a system_error (operation_aborted).
  boost::asio::awaitable<Guard> async_lock();

  bool is_locked() const;
  // Coroutines currently parked in async_lock.
  size_t waiter_count() const;

 private:
  struct State : WaiterList {
    bool held = false;

    void unlock() noexcept;
  };

  // Completes when the lock was seen free (not taken), or with
  // operation_aborted when cancelled.
  template <typename Token>
  auto async_wait_released(boost::asio::any_io_executor fallback, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_, fallback](auto handler) {
          WaiterList::park(state, std::move(handler), fallback, [&] { return !state->held; });
        },
        token);
  }

  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::util
