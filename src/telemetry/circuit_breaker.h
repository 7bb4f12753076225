// A process-wide circuit breaker in front of telemetry exports: after a run
// of consecutive failures it drops batches for a while (reporting success),
// then lets exactly one probe through to decide whether to close again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <variant>

#include "telemetry/exporter.h"
#include "telemetry/telemetry_config.h"
#include "util/at_fork.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::telemetry {

struct CircuitClosed {
  uint32_t consecutive_failures = 0;  // saturates at UINT32_MAX
  friend bool operator==(const CircuitClosed&, const CircuitClosed&) = default;
};
struct CircuitOpen {
  std::chrono::steady_clock::time_point since;
  friend bool operator==(const CircuitOpen&, const CircuitOpen&) = default;
};
struct CircuitHalfOpen {
  friend bool operator==(const CircuitHalfOpen&, const CircuitHalfOpen&) = default;
};
using CircuitState = std::variant<CircuitClosed, CircuitOpen, CircuitHalfOpen>;

class CircuitBreaker {
 public:
  // `timeout` above zero, `threshold` at least 1 (maybe_wrap_exporter checks).
  CircuitBreaker(std::chrono::nanoseconds timeout, uint32_t threshold);

  enum class Admission : uint8_t { Rejected, Admitted, Probe };

  // One locked step: decides whether an export may run, and turns an open
  // breaker whose timeout has elapsed into half-open with this caller as the
  // one probe. In a child forked while the parent's probe was in flight,
  // whose outcome never comes there, the child's first caller becomes the
  // child's probe.
  Admission admit();
  // Records the outcome of an admitted export.
  void record_success(bool is_probe);
  void record_failure(bool is_probe);
  // An admitted export that never completed. Only an abandoned probe counts:
  // it re-opens the breaker with a fresh start time.
  void record_abandoned(bool is_probe);

  CircuitState state() const;
  std::chrono::nanoseconds timeout() const noexcept { return timeout_; }

 private:
  const std::chrono::nanoseconds timeout_;
  const uint32_t threshold_;
  // Taken by the fork handler: a child's own sessions report through the
  // same breaker.
  mutable util::at_fork::ObjectLock mu_;
  CircuitState state_{CircuitClosed{}};
  // While half-open: the process the probe runs in.
  util::runtime::Origin probe_origin_;
};

// Lives in the export's coroutine frame for one admitted export. When the
// frame unwinds or is destroyed before the outcome was recorded, the export
// was abandoned, and a probe re-opens the breaker.
class ExportGuard {
 public:
  ExportGuard(std::shared_ptr<CircuitBreaker> breaker, bool is_probe) noexcept
      : breaker_(std::move(breaker)), is_probe_(is_probe) {}
  ~ExportGuard();
  ExportGuard(const ExportGuard&) = delete;
  ExportGuard& operator=(const ExportGuard&) = delete;

  void settle(bool success);

 private:
  std::shared_ptr<CircuitBreaker> breaker_;
  bool is_probe_;
  bool settled_ = false;
};

struct CircuitBreakerKey {
  std::string host;
  std::chrono::nanoseconds timeout;
  uint32_t threshold;

  friend bool operator==(const CircuitBreakerKey&, const CircuitBreakerKey&) = default;
  friend bool operator<(const CircuitBreakerKey& a, const CircuitBreakerKey& b) {
    return std::tie(a.host, a.timeout, a.threshold) < std::tie(b.host, b.timeout, b.threshold);
  }
};

// Process-wide registry of breakers by (host, timeout, threshold). Entries
// are never removed, so a breaker keeps its state across telemetry clients.
class CircuitBreakerManager {
 public:
  // Created on first use and never destroyed.
  static CircuitBreakerManager& global();

  // The breaker for the key, created closed on first request.
  std::shared_ptr<CircuitBreaker> get_or_create(const CircuitBreakerKey& key);

 private:
  CircuitBreakerManager() = default;
  // Taken by the fork handler. A breaker is made under it.
  util::at_fork::ProcessLock mu_{util::at_fork::Place::Breakers};
  std::map<CircuitBreakerKey, std::shared_ptr<CircuitBreaker>> breakers_;
};

class CircuitBreakerTelemetryExporter final : public TelemetryExporter {
 public:
  CircuitBreakerTelemetryExporter(std::string host, std::shared_ptr<TelemetryExporter> inner,
                                  std::shared_ptr<CircuitBreaker> breaker)
      : host_(std::move(host)), inner_(std::move(inner)), breaker_(std::move(breaker)) {}

  // A batch the breaker rejects is dropped with a DEBUG event and reported as
  // success; an admitted one returns the inner outcome unchanged.
  boost::asio::awaitable<ExportOutcome> export_request(TelemetryRequest request) override;

  const std::shared_ptr<CircuitBreaker>& breaker() const noexcept { return breaker_; }

 private:
  std::string host_;
  std::shared_ptr<TelemetryExporter> inner_;
  std::shared_ptr<CircuitBreaker> breaker_;
};

inline constexpr std::string_view kCircuitBreakerLogTarget = "quillmarsh_sql_kernel::telemetry::circuit_breaker";

// The exporter unchanged when the settings switch the breaker off (disabled,
// threshold 0 or timeout zero); otherwise a wrapper around it using the
// process-wide breaker for (host, timeout, threshold).
std::shared_ptr<TelemetryExporter> maybe_wrap_exporter(const std::string& host, const TelemetryConfig& settings,
                                                       std::shared_ptr<TelemetryExporter> exporter);

}  // namespace quillmarsh::telemetry
