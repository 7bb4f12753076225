// Statement telemetry: an observer gathers the figures of one statement
// execution or metadata call while it runs and reports them once, as one
// statement record, through the connection telemetry that made it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "kernel_error/error.h"
#include "telemetry/chunk_metrics.h"
#include "telemetry/connection.h"
#include "util/at_fork.h"
#include "telemetry/model.h"

namespace quillmarsh::telemetry {

// Shared between the task running a statement and the one reading its result
// stream; every operation is thread-safe, never fails and never waits.
class StatementOperationObserver {
 public:
  virtual ~StatementOperationObserver() = default;

  virtual void on_statement_submitted(const std::string& statement_id) = 0;
  virtual void on_result_metadata(ExecutionResultFormat format, bool is_compressed) = 0;
  virtual void record_poll(std::chrono::nanoseconds latency) = 0;
  virtual void record_result_batch() = 0;
  virtual void record_result_consumed() = 0;
  virtual void record_chunk_metrics(const ChunkMetrics& metrics) = 0;
  // Reports the execution, with the error that ended it (nullable). Only the
  // first call reports.
  virtual void finalize(const kernel_error::Error* error) = 0;
};

class NoOpObserver final : public StatementOperationObserver {
 public:
  // One instance serves every no-op handle; never destroyed.
  static const std::shared_ptr<NoOpObserver>& shared();

  void on_statement_submitted(const std::string&) override {}
  void on_result_metadata(ExecutionResultFormat, bool) override {}
  void record_poll(std::chrono::nanoseconds) override {}
  void record_result_batch() override {}
  void record_result_consumed() override {}
  void record_chunk_metrics(const ChunkMetrics&) override {}
  void finalize(const kernel_error::Error*) override {}
};

class TelemetryObserver final : public StatementOperationObserver {
 public:
  TelemetryObserver(std::shared_ptr<ConnectionTelemetry> connection, StatementType statement_type,
                    OperationType operation_type);

  void on_statement_submitted(const std::string& statement_id) override;
  void on_result_metadata(ExecutionResultFormat format, bool is_compressed) override;
  void record_poll(std::chrono::nanoseconds latency) override;
  void record_result_batch() override;
  void record_result_consumed() override;
  void record_chunk_metrics(const ChunkMetrics& metrics) override;
  void finalize(const kernel_error::Error* error) override;

  // A copy of the figures so far.
  StatementTelemetryState snapshot() const;

 private:
  std::shared_ptr<ConnectionTelemetry> connection_;
  // Taken by the fork handler: a child may release a statement it inherited.
  mutable util::at_fork::ObjectLock mu_;
  StatementTelemetryState state_;
  std::atomic<bool> finalized_{false};
};

// The handle through which a statement or metadata call reaches its
// observer; its result stream holds the same observer.
class StatementTelemetry {
 public:
  explicit StatementTelemetry(std::shared_ptr<StatementOperationObserver> observer) : observer_(std::move(observer)) {}

  // A new recording observer reporting to `connection`.
  static StatementTelemetry create(std::shared_ptr<ConnectionTelemetry> connection, StatementType statement_type,
                                   OperationType operation_type);
  // A handle over the shared observer that does nothing.
  static StatementTelemetry noop();

  void on_statement_submitted(const std::string& statement_id) const {
    observer_->on_statement_submitted(statement_id);
  }
  void on_result_metadata(ExecutionResultFormat format, bool is_compressed) const {
    observer_->on_result_metadata(format, is_compressed);
  }
  void record_poll(std::chrono::nanoseconds latency) const { observer_->record_poll(latency); }
  void finalize(const kernel_error::Error* error) const { observer_->finalize(error); }

  const std::shared_ptr<StatementOperationObserver>& observer() const noexcept { return observer_; }

 private:
  std::shared_ptr<StatementOperationObserver> observer_;
};

}  // namespace quillmarsh::telemetry
