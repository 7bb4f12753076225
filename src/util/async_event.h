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

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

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
          using H = decltype(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto waiter = std::make_shared<Waiter<H>>(std::move(handler));
          {
            std::unique_lock lock(state->mu);
            if (!state->take_ready_locked()) {
              state->waiters.push_back(waiter);
              if (slot.is_connected()) {
                slot.template emplace<CancelHandler>(CancelHandler{state, waiter});
              }
              return;
            }
          }
          waiter->complete({});
        },
        token);
  }

  // The coroutine form: throws system_error(operation_aborted) when the
  // awaiting coroutine is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };

  template <typename Handler>
  struct Waiter final : WaiterBase {
    // A coroutine's handler carries its own executor; a plain callback
    // without one completes on the system executor.
    using Executor = boost::asio::associated_executor_t<Handler>;
    explicit Waiter(Handler&& h)
        : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}

    void complete(boost::system::error_code ec) override {
      auto ex = work.get_executor();
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      work.reset();
    }

    Handler handler;
    boost::asio::executor_work_guard<Executor> work;
  };

  struct State {
    mutable std::mutex mu;
    bool permit = false;
    bool latched = false;
    std::list<std::shared_ptr<WaiterBase>> waiters;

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

  // Installed in the waiter's cancellation slot. It may run after the waiter
  // was woken, or after the event is gone: both are no-ops.
  struct CancelHandler {
    std::weak_ptr<State> state;
    std::weak_ptr<WaiterBase> waiter;
    void operator()(boost::asio::cancellation_type type) const;
  };

  static void wake(std::list<std::shared_ptr<WaiterBase>>& woken) noexcept;

  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::util
