// The telemetry client of one host: records from every connection to the
// host are queued in memory and sent in batches, each record at most once.
//
// Three triggers flush the queue: a timer every flush interval, the count
// trigger when the queue reaches the batch size, and the bounded flushes of a
// finishing connection and of close. Each flush sends every queued record as
// one request; a failed batch is logged at DEBUG and discarded.
//
// The timer and the count-triggered flushes run on the process-wide
// telemetry executor, never on a session's runtime (which may stop while
// other sessions still use the client). flush_bounded and close run on the
// caller's coroutine.
//
// A client belongs to the process it was made in, with its queue, its timer
// and the batch it may have in flight: in a child forked from that process
// (inherited()) the parent still sends them, and only the parent's threads
// can end an upload. There the client takes no records and its flushes and
// close return at once, never waiting for the parent's upload; the registry
// gives the child's sessions a client of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "kernel_error/result.h"
#include "util/async_lock.h"
#include "util/runtime/runtime.h"
#include "telemetry/exporter.h"
#include "telemetry/model.h"
#include "telemetry/telemetry_config.h"

namespace quillmarsh::telemetry {

enum class ClientLifecycle : uint8_t { Active = 0, Closing = 1, Closed = 2 };

class TelemetryClient : public std::enable_shared_from_this<TelemetryClient> {
 public:
  // Copies batch_size, flush_interval and close_flush_timeout and starts the
  // timer on the telemetry executor. A zero flush interval is an internal
  // fault (callers build real telemetry only with a non-zero one).
  static Result<std::shared_ptr<TelemetryClient>> create(const TelemetryConfig& settings,
                                                         std::shared_ptr<TelemetryExporter> exporter);

  ~TelemetryClient();
  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  // Queues a record, or drops it once the client is closing or closed, or
  // inherited. Never waits for the network; may start a count-triggered
  // flush.
  void enqueue(TelemetryFrontendLog record);

  // Takes every queued record, in arrival order.
  std::vector<TelemetryFrontendLog> drain_pending();

  // Flushes once unless another flush is running.
  static boost::asio::awaitable<void> flush_once_if_idle(std::shared_ptr<TelemetryClient> self);
  // Waits for any running flush, then flushes once.
  boost::asio::awaitable<void> flush_once_wait();
  // flush_once_wait within close_flush_timeout (the wait for the running
  // flush included). A flush cut off by the limit is abandoned; what it had
  // drained is lost. Returns at once once the client is closed, and in a
  // forked child.
  boost::asio::awaitable<void> flush_bounded();
  // Stops the timer and makes one last bounded flush. Only the first call
  // does anything; a second one returns at once, even while the first runs.
  // Does nothing in a forked child.
  boost::asio::awaitable<void> close();

  ClientLifecycle lifecycle() const noexcept { return static_cast<ClientLifecycle>(lifecycle_.load()); }
  size_t pending_count() const noexcept { return pending_count_.load(); }
  const std::shared_ptr<TelemetryExporter>& exporter() const noexcept { return exporter_; }
  // True in a child forked after the client was made.
  bool inherited() const noexcept { return origin_.inherited(); }

 private:
  TelemetryClient(const TelemetryConfig& settings, std::shared_ptr<TelemetryExporter> exporter);
  static boost::asio::awaitable<void> start_timer(std::weak_ptr<TelemetryClient> weak,
                                                  std::chrono::nanoseconds interval);
  static boost::asio::awaitable<void> flush_holding(std::shared_ptr<TelemetryClient> self,
                                                    util::AsyncLock::Guard guard);
  void spawn_count_flush();

  util::runtime::Origin origin_;
  boost::asio::any_io_executor executor_;
  std::chrono::nanoseconds flush_interval_;
  std::chrono::nanoseconds close_flush_timeout_;
  std::shared_ptr<TelemetryExporter> exporter_;
  size_t batch_size_;

  std::mutex pending_mu_;
  std::vector<TelemetryFrontendLog> pending_;
  std::atomic<size_t> pending_count_{0};

  util::AsyncLock flush_lock_;

  // The timer task's abort switch; empty after close.
  std::mutex timer_mu_;
  std::shared_ptr<boost::asio::cancellation_signal> timer_;

  std::atomic<uint8_t> lifecycle_{static_cast<uint8_t>(ClientLifecycle::Active)};
};

}  // namespace quillmarsh::telemetry
