#include "util/fan_out.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

namespace quillmarsh::util {
namespace {

// What the caller and its helpers share. Helpers hold it by a share of their
// own: one that starts late still finds the counters, and finds no piece.
struct Shared {
  const std::function<void(size_t)>* piece = nullptr;  // the caller's; used only while a piece is unfinished
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> ended{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr error;
};

// Takes pieces until none is left. A piece taken counts as ended whether it
// ran, threw, or was skipped after a failure.
void take_pieces(Shared& s) {
  for (size_t i = s.next.fetch_add(1); i < s.n; i = s.next.fetch_add(1)) {
    if (!s.failed.load()) {
      try {
        (*s.piece)(i);
      } catch (...) {
        std::lock_guard lock(s.mu);
        if (!s.error) s.error = std::current_exception();
        s.failed.store(true);
      }
    }
    // The caller may return as soon as the count is complete; the share
    // this thread holds keeps the counter alive for the notification.
    if (s.ended.fetch_add(1) + 1 == s.n) s.ended.notify_all();
  }
}

}  // namespace

void run_pieces(const FanOut& fan_out, size_t n, const std::function<void(size_t)>& piece) {
  if (n == 0) return;
  auto s = std::make_shared<Shared>();
  s->piece = &piece;
  s->n = n;
  if (fan_out.parallel() && n > 1) {
    const size_t helpers = std::min(fan_out.helpers, n - 1);
    for (size_t h = 0; h < helpers; ++h) {
      try {
        fan_out.post([s] { take_pieces(*s); });
      } catch (...) {
        break;  // a place that cannot take more: the caller does the rest
      }
    }
  }
  take_pieces(*s);
  // Only pieces already running elsewhere are left: wait for them.
  for (size_t seen = s->ended.load(); seen < n; seen = s->ended.load()) s->ended.wait(seen);
  if (s->error) std::rethrow_exception(s->error);
}

}  // namespace quillmarsh::util
