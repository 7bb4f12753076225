/*
 * Drives one result reader as a pull stream of record batches and ties two duties to the stream's
 * end: a telemetry record and, where a guard is set, a background close of the server statement. A
 * batch goes from reader_ straight to current_batch_ through next_batch, or first to held_batch_
 * through peek_first_batch and on to current_batch_ at the next read. The closed_, exhausted_ and
 * finalized flags decide what a read or a release may still do. Both also ask origin_ whether they
 * run in a forked child, where the reader is let go without being stopped.
 */
#include "result_stream/result_stream.h"

#include "util/logging/klog.h"

namespace quillmarsh::result_stream {
namespace {

// Both parameters are taken by value, so the coroutine frame owns them and keeps the transport
// alive until the reply, after the guard that started it is gone. Nobody awaits the outcome, so a
// failure can only be logged.
boost::asio::awaitable<void> close_in_background(std::shared_ptr<client::transport::Transport> transport,
                                                 std::string statement_id) {
  Result<void> closed = co_await transport->close_statement(statement_id);
  if (!closed) {
    klog::warn(
        klog::format("fire-and-forget close_statement for metadata stream {} failed: {} (server reclaims on "
                     "session close)",
                     statement_id, closed.error()));
  }
}

}  // namespace

// A destructor cannot co_await, so the close is handed to the session's runtime as a task with its
// own share of the transport.
StatementCloseGuard::~StatementCloseGuard() {
  std::string id = std::move(statement_id_);
  statement_id_.clear();
  // Without a session there is neither a runtime nor a transport to send the close with, so such a
  // guard does nothing even when it holds an id.
  if (id.empty() || !session_) return;
  util::runtime::spawn_background(session_->runtime(), origin_,
                                  close_in_background(session_->transport(), std::move(id)),
                                  "close_statement (metadata stream)");
}

Async<std::unique_ptr<ResultStream>> ResultStream::from_reader(ResultReaderPtr reader) {
  KERNEL_CO_ASSIGN_OR_RETURN(SchemaPtr schema, co_await reader->schema());
  // The constructor is private, out of reach of std::make_unique, hence the plain new inside a
  // member.
  co_return std::unique_ptr<ResultStream>(new ResultStream(std::move(reader), std::move(schema)));
}

Async<std::unique_ptr<ResultStream>> ResultStream::from_reader_with_close(ResultReaderPtr reader,
                                                                          std::string statement_id,
                                                                          session::state::SessionPtr session) {
  // Armed before the wait, so a failing schema (or an abandoned wait) still
  // closes the statement.
  auto guard = statement_id.empty()
                   ? nullptr
                   : std::make_unique<StatementCloseGuard>(std::move(statement_id), std::move(session));
  KERNEL_CO_ASSIGN_OR_RETURN(std::unique_ptr<ResultStream> stream, co_await from_reader(std::move(reader)));
  // Until this line the guard lives in the coroutine frame, and leaving early destroys it there,
  // which queues the close. From here on the close waits for the stream's release.
  stream->close_guard_ = std::move(guard);
  co_return stream;
}

// The order matters: finish_telemetry reads chunk metrics from reader_, so it must run before the
// reader is reset. After an earlier close() the record is already finalized and reader_ is null,
// so those steps do nothing.
ResultStream::~ResultStream() {
  if (origin_.inherited()) leave_to_parent();
  finish_telemetry();
  reader_.reset();
  schema_.reset();
  current_batch_.reset();
  held_batch_.reset();
  close_guard_.reset();
  // telemetry_ goes next, the first member destroyed after this body (GCC
  // 14 warns of an explicit reset() here: after the observer's release, an
  // opaque call, it no longer knows the optional empty).
}

void ResultStream::close() noexcept {
  if (origin_.inherited()) leave_to_parent();
  finish_telemetry();
  // Keeps next_batch and peek_first_batch from dereferencing reader_, which is null from here on.
  closed_ = true;
  reader_.reset();
  current_batch_.reset();
  held_batch_.reset();
}

Error ResultStream::read_after_close() {
  return Error(ErrorCode::InvalidStatementHandle, false).with_message("result stream read after it was closed");
}

Error ResultStream::read_after_fork() {
  return Error(ErrorCode::InvalidStatementHandle, false)
      .with_message(
          "result stream read in a process forked after it was opened: its data is fetched by the parent process's "
          "threads; run the statement again in this process");
}

void ResultStream::leave_to_parent() noexcept {
  // release() empties reader_ without running the reader's destructor, so the reset() calls that
  // follow in the callers have nothing to stop.
  util::runtime::keep_reachable(reader_.release());
  // Finished here, the parent's record would be sent from this process too.
  if (telemetry_) telemetry_->finalized = true;
}

// A null batch clears current_batch_ and is not reported to the observer.
void ResultStream::set_current_batch(BatchPtr batch) {
  current_batch_ = std::move(batch);
  if (current_batch_ && telemetry_) telemetry_->record_batch();
}

// Tries three sources in order: the held batch, the remembered end, then the reader. If
// peek_first_batch holds batch A, the first call returns A without asking the reader and the
// second call fetches the batch after it.
Async<BatchPtr> ResultStream::next_batch() {
  if (closed_) co_return read_after_close();
  if (origin_.inherited()) co_return read_after_fork();
  if (held_batch_) {
    set_current_batch(std::move(held_batch_));
    held_batch_.reset();
    co_return current_batch_;
  }
  // peek_first_batch may have found the end and left the telemetry open, so it is finalized here.
  // On repeated calls the finalized flag makes this a no-op.
  if (exhausted_) {
    finalize_telemetry(nullptr);
    co_return BatchPtr();
  }
  Result<BatchPtr> next = co_await reader_->next_batch();
  if (!next) {
    // The observer gets a pointer to the error, so this must come before the error is moved out.
    // exhausted_ stays false and current_batch_ keeps the batch handed out earlier.
    finalize_telemetry(&next.error());
    co_return std::move(next).error();
  }
  if (!*next) {
    current_batch_.reset();
    exhausted_ = true;
    finalize_telemetry(nullptr);
    co_return BatchPtr();
  }
  set_current_batch(std::move(*next));
  co_return current_batch_;
}

Async<BatchPtr> ResultStream::peek_first_batch() {
  if (closed_) co_return read_after_close();
  if (origin_.inherited()) co_return read_after_fork();
  // A second peek returns the batch already held, and once the end is known it returns null, in
  // both cases without another read.
  if (!held_batch_ && !current_batch_ && !exhausted_) {
    Result<BatchPtr> next = co_await reader_->next_batch();
    if (!next) {
      finalize_telemetry(&next.error());
      co_return std::move(next).error();
    }
    if (!*next) {
      exhausted_ = true;
    } else {
      held_batch_ = std::move(*next);
      if (telemetry_) telemetry_->record_batch();
    }
  }
  co_return held_batch_;
}

void ResultStream::attach_telemetry(std::shared_ptr<telemetry::StatementOperationObserver> observer) {
  // The new record starts with both flags false, so the new observer gets its own finalization
  // even if the previous one was already finalized.
  telemetry_.emplace(ResultStreamTelemetry{std::move(observer)});
}

void ResultStream::finalize_telemetry(const Error* error) {
  // The flag is shared with finish_telemetry, so whichever of the two runs first decides how the
  // record ends.
  if (!telemetry_ || telemetry_->finalized) return;
  if (reader_) {
    if (std::optional<reader::ChunkMetrics> metrics = reader_->metrics())
      telemetry_->observer->record_chunk_metrics(*metrics);
  }
  if (!telemetry_->consumed_recorded) {
    telemetry_->observer->record_result_consumed();
    telemetry_->consumed_recorded = true;
  }
  telemetry_->observer->finalize(error);
  telemetry_->finalized = true;
}

// Differs from finalize_telemetry in not recording consumption. A stream of three batches dropped
// after the first ends here; one read to its end was finalized in next_batch and returns at the
// first check.
void ResultStream::finish_telemetry() {
  if (!telemetry_ || telemetry_->finalized) return;
  if (reader_) {
    if (std::optional<reader::ChunkMetrics> metrics = reader_->metrics())
      telemetry_->observer->record_chunk_metrics(*metrics);
  }
  telemetry_->observer->finalize(nullptr);
  telemetry_->finalized = true;
}

}  // namespace quillmarsh::result_stream
