// An asynchronous event for coroutines on any executor: one side waits, the
// other wakes it. Asio of this vintage has no such primitive.
//
// Three ways to wake:
//   notify_one()  wakes one waiter; with none parked it keeps one permit
//                 (never more) that the next wait consumes at once. For
//                 "something changed, one consumer should look".
//   notify_all()  wakes every waiter parked now and keeps no permit. For
//                 "state changed, everybody re-check".
//   set()         latches the event: every current and later wait completes
//                 at once until reset(). For "done", "closed", "ready".
//
// A wake-up is a hint to re-check shared state, not a hand-over of data: a
// waiter woken by notify_one whose coroutine is then destroyed takes the
// permit with it, so consumers loop on their own condition.
//
// Waiting honours the awaiting coroutine's cancellation slot (so a timer
// raced against the wait really ends it) and always completes through the
// waiter's own executor, never inline in the notifier.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include "util/waiter_list.h"

namespace quillmarsh::util {

class AsyncEvent {
  struct State;

 public:
  AsyncEvent();
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;
  void set() noexcept;
  void reset() noexcept;

  bool is_set() const;
  // Coroutines currently parked in a wait.
  size_t waiter_count() const;

  // Completes with success when woken (or at once when latched or a permit is
  // kept), with operation_aborted when the waiter is cancelled. Any
  // completion token; the handler signature is void(error_code).
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          // A coroutine's handler carries its own executor; a plain callback
          // without one completes on the system executor.
          WaiterList::park(state, std::move(handler), boost::asio::system_executor(),
                           [&] { return state->take_ready_locked(); });
        },
        token);
  }

  // The coroutine form: throws system_error(operation_aborted) when the
  // awaiting coroutine is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  struct State : WaiterList {
    bool permit = false;
    bool latched = false;

    // True when a wait may complete at once (consumes a kept permit).
    bool take_ready_locked() noexcept {
      if (latched) return true;
      if (permit) {
        permit = false;
        return true;
      }
      return false;
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::util
