// Test doubles and helpers shared by the telemetry tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "support/peers.h"
#include "telemetry/exporter.h"
#include "telemetry/telemetry_config.h"
#include "util/async_lock.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::telemetry::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using quillmarsh::testing::run_on;
using quillmarsh::testing::wait_until;

// Enabled settings; the defaults keep the timer and the count trigger out of
// a test's way.
TelemetryConfig enabled_settings(size_t batch_size = 1000, std::chrono::nanoseconds interval = 1h,
                                 std::chrono::nanoseconds close_timeout = 10s);

// A record told apart by its event id.
TelemetryFrontendLog record_with_id(const std::string& id);

// A unique host text per call, so tests never share registry entries or
// circuit breakers.
std::string unique_host(const std::string& stem);

// The local warehouse service (a Python child process, killed when this
// goes), with its telemetry endpoint at the root of `base_url()`.
class WarehouseProcess {
 public:
  WarehouseProcess();
  ~WarehouseProcess();
  WarehouseProcess(const WarehouseProcess&) = delete;
  WarehouseProcess& operator=(const WarehouseProcess&) = delete;

  uint16_t port() const { return service_.http_port(); }
  std::string base_url() const;  // http://127.0.0.1:port

  // "ok", "500", "delay" (with delay_ms), "stall" or "reset".
  void set_telemetry_mode(const std::string& mode, int delay_ms = 0) const;
  // Uploads received so far: {"headers": [[name, value], ...], "body": text}.
  boost::json::array uploads() const;
  boost::json::array wait_for_uploads(size_t count, std::chrono::milliseconds limit = 20s) const;
  // Every log of every upload, parsed, in arrival order.
  std::vector<boost::json::value> uploaded_logs() const;

 private:
  quillmarsh::testing::WarehouseService service_;
};

// An exporter that records what it is given and answers as told.
class FakeExporter final : public TelemetryExporter {
 public:
  enum class Mode {
    Succeed,
    Fail,
    Hang,              // waits until cancelled, then unwinds
    HangReportFailure  // waits until cancelled, then returns a failure instead of unwinding
  };

  explicit FakeExporter(Mode mode = Mode::Succeed) : mode_(mode) {}

  asio::awaitable<ExportOutcome> export_request(TelemetryRequest request) override;

  void set_mode(Mode m) { mode_.store(m); }

  // While the gate is closed every export waits for it (honouring
  // cancellation) before answering.
  void close_gate() { gate_guard_ = gate_.try_lock(); }
  void open_gate() { gate_guard_.release(); }

  size_t calls() const { return calls_.load(); }
  size_t started() const { return started_.load(); }
  size_t cancelled() const { return cancelled_.load(); }
  std::vector<TelemetryRequest> requests() const;
  // Every log text of every request, parsed.
  std::vector<boost::json::value> logs() const;
  // Whether each export ran on the telemetry executor's thread.
  std::vector<bool> on_telemetry_thread() const;

 private:
  std::atomic<Mode> mode_;
  util::AsyncLock gate_;
  util::AsyncLock::Guard gate_guard_;
  std::atomic<size_t> calls_{0};
  std::atomic<size_t> started_{0};
  std::atomic<size_t> cancelled_{0};
  mutable std::mutex mu_;
  std::vector<TelemetryRequest> requests_;
  std::vector<bool> on_telemetry_thread_;
};

}  // namespace quillmarsh::telemetry::testing
