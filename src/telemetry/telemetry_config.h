// The telemetry settings of one session. Session opening fills them (from the
// C configuration handle or the Python keywords) and hands them to the
// telemetry runtime, which only reads them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quillmarsh::telemetry {

struct TelemetryConfig {
  bool enabled = false;
  // Count trigger of the host's queue; never splits a batch.
  size_t batch_size = 100;
  std::chrono::nanoseconds flush_interval = std::chrono::seconds(5);
  // Retry settings of the telemetry request category; the session applies
  // them to its HTTP client, the telemetry client never reads them.
  uint32_t max_retries = 3;
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(100);
  // Time limit of each bounded flush (on session close and client close).
  std::chrono::nanoseconds close_flush_timeout = std::chrono::seconds(5);
  bool circuit_breaker_enabled = true;
  uint32_t circuit_breaker_threshold = 5;
  std::chrono::nanoseconds circuit_breaker_timeout = std::chrono::seconds(60);
};

}  // namespace quillmarsh::telemetry
