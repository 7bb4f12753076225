// The connection telemetry interface: what a session and its statement
// observers report through, and the per-connection constant part of every
// record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel_error/error.h"
#include "telemetry/chunk_metrics.h"
#include "telemetry/model.h"

namespace quillmarsh::telemetry {

// Fixed when the connection's telemetry is built; shared and never changed.
struct TelemetrySessionContext {
  DriverConnectionParameters connection_params;
  std::string session_id;
  std::string auth_type;
  DriverSystemConfiguration system_configuration;
  int64_t workspace_id = 0;
};

// The figures a statement observer gathers for one execution.
struct StatementTelemetryState {
  std::optional<std::string> statement_id;
  std::optional<ChunkMetrics> chunk_metrics;
  std::chrono::nanoseconds poll_latency{0};
  std::optional<std::chrono::nanoseconds> result_set_ready_latency;
  std::optional<std::chrono::nanoseconds> result_consumption_latency;
  int32_t poll_count = 0;
  std::optional<bool> is_internal_call;
  std::optional<bool> is_compressed;
  std::optional<StatementType> statement_type;
  std::optional<ExecutionResultFormat> execution_result;
  std::optional<OperationType> operation_type;
  // These two stay with the observer; records never carry them.
  std::chrono::steady_clock::time_point started_at{};
  std::optional<std::chrono::steady_clock::time_point> first_batch_at;
};

class ConnectionTelemetry {
 public:
  virtual ~ConnectionTelemetry() = default;

  // The shared context of a real telemetry; null for the no-op one.
  virtual std::shared_ptr<const TelemetrySessionContext> session() const = 0;

  // One connection-level operation with its latency and, when it failed, its
  // error (nullable). Never fails, never waits; callable from any thread,
  // also after finish().
  virtual void emit_operation(OperationType operation, std::chrono::nanoseconds latency,
                              const kernel_error::Error* error) = 0;

  // One finished statement or metadata call: its figures, the total time
  // since its observer was created and its error (nullable).
  virtual void emit_statement_operation(StatementTelemetryState state, std::chrono::nanoseconds total,
                                        const kernel_error::Error* error) = 0;

  // Flushes the connection's queued telemetry within the close-flush timeout
  // and gives back its hold on the host's telemetry client. Once; a second
  // call does nothing. The caller keeps the telemetry alive while awaiting.
  virtual boost::asio::awaitable<void> finish() = 0;
};

}  // namespace quillmarsh::telemetry
