#include "telemetry/client.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "telemetry/executor.h"
#include "util/logging/klog.h"

namespace quillmarsh::telemetry {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completion of the client's own background tasks. Cancellation is their
// normal way to end; anything else escaping is a bug worth a line in the log.
struct BackgroundDone {
  const char* what;
  void operator()(std::exception_ptr e) const noexcept {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      if (se.code() == asio::error::operation_aborted) return;
      klog::event(klog::Level::Debug, kExporterLogTarget, nullptr, "telemetry task failed",
                  klog::kv("task", std::string_view(what)), klog::kv("error", std::string_view(se.what())));
    } catch (const std::exception& ex) {
      klog::event(klog::Level::Debug, kExporterLogTarget, nullptr, "telemetry task failed",
                  klog::kv("task", std::string_view(what)), klog::kv("error", std::string_view(ex.what())));
    } catch (...) {
    }
  }
};

// The timer's abort switch lives as long as the task it can cancel.
struct TimerDone {
  std::shared_ptr<asio::cancellation_signal> signal;
  void operator()(std::exception_ptr e) const noexcept { BackgroundDone{"telemetry timer"}(e); }
};

void abort_timer(const asio::any_io_executor& ex, std::shared_ptr<asio::cancellation_signal> signal) {
  if (!signal) return;
  try {
    // The signal is only ever touched on the telemetry executor's one thread.
    asio::post(ex, [signal] { signal->emit(asio::cancellation_type::terminal); });
  } catch (...) {
  }
}

}  // namespace

TelemetryClient::TelemetryClient(const TelemetryConfig& settings, std::shared_ptr<TelemetryExporter> exporter)
    : executor_(telemetry_executor()),
      flush_interval_(settings.flush_interval),
      close_flush_timeout_(settings.close_flush_timeout),
      exporter_(std::move(exporter)),
      batch_size_(settings.batch_size) {}

Result<std::shared_ptr<TelemetryClient>> TelemetryClient::create(const TelemetryConfig& settings,
                                                                 std::shared_ptr<TelemetryExporter> exporter) {
  if (settings.flush_interval <= std::chrono::nanoseconds::zero()) {
    return Error::internal().with_message(
        "TelemetryClient requires a non-zero flush interval; TelemetryRuntime should filter invalid configs");
  }
  std::shared_ptr<TelemetryClient> client(new TelemetryClient(settings, std::move(exporter)));
  auto signal = std::make_shared<asio::cancellation_signal>();
  {
    std::lock_guard lock(client->timer_mu_);
    client->timer_ = signal;
  }
  auto slot = signal->slot();
  QMK_ASSERT_LIVE_LOOP(client->executor_);
  asio::co_spawn(client->executor_, start_timer(client, client->flush_interval_),
                 asio::bind_cancellation_slot(slot, TimerDone{std::move(signal)}));
  return client;
}

TelemetryClient::~TelemetryClient() {
  // The timer would end at its next wake-up anyway; ending it now frees it.
  // In a forked child the timer runs on the parent's loop, never touched.
  if (!inherited()) abort_timer(executor_, std::move(timer_));
}

asio::awaitable<void> TelemetryClient::start_timer(std::weak_ptr<TelemetryClient> weak,
                                                   std::chrono::nanoseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    std::shared_ptr<TelemetryClient> self = weak.lock();
    if (!self || self->lifecycle() != ClientLifecycle::Active) co_return;
    // Only this flush holds the client; the sleep holds nothing.
    co_await flush_once_if_idle(std::move(self));
  }
}

void TelemetryClient::enqueue(TelemetryFrontendLog record) {
  // A forked child's record would wait in the parent's queue, which only the
  // parent flushes: the child sends nothing of it.
  if (lifecycle() != ClientLifecycle::Active || inherited()) return;
  size_t before = 0;
  try {
    std::lock_guard lock(pending_mu_);
    pending_.push_back(std::move(record));
    before = pending_count_.fetch_add(1);
  } catch (...) {
    return;  // out of memory: the record is dropped, the caller never fails
  }
  if (before + 1 >= batch_size_) spawn_count_flush();
}

