#include "util/runtime/cancellation.h"

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "util/logging/klog.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::util::runtime {

namespace asio = boost::asio;

std::shared_ptr<CancellationToken> CancellationToken::create() {
  return std::shared_ptr<CancellationToken>(new CancellationToken());
}

void CancellationToken::cancel() noexcept {
  std::vector<Task> running;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true)) return;
    running.reserve(tasks_.size());
    for (auto& [id, t] : tasks_) running.push_back(t);
  }
  for (auto& t : running) {
    try {
      asio::post(t.strand, [signal = t.signal] { signal->emit(asio::cancellation_type::terminal); });
    } catch (...) {
      // Posting fails only by allocation; the task still sees the flag at
      // its next check.
    }
  }
}

bool CancellationToken::spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string what) {
  QMK_ASSERT_LIVE_LOOP(ex);
  auto strand = asio::make_strand(std::move(ex));
  auto signal = std::make_shared<asio::cancellation_signal>();
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.load()) return false;
    id = next_id_++;
    tasks_.emplace(id, Task{strand, signal});
  }
  // Not under the lock: the task may start running inline, and spawn more.
  // A cancel() whose signal arrives before the task is connected to it is
  // seen by the task's own check of the flag.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [self = weak_from_this(), id, signal,
                                                               what = std::move(what)](std::exception_ptr e) {
                   if (e) {
                     const Error err = detail::escaped_exception(e);
                     klog::warn("background task failed", klog::kv("task", what), klog::kv("error", err.message));
                   }
                   if (auto token = self.lock()) token->finished(id);
                 }));
  return true;
}

void CancellationToken::finished(uint64_t id) noexcept {
  std::lock_guard lock(mu_);
  tasks_.erase(id);
}

size_t CancellationToken::active() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace quillmarsh::util::runtime
