/*
 * Follows a statement that runs on the service: reads its state, polls until it ends, turns its
 * result into a stream, and cancels or closes it. await_result() polls in await_loop() while
 * fetch_result() does not wait, but both build the stream in materialise_result(). Status reads
 * refresh latest_status_ under status_mu_, and closed_ tells whether a server close is still due.
 * Telemetry stays with the handle until a stream is ready; a status read or fetch that fails
 * finalizes it through failed().
 */
#include "statement/executed_async.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/transport/statement_errors.h"
#include "reader/result_reader.h"
#include "statement/background.h"
#include "statement/dml_count/dml_count.h"
#include "util/logging/klog.h"
#include "util/time.h"

namespace quillmarsh::statement {
namespace {

namespace asio = boost::asio;
using types::zub::StatementState;
using Clock = std::chrono::steady_clock;

}  // namespace

// Only Failed carries an error, and callers rely on that when they dereference status.error. The
// Failed case leaves the switch for the return below it, where a state outside the listed ones
// would end up too.
StatementStatus StatementStatus::from_zub_response(const client::transport::ExecuteResponse& response) {
  switch (response.status.state) {
    case StatementState::Pending: return {Kind::Pending, std::nullopt};
    case StatementState::Running: return {Kind::Running, std::nullopt};
    case StatementState::Succeeded: return {Kind::Succeeded, std::nullopt};
    case StatementState::Canceled: return {Kind::Cancelled, std::nullopt};
    case StatementState::Closed: return {Kind::Closed, std::nullopt};
    case StatementState::Failed: break;
  }
  return {Kind::Failed, client::transport::failed_statement_error(response.statement_id, response.status)};
}

std::string_view status_kind_name(StatementStatus::Kind kind) noexcept {
  switch (kind) {
    case StatementStatus::Kind::Pending: return "Pending";
    case StatementStatus::Kind::Running: return "Running";
    case StatementStatus::Kind::Succeeded: return "Succeeded";
    case StatementStatus::Kind::Failed: return "Failed";
    case StatementStatus::Kind::Cancelled: return "Cancelled";
    case StatementStatus::Kind::Closed: return "Closed";
  }
  // Reached only when kind holds a value that is none of the enumerators.
  return "Pending";
}

// Runs on every exit from await_loop() that did not defuse, and also when the suspended coroutine
// is destroyed. A destructor cannot await, so the cancel goes to the background.
AwaitResultCancelGuard::~AwaitResultCancelGuard() {
  if (defused_) return;
  spawn_cancel(session_, origin_, statement_id_, "fire-and-forget cancel_statement on await_result drop failed");
}

// Takes closed as it is, and later calls dereference it unchecked, so it must not be null; both
// factories see to that.
ExecutedAsyncStatement::ExecutedAsyncStatement(session::state::SessionPtr session, std::string statement_id,
                                               ValidityFlag validity, ClosedFlag closed,
                                               types::zub::StatementStatus status,
                                               telemetry::StatementTelemetry telemetry, bool owned)
    : session_(std::move(session)),
      statement_id_(std::move(statement_id)),
      validity_(std::move(validity)),
      closed_(std::move(closed)),
      latest_status_(std::move(status)),
      telemetry_(std::move(telemetry)),
      owned_(owned) {}

std::unique_ptr<ExecutedAsyncStatement> ExecutedAsyncStatement::make_owned(session::state::SessionPtr session,
                                                                           std::string statement_id,
                                                                           ValidityFlag validity, ClosedFlag closed,
                                                                           types::zub::StatementStatus status,
                                                                           telemetry::StatementTelemetry telemetry) {
  // A null flag is replaced by a fresh open one. A flag passed in is kept, so its state decides
  // whether this handle still has a close to send.
  return std::unique_ptr<ExecutedAsyncStatement>(new ExecutedAsyncStatement(
      std::move(session), std::move(statement_id), std::move(validity),
      closed ? std::move(closed) : make_closed_flag(false), std::move(status), std::move(telemetry), true));
}

std::unique_ptr<ExecutedAsyncStatement> ExecutedAsyncStatement::make_attached(session::state::SessionPtr session,
                                                                              std::string statement_id,
                                                                              types::zub::StatementStatus status) {
  // The closed flag starts out true, which is what keeps close() and the destructor from sending a
  // close for a statement this handle does not own. The final false makes cancel() refuse and
  // leaves await_loop() without a cancel guard.
  return std::unique_ptr<ExecutedAsyncStatement>(new ExecutedAsyncStatement(
      std::move(session), std::move(statement_id), ValidityFlag::make(), make_closed_flag(true), std::move(status),
      telemetry::StatementTelemetry::noop(), false));
}

ExecutedAsyncStatement::~ExecutedAsyncStatement() {
  if (!telemetry_handed_over_) telemetry_.finalize(nullptr);
  // The exchange tests and marks in one step, so of several closers on the same flag only one
  // queues the close.
  if (!closed_->exchange(true)) {
    spawn_close(session_, origin_, statement_id_,
                "fire-and-forget close_statement on ExecutedAsyncStatement::Drop failed; server-side resource "
                "reclaimed when the session closes");
  }
}

std::optional<int64_t> ExecutedAsyncStatement::num_modified_rows() const {
  std::lock_guard lock(status_mu_);
  return latest_status_.num_modified_rows;
}

types::zub::StatementStatus ExecutedAsyncStatement::latest_status() const {
  std::lock_guard lock(status_mu_);
  return latest_status_;
}

void ExecutedAsyncStatement::record_latest_status(types::zub::StatementStatus status) {
  std::lock_guard lock(status_mu_);
  latest_status_ = std::move(status);
}

// from_zub_response() gives Cancelled no error, so status() and await_loop() both build it here,
// with the statement id as query id and the details of the response status carried over.
Error ExecutedAsyncStatement::cancelled_error(const types::zub::StatementStatus& status) const {
  Error error(ErrorCode::Cancelled, false);
  error.format("Statement {} was cancelled", statement_id_);
  error.query_id = statement_id_;
  return types::zub::carry_extended_status(std::move(error), status);
}

Async<StatementStatus> ExecutedAsyncStatement::status() {
  if (Result<void> valid = validity_.check(); !valid) co_return failed<StatementStatus>(std::move(valid).error());
  // The local copy holds a share of the session while the coroutine is suspended in the call.
  const session::state::SessionPtr session = session_;
  const auto started = Clock::now();
  Result<client::transport::ExecuteResponse> response = co_await session->transport()->statement_status(statement_id_);
  if (!response) co_return failed<StatementStatus>(std::move(response).error());
  telemetry_.record_poll(Clock::now() - started);
  // Recorded before the state is judged, so latest_status() also shows a failed or cancelled
  // outcome.
  record_latest_status(response->status);
  StatementStatus status = StatementStatus::from_zub_response(*response);
  if (status.kind == StatementStatus::Kind::Failed) {
    telemetry_.finalize(&*status.error);
  } else if (status.kind == StatementStatus::Kind::Cancelled) {
    const Error cancelled = cancelled_error(response->status);
    telemetry_.finalize(&cancelled);
  }
  co_return status;
}

// Every error exit of await_loop() passes through failed() here, so the loop can return errors
// plainly and the telemetry is still finalized.
Async<std::unique_ptr<ResultStream>> ExecutedAsyncStatement::await_result() {
  Result<std::unique_ptr<ResultStream>> result = co_await await_loop();
  if (!result) co_return failed<std::unique_ptr<ResultStream>>(std::move(result).error());
  co_return result;
}

// Reads first and pauses afterwards, so a statement that has already ended returns without a
// pause. The timeout is tested only after a non-terminal read: with a timeout of 10 s, an interval
// of 4 s and instant reads, the reads fall at 0, 4, 8 and 12 s, and the one at 12 s either returns
// the result or times out.
Async<std::unique_ptr<ResultStream>> ExecutedAsyncStatement::await_loop() {
  KERNEL_CO_TRY(validity_.check());
  const session::state::SessionPtr session = session_;
  const client::transport::TransportConfig poll = session->transport()->poll_config();
  const auto started = Clock::now();
  std::optional<AwaitResultCancelGuard> guard;
  // Armed only after the first validity check, so a handle that was stale from the start cancels
  // nothing. From here on a failed read, a lost validity or a timeout cancels an owned statement.
  if (owned_) guard.emplace(statement_id_, session);
  for (;;) {
    KERNEL_CO_TRY(validity_.check());
    const auto read_at = Clock::now();
    KERNEL_CO_ASSIGN_OR_RETURN(client::transport::ExecuteResponse response,
                               co_await session->transport()->statement_status(statement_id_));
    telemetry_.record_poll(Clock::now() - read_at);
    record_latest_status(response.status);
    StatementStatus status = StatementStatus::from_zub_response(response);
    switch (status.kind) {
      case StatementStatus::Kind::Pending:
      case StatementStatus::Kind::Running: break;
      case StatementStatus::Kind::Failed:
        // The statement has ended by itself, so there is nothing left to cancel.
        if (guard) guard->defuse();
        co_return std::move(*status.error);
      case StatementStatus::Kind::Cancelled:
        if (guard) guard->defuse();
        co_return cancelled_error(response.status);
      case StatementStatus::Kind::Closed:
        // Closed on the service: no close is due, whatever the result.
        closed_->store(true);
        [[fallthrough]];
      case StatementStatus::Kind::Succeeded:
        // Defused before the fetch, so an error while building the stream does not cancel a
        // finished statement.
        if (guard) guard->defuse();
        co_return co_await materialise_result();
    }
    if (Clock::now() - started > poll.poll_timeout) {
      Error timeout = Error::timeout().format("Statement {} did not reach a terminal state within {}", statement_id_,
                                              util::format_duration(poll.poll_timeout));
      timeout.query_id = statement_id_;
      co_return timeout;
    }
    // With an interval of zero the loop reads again at once. Otherwise the timer suspends this
    // coroutine and leaves the thread free for others.
    if (poll.poll_interval > std::chrono::nanoseconds::zero()) {
      asio::steady_timer pause(co_await asio::this_coro::executor, poll.poll_interval);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

// Has no cancel guard: asking too early or failing to fetch leaves the statement running.
Async<std::unique_ptr<ResultStream>> ExecutedAsyncStatement::fetch_result() {
  if (Result<void> valid = validity_.check(); !valid) {
    co_return failed<std::unique_ptr<ResultStream>>(std::move(valid).error());
  }
  Result<std::unique_ptr<ResultStream>> result = co_await materialise_result();
  if (!result) co_return failed<std::unique_ptr<ResultStream>>(std::move(result).error());
  co_return result;
}

Async<std::unique_ptr<ResultStream>> ExecutedAsyncStatement::materialise_result() {
  const session::state::SessionPtr session = session_;
  KERNEL_CO_ASSIGN_OR_RETURN(std::optional<client::transport::ExecuteResult> fetched,
                             co_await session->transport()->fetch_completed_result(statement_id_));
  // No result means the statement has not ended. The extra status read only gives the message a
  // state name; if that read fails, or the statement ends in between, the text stays
  // "non-terminal".
  if (!fetched) {
    std::string_view state = "non-terminal";
    Result<client::transport::ExecuteResponse> now = co_await session->transport()->statement_status(statement_id_);
    if (now && now->status.state == StatementState::Pending) state = "Pending";
    if (now && now->status.state == StatementState::Running) state = "Running";
    co_return Error::invalid_argument().format(
        "Statement {} is not terminal yet (status: {}); call await_result() to block until done, or poll status() "
        "and re-call fetch_result() once it reports Succeeded / Closed",
        statement_id_, state);
  }
  telemetry_.on_result_metadata(fetched->result_format, fetched->result_compressed);
  if (fetched->status.state == StatementState::Closed) closed_->store(true);
  KERNEL_CO_ASSIGN_OR_RETURN(std::unique_ptr<ResultStream> stream,
                             co_await ResultStream::from_reader(std::move(fetched->reader)));
  stream->attach_telemetry(telemetry_.observer());
  // When the status has no count, it is read from the result through the stream. An error there
  // ends the whole fetch, and the stream is dropped.
  if (!num_modified_rows()) {
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<int64_t> count, co_await dml_count::read_dml_affected_rows(stream.get()));
    if (count) {
      // Locked only after the await, so the lock is never held while the coroutine is suspended.
      std::lock_guard lock(status_mu_);
      latest_status_.num_modified_rows = count;
    }
  }
  // Set last: until every step above has succeeded, the destructor must still finalize the
  // telemetry.
  telemetry_handed_over_ = true;
  co_return stream;
}

Async<void> ExecutedAsyncStatement::cancel() {
  KERNEL_CO_TRY(validity_.check());
  // Leaves closed_ alone on both paths; a cancelled owned statement still gets its close.
  if (!owned_) {
    co_return Error::invalid_argument().with_message(
        "cancel() is not permitted on an attached (read-only) ExecutedAsyncStatement; the statement is owned by "
        "whoever submitted it");
  }
  const session::state::SessionPtr session = session_;
  co_return co_await session->transport()->cancel_statement(statement_id_);
}

bool ExecutedAsyncStatement::close_if_inherited() noexcept {
  if (!origin_.inherited()) return false;
  closed_->store(true);
  return true;
}

Async<void> ExecutedAsyncStatement::close() {
  if (close_if_inherited()) co_return ok();
  telemetry_.finalize(nullptr);
  // The flag is only read here and set after the service has answered. If the request fails it
  // stays false, and the destructor queues another close.
  if (closed_->load()) co_return ok();
  const session::state::SessionPtr session = session_;
  KERNEL_CO_TRY(co_await session->transport()->close_statement(statement_id_));
  closed_->store(true);
  co_return ok();
}

}  // namespace quillmarsh::statement
