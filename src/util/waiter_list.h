// The parked waiters of an asynchronous primitive for coroutines (AsyncEvent,
// AsyncLock): completion handlers kept under the primitive's mutex, each
// completed through its own executor, never inline in the thread that wakes
// it, and taken out again by the awaiting coroutine's cancellation.
#pragma once

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace quillmarsh::util {

// A primitive's shared state derives from it: `mu` guards the list and the
// primitive's own fields alike, so that "may this wait complete at once?"
// and "park it" are one step.
struct WaiterList {
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  using Waiters = std::list<std::shared_ptr<Waiter>>;

  mutable std::mutex mu;
  Waiters waiters;  // guarded by mu

  // The body of an async_initiate: completes `handler` with success at once
  // when `ready()`, asked with `mu` held, says so, and otherwise parks it
  // until a wake or its cancellation (operation_aborted). `fallback` is the
  // executor of a handler that names none.
  template <typename Handler, typename Fallback, typename Ready>
  static void park(const std::shared_ptr<WaiterList>& list, Handler handler, const Fallback& fallback, Ready&& ready) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<HandlerWaiter<Handler, Fallback>>(std::move(handler), fallback);
    {
      std::lock_guard lock(list->mu);
      if (!ready()) {
        list->waiters.push_back(waiter);
        if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{list, waiter});
        return;
      }
    }
    waiter->complete({});
  }

  // Completes every waiter taken off the list with success; call it with
  // `mu` released.
  static void wake(Waiters& woken) noexcept;

 private:
  template <typename Handler, typename Fallback>
  struct HandlerWaiter final : Waiter {
    using Executor = boost::asio::associated_executor_t<Handler, Fallback>;
    HandlerWaiter(Handler&& h, const Fallback& fallback)
        : handler(std::move(h)),
          work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, fallback))) {}

    void complete(boost::system::error_code ec) override {
      auto ex = work.get_executor();
      // Always through the handler's own executor, never inline: the caller
      // may hold locks or run on a foreign thread. The work goes with the
      // handler and ends where it runs (or where its io_context drops it):
      // once posted, the handler may run, its coroutine end and its
      // io_context be destroyed before this thread would let go of it.
      boost::asio::post(ex, [h = std::move(handler), ec, w = std::move(work)]() mutable { std::move(h)(ec); });
    }

    Handler handler;
    boost::asio::executor_work_guard<Executor> work;
  };

  // Installed in the waiter's cancellation slot. It may run after the waiter
  // was woken, or after the primitive is gone: both are no-ops.
  struct CancelHandler {
    std::weak_ptr<WaiterList> list;
    std::weak_ptr<Waiter> waiter;
    void operator()(boost::asio::cancellation_type type) const;
  };
};

}  // namespace quillmarsh::util
