// The handle of a statement that runs on the service without the caller
// waiting: read its status, wait for it with the poll timeout, fetch its
// result as a stream, cancel or close it. An owned handle (from submit)
// closes its server statement exactly once, explicitly or when released; an
// attached one (by id, from another session) is read-only: it refuses
// cancel, never closes and reports no telemetry.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/runtime/runtime.h"
#include "client/transport/statement_results.h"
#include "result_stream/result_stream.h"
#include "session/state/shared_session.h"
#include "statement/validity.h"
#include "telemetry/statement.h"
#include "types/zub/statement_response.h"
#include "util/at_fork.h"

namespace quillmarsh::statement {

using result_stream::ResultStream;

// The state of a submitted statement as callers see it.
struct StatementStatus {
  enum class Kind : uint8_t { Pending, Running, Succeeded, Failed, Cancelled, Closed };
  Kind kind = Kind::Pending;
  std::optional<Error> error;  // Failed only

  // From a response: FAILED carries the statement's SqlError.
  static StatementStatus from_zub_response(const client::transport::ExecuteResponse& response);
};

// "Pending", "Running", "Succeeded", "Failed", "Cancelled", "Closed".
std::string_view status_kind_name(StatementStatus::Kind kind) noexcept;

// Sends a background cancel when released armed (an await that failed or
// was abandoned); a failure is logged at WARN.
class AwaitResultCancelGuard {
 public:
  AwaitResultCancelGuard(std::string statement_id, session::state::SessionPtr session)
      : statement_id_(std::move(statement_id)), session_(std::move(session)) {}
  ~AwaitResultCancelGuard();
  AwaitResultCancelGuard(const AwaitResultCancelGuard&) = delete;
  AwaitResultCancelGuard& operator=(const AwaitResultCancelGuard&) = delete;
  void defuse() noexcept { defused_ = true; }

 private:
  std::string statement_id_;
  session::state::SessionPtr session_;
  util::runtime::Origin origin_;
  bool defused_ = false;
};

class ExecutedAsyncStatement {
 public:
  // An owned handle over a submitted statement.
  static std::unique_ptr<ExecutedAsyncStatement> make_owned(session::state::SessionPtr session,
                                                            std::string statement_id, ValidityFlag validity,
                                                            ClosedFlag closed, types::zub::StatementStatus status,
                                                            telemetry::StatementTelemetry telemetry);
  // A read-only handle over somebody else's statement.
  static std::unique_ptr<ExecutedAsyncStatement> make_attached(session::state::SessionPtr session,
                                                               std::string statement_id,
                                                               types::zub::StatementStatus status);

  // Finalizes telemetry no stream took over; an owned handle whose statement
  // is open queues its close.
  ~ExecutedAsyncStatement();
  ExecutedAsyncStatement(const ExecutedAsyncStatement&) = delete;
  ExecutedAsyncStatement& operator=(const ExecutedAsyncStatement&) = delete;

  // One status read. Failed and Cancelled are successful returns.
  Async<StatementStatus> status();
  // Polls until terminal or the transport's poll timeout; then the result.
  // An owned handle whose wait fails or is abandoned cancels the statement.
  Async<std::unique_ptr<ResultStream>> await_result();
  // The result of a terminal statement, without waiting; a new stream over a
  // new reader on every call.
  Async<std::unique_ptr<ResultStream>> fetch_result();
  Async<void> cancel();
  Async<void> close();
  // In a child forked after the submission the server statement is the
  // parent's: counts it closed in this process and sends nothing. True when
  // the handle is such an inherited one (then close() does no more than
  // this; its telemetry goes as on a release).
  bool close_if_inherited() noexcept;

  const std::string& statement_id() const noexcept { return statement_id_; }
  bool is_owned() const noexcept { return owned_; }
  std::optional<int64_t> num_modified_rows() const;
  // The last status seen (copy).
  types::zub::StatementStatus latest_status() const;
  void record_latest_status(types::zub::StatementStatus status);
  Error cancelled_error(const types::zub::StatementStatus& status) const;

 private:
  ExecutedAsyncStatement(session::state::SessionPtr session, std::string statement_id, ValidityFlag validity,
                         ClosedFlag closed, types::zub::StatementStatus status, telemetry::StatementTelemetry telemetry,
                         bool owned);

  Async<std::unique_ptr<ResultStream>> materialise_result();
  Async<std::unique_ptr<ResultStream>> await_loop();
  // Finalizes the telemetry with an error that ends an operation.
  template <typename T>
  Result<T> failed(Error error) {
    telemetry_.finalize(&error);
    return error;
  }

  session::state::SessionPtr session_;
  std::string statement_id_;
  ValidityFlag validity_;
  ClosedFlag closed_;
  util::runtime::Origin origin_;
  // Taken by the fork handler: a child may ask an inherited one.
  mutable util::at_fork::ObjectLock status_mu_;
  types::zub::StatementStatus latest_status_;
  telemetry::StatementTelemetry telemetry_;
  bool owned_;
  bool telemetry_handed_over_ = false;
};

}  // namespace quillmarsh::statement