void TelemetryClient::spawn_count_flush() {
  QMK_ASSERT_LIVE_LOOP(executor_);
  try {
    asio::co_spawn(executor_, flush_once_if_idle(shared_from_this()), BackgroundDone{"telemetry flush"});
  } catch (...) {
    // The records stay queued for the next trigger.
  }
}

std::vector<TelemetryFrontendLog> TelemetryClient::drain_pending() {
  std::vector<TelemetryFrontendLog> out;
  {
    std::lock_guard lock(pending_mu_);
    out.swap(pending_);
  }
  pending_count_.fetch_sub(out.size());
  return out;
}

asio::awaitable<void> TelemetryClient::flush_holding(std::shared_ptr<TelemetryClient> self,
                                                     util::AsyncLock::Guard guard) {
  std::vector<TelemetryFrontendLog> records = self->drain_pending();
  if (records.empty()) co_return;
  // One flush, one request, however many records were queued.
  co_await export_batch(self->exporter_, std::move(records));
  guard.release();
}

asio::awaitable<void> TelemetryClient::flush_once_if_idle(std::shared_ptr<TelemetryClient> self) {
  util::AsyncLock::Guard guard = self->flush_lock_.try_lock();
  if (!guard) co_return;
  co_await flush_holding(std::move(self), std::move(guard));
}

asio::awaitable<void> TelemetryClient::flush_once_wait() {
  std::shared_ptr<TelemetryClient> self = shared_from_this();
  // The flush lock may be held by an upload of the parent's, which never
  // ends here.
  if (self->inherited()) co_return;
  util::AsyncLock::Guard guard = co_await self->flush_lock_.async_lock();
  co_await flush_holding(std::move(self), std::move(guard));
}

asio::awaitable<void> TelemetryClient::flush_bounded() {
  std::shared_ptr<TelemetryClient> self = shared_from_this();
  if (self->lifecycle() == ClientLifecycle::Closed || self->inherited()) co_return;

  using Clock = std::chrono::steady_clock;
  const auto timeout = std::max(self->close_flush_timeout_, std::chrono::nanoseconds::zero());
  const auto now = Clock::now().time_since_epoch();
  Clock::duration::rep deadline = 0;
  if (__builtin_add_overflow(now.count(), std::chrono::duration_cast<Clock::duration>(timeout).count(), &deadline)) {
    // A deadline beyond the clock's range is no deadline.
    co_await self->flush_once_wait();
    co_return;
  }
  asio::steady_timer limit(co_await asio::this_coro::executor, Clock::time_point(Clock::duration(deadline)));
  // The loser is cancelled and awaited: a flush cut off here unwinds, which
  // releases the flush lock and abandons its export.
  co_await (self->flush_once_wait() || limit.async_wait(asio::use_awaitable));
}

asio::awaitable<void> TelemetryClient::close() {
  std::shared_ptr<TelemetryClient> self = shared_from_this();
  // The parent's to close, with its timer and queue.
  if (self->inherited()) co_return;
  uint8_t expected = static_cast<uint8_t>(ClientLifecycle::Active);
  if (!self->lifecycle_.compare_exchange_strong(expected, static_cast<uint8_t>(ClientLifecycle::Closing))) {
    co_return;
  }
  std::shared_ptr<asio::cancellation_signal> timer;
  {
    std::lock_guard lock(self->timer_mu_);
    timer.swap(self->timer_);
  }
  // A flush the timer has in progress is abandoned with it.
  abort_timer(self->executor_, std::move(timer));

  struct MarkClosed {
    TelemetryClient* client;
    ~MarkClosed() { client->lifecycle_.store(static_cast<uint8_t>(ClientLifecycle::Closed)); }
  } mark{self.get()};
  co_await self->flush_bounded();
}

}  // namespace quillmarsh::telemetry
