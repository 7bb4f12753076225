#include "telemetry/circuit_breaker.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/logging/klog.h"

namespace quillmarsh::telemetry {

namespace asio = boost::asio;

CircuitBreaker::CircuitBreaker(std::chrono::nanoseconds timeout, uint32_t threshold)
    : timeout_(timeout), threshold_(threshold) {}

CircuitBreaker::Admission CircuitBreaker::admit() {
  std::lock_guard lock(mu_);
  if (std::holds_alternative<CircuitClosed>(state_)) return Admission::Admitted;
  if (const auto* open = std::get_if<CircuitOpen>(&state_)) {
    if (std::chrono::steady_clock::now() - open->since >= timeout_) {
      state_ = CircuitHalfOpen{};
      probe_origin_ = util::runtime::Origin();
      return Admission::Probe;
    }
    return Admission::Rejected;
  }
  // Half-open: the probe is in flight. One of the process this one was
  // forked from reports only there: here the first caller probes instead.
  if (probe_origin_.inherited()) {
    probe_origin_ = util::runtime::Origin();
    return Admission::Probe;
  }
  return Admission::Rejected;
}

void CircuitBreaker::record_success(bool is_probe) {
  std::lock_guard lock(mu_);
  if (std::holds_alternative<CircuitClosed>(state_) || (is_probe && std::holds_alternative<CircuitHalfOpen>(state_))) {
    state_ = CircuitClosed{0};
  }
  // A late success of an export admitted before the breaker opened changes
  // nothing: only the probe decides about an open or half-open breaker.
}

void CircuitBreaker::record_failure(bool is_probe) {
  std::lock_guard lock(mu_);
  if (auto* closed = std::get_if<CircuitClosed>(&state_)) {
    const uint32_t n = closed->consecutive_failures == UINT32_MAX ? UINT32_MAX : closed->consecutive_failures + 1;
    if (n >= threshold_) {
      state_ = CircuitOpen{std::chrono::steady_clock::now()};
    } else {
      closed->consecutive_failures = n;
    }
  } else if (is_probe && std::holds_alternative<CircuitHalfOpen>(state_)) {
    state_ = CircuitOpen{std::chrono::steady_clock::now()};
  }
}

void CircuitBreaker::record_abandoned(bool is_probe) {
  if (!is_probe) return;
  std::lock_guard lock(mu_);
  if (std::holds_alternative<CircuitHalfOpen>(state_)) state_ = CircuitOpen{std::chrono::steady_clock::now()};
}

CircuitState CircuitBreaker::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

ExportGuard::~ExportGuard() {
  if (!settled_ && breaker_) {
    try {
      breaker_->record_abandoned(is_probe_);
    } catch (...) {
      // Locking a mutex does not fail in practice; a destructor must not throw.
    }
  }
}

void ExportGuard::settle(bool success) {
  settled_ = true;
  if (success) {
    breaker_->record_success(is_probe_);
  } else {
    breaker_->record_failure(is_probe_);
  }
}

CircuitBreakerManager& CircuitBreakerManager::global() {
  // Leaked: exports may still run on other threads while the process exits.
  static auto* manager = new CircuitBreakerManager();
  return *manager;
}

std::shared_ptr<CircuitBreaker> CircuitBreakerManager::get_or_create(const CircuitBreakerKey& key) {
  std::lock_guard lock(mu_);
  auto it = breakers_.find(key);
  if (it == breakers_.end()) {
    it = breakers_.emplace(key, std::make_shared<CircuitBreaker>(key.timeout, key.threshold)).first;
  }
  return it->second;
}

asio::awaitable<ExportOutcome> CircuitBreakerTelemetryExporter::export_request(TelemetryRequest request) {
  const auto admission = breaker_->admit();
  if (admission == CircuitBreaker::Admission::Rejected) {
    klog::event(klog::Level::Debug, kCircuitBreakerLogTarget, nullptr,
                "telemetry circuit breaker open; dropping telemetry batch", klog::kv("host", host_));
    co_return ExportOutcome::success();
  }
  ExportGuard guard(breaker_, admission == CircuitBreaker::Admission::Probe);
  ExportOutcome outcome = co_await inner_->export_request(std::move(request));
  // An inner exporter may report a cancelled export as a plain failure. That
  // export was abandoned, not refused by the service, so leave it to the
  // guard: only an abandoned probe changes the state.
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return outcome;
  guard.settle(outcome.ok());
  co_return outcome;
}

std::shared_ptr<TelemetryExporter> maybe_wrap_exporter(const std::string& host, const TelemetryConfig& settings,
                                                       std::shared_ptr<TelemetryExporter> exporter) {
  if (!settings.circuit_breaker_enabled || settings.circuit_breaker_threshold == 0 ||
      settings.circuit_breaker_timeout <= std::chrono::nanoseconds::zero()) {
    return exporter;
  }
  auto breaker = CircuitBreakerManager::global().get_or_create(
      CircuitBreakerKey{host, settings.circuit_breaker_timeout, settings.circuit_breaker_threshold});
  return std::make_shared<CircuitBreakerTelemetryExporter>(host, std::move(exporter), std::move(breaker));
}

}  // namespace quillmarsh::telemetry
