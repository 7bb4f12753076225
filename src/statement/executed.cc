#include "statement/executed.h"

#include "statement/background.h"
#include "util/logging/klog.h"

namespace quillmarsh::statement {

ExecutedStatement::ExecutedStatement(session::state::SessionPtr session, std::string statement_id,
                                     ValidityFlag validity, std::unique_ptr<ResultStream> stream,
                                     types::zub::StatementStatus status, ClosedFlag closed)
    : session_(std::move(session)),
      statement_id_(std::move(statement_id)),
      validity_(std::move(validity)),
      stream_(std::move(stream)),
      status_(std::move(status)),
      closed_(closed ? std::move(closed) : make_closed_flag(false)) {}

ExecutedStatement::~ExecutedStatement() {
  spawn_close_if_open();
  // Released in field order: the stream finishes its telemetry and stops
  // its reader before the session share goes.
  stream_.reset();
  session_.reset();
}

void ExecutedStatement::spawn_close_if_open() {
  if (closed_->exchange(true)) return;
  spawn_close(session_, origin_, statement_id_,
              "fire-and-forget close_statement failed; server-side resource reclaimed when the session closes");
}

Async<BatchPtr> ExecutedStatement::next_batch() {
  Result<BatchPtr> batch = co_await stream_->next_batch();
  // The end of the data closes the statement, and so does a result found
  // to contradict its manifest: nothing more can be read from it.
  if (batch ? !*batch : batch.error().code == ErrorCode::DataLoss) spawn_close_if_open();
  co_return batch;
}

bool ExecutedStatement::close_if_inherited() noexcept {
  if (!origin_.inherited()) return false;
  stream_->close();
  closed_->store(true);
  return true;
}

Async<void> ExecutedStatement::close() {
  if (close_if_inherited()) co_return ok();
  // The result goes first, whatever the service answers: its downloads and
  // decodes stop now, not when the handle is released.
  stream_->close();
  if (closed_->load()) co_return ok();
  const session::state::SessionPtr session = session_;
  KERNEL_CO_TRY(co_await session->transport()->close_statement(statement_id_));
  closed_->store(true);
  co_return ok();
}

Async<void> ExecutedStatement::cancel() {
  KERNEL_CO_TRY(validity_.check());
  const session::state::SessionPtr session = session_;
  co_return co_await session->transport()->cancel_statement(statement_id_);
}

}  // namespace quillmarsh::statement
