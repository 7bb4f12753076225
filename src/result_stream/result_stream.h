// The one pull interface over result data: a ResultStream wraps exactly one
// result reader and hands out its schema and record batches in order. It
// reports consumption to the statement's telemetry observer and finalizes
// it exactly once (end of data, first read error or release), can hold back
// one batch read ahead (so a DML count can be read without losing the row),
// and for metadata results owns a guard that closes the server statement in
// the background when the stream is released.
//
// A stream has one owner and is used by one task at a time; it is neither
// copied nor moved (hold it by unique_ptr).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel_error/async_result.h"
#include "kernel_error/result.h"
#include "reader/result_reader.h"
#include "session/state/shared_session.h"
#include "telemetry/statement.h"

namespace quillmarsh::result_stream {

using reader::BatchPtr;
using reader::ResultReaderPtr;
using reader::SchemaPtr;

// Closes one server statement in the background when released; an empty id
// closes nothing. Looks at no closed flag: every guard that holds an id
// sends its close.
class StatementCloseGuard {
 public:
  StatementCloseGuard(std::string statement_id, session::state::SessionPtr session)
      : statement_id_(std::move(statement_id)), session_(std::move(session)) {}
  ~StatementCloseGuard();
  StatementCloseGuard(const StatementCloseGuard&) = delete;
  StatementCloseGuard& operator=(const StatementCloseGuard&) = delete;

 private:
  std::string statement_id_;
  session::state::SessionPtr session_;
  util::runtime::Origin origin_;
};

struct ResultStreamTelemetry {
  std::shared_ptr<telemetry::StatementOperationObserver> observer;
  bool finalized = false;
  bool consumed_recorded = false;

  void record_batch() const { observer->record_result_batch(); }
};

class ResultStream {
 public:
  // Waits for the reader's schema; on failure the reader is released and its
  // error returned unchanged.
  static Async<std::unique_ptr<ResultStream>> from_reader(ResultReaderPtr reader);
  // The same, with a close guard for `statement_id` (none for an empty id).
  // When the schema fails the statement is closed all the same.
  static Async<std::unique_ptr<ResultStream>> from_reader_with_close(ResultReaderPtr reader, std::string statement_id,
                                                                     session::state::SessionPtr session);

  // Releasing: finishes open telemetry (without "consumed"), stops the
  // reader, releases the batches, then queues the guarded close. In a child
  // forked after the stream was made, the reader and the telemetry are left
  // as they are (kept reachable): their work and their stop belong to the
  // parent's loops.
  ~ResultStream();
  ResultStream(const ResultStream&) = delete;
  ResultStream& operator=(const ResultStream&) = delete;

  // Gives the result up before the stream is released: finishes open
  // telemetry as release does and releases the reader with the batches it
  // holds, so its background work (downloads, decodes, link pages) stops at
  // once; nothing waits for it. The schema and the guarded close stay until
  // release. Reads afterwards fail with InvalidStatementHandle. Idempotent.
  void close() noexcept;

  // Never touches the reader.
  SchemaPtr schema() const { return schema_; }

  // The next batch, a held batch first; null at the end of the data. The
  // end and the first error finalize the telemetry; after an error the
  // stream stays usable and the next call asks the reader again. Refused
  // with InvalidStatementHandle in a child forked after the stream was made:
  // its downloads run on the parent's threads, which the child does not
  // have.
  Async<BatchPtr> next_batch();

  // Reads one batch ahead and holds it, only when nothing was read yet;
  // null when there is none (or a batch was already handed out). The end
  // found here is remembered, not finalized.
  Async<BatchPtr> peek_first_batch();

  // The batch last handed out by next_batch (null before and after).
  const BatchPtr& current_batch() const noexcept { return current_batch_; }
  bool exhausted() const noexcept { return exhausted_; }

  void set_current_batch(BatchPtr batch);
  // Replaces the telemetry record (a previous one is dropped unfinalized).
  void attach_telemetry(std::shared_ptr<telemetry::StatementOperationObserver> observer);
  // End-of-stream finalization: chunk metrics, "consumed", finalize(error).
  // Once.
  void finalize_telemetry(const Error* error);
  // Finalization of a stream given up early: chunk metrics, finalize(none).
  // Once.
  void finish_telemetry();

 private:
  ResultStream(ResultReaderPtr reader, SchemaPtr schema) : reader_(std::move(reader)), schema_(std::move(schema)) {}
  static Error read_after_close();
  static Error read_after_fork();
  // Lets go of the reader without stopping it, and leaves the telemetry
  // record unfinished (an inherited stream's).
  void leave_to_parent() noexcept;

  ResultReaderPtr reader_;
  SchemaPtr schema_;
  BatchPtr current_batch_;
  BatchPtr held_batch_;
  std::unique_ptr<StatementCloseGuard> close_guard_;
  std::optional<ResultStreamTelemetry> telemetry_;
  util::runtime::Origin origin_;
  bool exhausted_ = false;
  bool closed_ = false;
};

}  // namespace quillmarsh::result_stream
