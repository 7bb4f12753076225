#include "util/waiter_list.h"

#include <boost/asio/error.hpp>

namespace quillmarsh::util {

namespace asio = boost::asio;

void WaiterList::wake(Waiters& woken) noexcept {
  for (auto& w : woken) {
    try {
      w->complete({});
    } catch (...) {
      // Posting fails only by allocation; that waiter stays parked until its
      // own cancellation or a later wake.
    }
  }
}

void WaiterList::CancelHandler::operator()(asio::cancellation_type type) const {
  if (type == asio::cancellation_type::none) return;
  auto l = list.lock();
  auto w = waiter.lock();
  if (!l || !w) return;
  {
    std::lock_guard lock(l->mu);
    auto it = std::find(l->waiters.begin(), l->waiters.end(), w);
    if (it == l->waiters.end()) return;  // already woken
    l->waiters.erase(it);
  }
  w->complete(asio::error::operation_aborted);
}

}  // namespace quillmarsh::util
