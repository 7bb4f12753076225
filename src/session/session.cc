/*
 * Carries out a session's calls on the state shared through inner_. Transaction statements and the
 * connection test run as ordinary statements through run_txn_statement, while close and
 * attach_async_statement ask the transport directly. The `closed` flag in the shared state ties
 * close() to the destructor of that state: whichever sets it first decides whether a delete is
 * still sent.
 */
#include "session/session.h"

#include "telemetry/model.h"
#include "util/logging/klog.h"

namespace quillmarsh::session {

bool Session::close_if_inherited() const noexcept {
  if (!inner_->inherited()) return false;
  inner_->closed.store(true);
  return true;
}

Async<void> Session::close() const {
  // This copy keeps the shared state alive while the coroutine is suspended; after the first
  // co_await nothing here touches the Session handle itself.
  const SessionPtr inner = inner_;
  if (close_if_inherited() || inner->closed.load()) co_return ok();
  const auto started = std::chrono::steady_clock::now();
  Result<void> deleted = co_await inner->transport()->delete_session(inner->session_id());
  // Emitted before the error is returned, so a failed delete is recorded too, with its duration
  // and a pointer into `deleted`, which must not be moved from until then.
  inner->telemetry().connection()->emit_operation(telemetry::OperationType::DELETE_SESSION,
                                                  std::chrono::steady_clock::now() - started,
                                                  deleted ? nullptr : &deleted.error());
  co_await inner->telemetry().connection()->finish();
  if (!deleted) co_return std::move(deleted).error();
  // Set only after a successful delete: the state's destructor then finds the flag set and queues
  // no second one.
  inner->closed.store(true);
  co_return ok();
}

Async<void> Session::run_txn_statement(std::string sql) const {
  statement::Statement stmt(inner_);
  stmt.spec().set_sql(std::move(sql));
  Result<std::unique_ptr<statement::ExecutedStatement>> executed = co_await stmt.execute();
  if (!executed) co_return std::move(executed).error();
  // Released unread: its release closes the server statement.
  co_return ok();
}

Async<void> Session::commit() const {
  if (inner_->ignore_transactions()) co_return ok();
  co_return co_await run_txn_statement("COMMIT");
}

Async<void> Session::rollback() const {
  if (inner_->ignore_transactions()) co_return ok();
  co_return co_await run_txn_statement("ROLLBACK");
}

Async<void> Session::set_autocommit(bool enabled) const {
  const SessionPtr inner = inner_;
  if (inner->ignore_transactions()) co_return ok();
  KERNEL_CO_TRY(co_await run_txn_statement(enabled ? "SET AUTOCOMMIT = TRUE" : "SET AUTOCOMMIT = FALSE"));
  // Stored only once the server accepted the statement, so a failure leaves the cached flag at its
  // former value.
  inner->autocommit.store(enabled);
  co_return ok();
}

Async<void> Session::test_connection() const { co_return co_await run_txn_statement("SELECT 1"); }

Async<std::unique_ptr<statement::ExecutedAsyncStatement>> Session::attach_async_statement(
    std::string statement_id) const {
  const SessionPtr inner = inner_;
  // Passed without a move because the id is needed again below, for the error or for the attached
  // handle.
  Result<client::transport::ExecuteResponse> status = co_await inner->transport()->statement_status(statement_id);
  if (!status) {
    Error error = std::move(status).error();
    error.query_id = statement_id;
    co_return error;
  }
  co_return statement::ExecutedAsyncStatement::make_attached(inner, std::move(statement_id), std::move(status->status));
}

std::unique_ptr<statement::Statement> Session::statement() const {
  return std::make_unique<statement::Statement>(inner_);
}

}  // namespace quillmarsh::session
