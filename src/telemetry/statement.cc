/*
 * Gathers what happens to one statement and hands it to the connection as a single record at the
 * end. The recording calls update one state under a mutex, so they may come from different
 * threads; finalize copies that state and emits the copy, so anything recorded after the copy is
 * left out of the record. A no-op handle shares one process-wide observer instead.
 */
#include "telemetry/statement.h"

#include <climits>

namespace quillmarsh::telemetry {

const std::shared_ptr<NoOpObserver>& NoOpObserver::shared() {
  // Never deleted, so the returned reference stays valid even while statics are destroyed at exit.
  static auto* instance = new std::shared_ptr<NoOpObserver>(std::make_shared<NoOpObserver>());
  return *instance;
}

TelemetryObserver::TelemetryObserver(std::shared_ptr<ConnectionTelemetry> connection, StatementType statement_type,
                                     OperationType operation_type)
    : connection_(std::move(connection)) {
  state_.is_internal_call = false;
  state_.statement_type = statement_type;
  state_.operation_type = operation_type;
  state_.started_at = std::chrono::steady_clock::now();
}

void TelemetryObserver::on_statement_submitted(const std::string& statement_id) {
  std::lock_guard lock(mu_);
  state_.statement_id = statement_id;
}

void TelemetryObserver::on_result_metadata(ExecutionResultFormat format, bool is_compressed) {
  std::lock_guard lock(mu_);
  state_.execution_result = format;
  state_.is_compressed = is_compressed;
}

void TelemetryObserver::record_poll(std::chrono::nanoseconds latency) {
  std::lock_guard lock(mu_);
  // Stops at INT32_MAX instead of overflowing; later polls still add their latency.
  if (state_.poll_count < INT32_MAX) ++state_.poll_count;
  std::chrono::nanoseconds::rep sum = 0;
  // Saturates instead of wrapping. A sum can overflow only when both terms have the same sign, so
  // the sign of the new latency picks the limit.
  if (__builtin_add_overflow(state_.poll_latency.count(), latency.count(), &sum)) {
    sum = latency.count() > 0 ? INT64_MAX : INT64_MIN;
  }
  state_.poll_latency = std::chrono::nanoseconds(sum);
}

void TelemetryObserver::record_result_batch() {
  std::lock_guard lock(mu_);
  if (state_.result_set_ready_latency) return;  // only the first batch counts
  const auto now = std::chrono::steady_clock::now();
  state_.result_set_ready_latency = now - state_.started_at;
  state_.first_batch_at = now;
}

// Measured from the first batch, not from the start: a batch at 40 ms and consumption at 100 ms
// give 40 ready and 60 consumed. Zero without a batch; a repeated call overwrites the earlier
// value.
void TelemetryObserver::record_result_consumed() {
  std::lock_guard lock(mu_);
  state_.result_consumption_latency =
      state_.first_batch_at ? std::chrono::steady_clock::now() - *state_.first_batch_at : std::chrono::nanoseconds(0);
}

void TelemetryObserver::record_chunk_metrics(const ChunkMetrics& metrics) {
  std::lock_guard lock(mu_);
  state_.chunk_metrics = metrics;
}

StatementTelemetryState TelemetryObserver::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void TelemetryObserver::finalize(const kernel_error::Error* error) {
  // The atomic exchange lets one caller through, so the record is emitted at most once and a later
  // call's error is ignored.
  if (finalized_.exchange(true)) return;
  StatementTelemetryState copy;
  std::chrono::nanoseconds total{0};
  {
    std::lock_guard lock(mu_);
    copy = state_;
    // Taken before the record is built, so that work does not count towards the statement's
    // latency.
    total = std::chrono::steady_clock::now() - state_.started_at;
  }
  // A statement that failed before the server gave it an id may still learn
  // its id from the error.
  if (!copy.statement_id && error != nullptr && error->query_id) copy.statement_id = *error->query_id;
  // Built and queued outside the lock.
  connection_->emit_statement_operation(std::move(copy), total, error);
}

StatementTelemetry StatementTelemetry::create(std::shared_ptr<ConnectionTelemetry> connection,
                                              StatementType statement_type, OperationType operation_type) {
  return StatementTelemetry(std::make_shared<TelemetryObserver>(std::move(connection), statement_type, operation_type));
}

StatementTelemetry StatementTelemetry::noop() { return StatementTelemetry(NoOpObserver::shared()); }

}  // namespace quillmarsh::telemetry
