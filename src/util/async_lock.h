// An asynchronous lock with one holder and no data, for coroutines on any
// executor. Asio of this vintage has none.
//
// A release wakes every waiter and each tries again, rather than handing the
// lock to one of them: a waiter whose coroutine is cancelled or destroyed
// after being woken then cannot take the lock with it. Waiting honours the
// awaiting coroutine's cancellation slot, so a time limit raced against
// async_lock really ends the wait.
#pragma once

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
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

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
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };

  template <typename Handler>
  struct Waiter final : WaiterBase {
    using Executor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
    explicit Waiter(Handler&& h, boost::asio::any_io_executor fallback)
        : handler(std::move(h)),
          work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, fallback))) {}

    void complete(boost::system::error_code ec) override {
      auto ex = work.get_executor();
      // Always through the handler's own executor, never inline: the caller
      // may hold locks or run on a foreign thread.
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      work.reset();
    }

    Handler handler;
    boost::asio::executor_work_guard<Executor> work;
  };

  struct State {
    std::mutex mu;
    bool held = false;
    std::list<std::shared_ptr<WaiterBase>> waiters;

    void unlock() noexcept;
  };

  // Installed in the waiter's cancellation slot. It may run after the waiter
  // was already woken, or after the lock is gone: both are no-ops.
  struct CancelHandler {
    std::weak_ptr<State> state;
    std::weak_ptr<WaiterBase> waiter;
    void operator()(boost::asio::cancellation_type type) const;
  };

  // Completes when the lock was seen free (not taken), or with
  // operation_aborted when cancelled.
  template <typename Token>
  auto async_wait_released(boost::asio::any_io_executor fallback, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_, fallback](auto handler) {
          using H = decltype(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto waiter = std::make_shared<Waiter<H>>(std::move(handler), fallback);
          std::unique_lock lock(state->mu);
          if (!state->held) {
            lock.unlock();
            waiter->complete({});
            return;
          }
          state->waiters.push_back(waiter);
          if (slot.is_connected()) {
            slot.template emplace<CancelHandler>(CancelHandler{state, waiter});
          }
        },
        token);
  }

  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::util
