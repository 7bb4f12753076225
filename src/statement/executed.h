// The handle a synchronous execute returns: the server statement id, the
// terminal status with the affected-row count, and the result stream. It
// closes its server statement exactly once: explicitly, at the end of the
// data, or in the background when the handle is released (or by its parent
// statement's next run). Used by one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/runtime/runtime.h"
#include "result_stream/result_stream.h"
#include "session/state/shared_session.h"
#include "statement/validity.h"
#include "types/zub/statement_response.h"

namespace quillmarsh::statement {

using result_stream::BatchPtr;
using result_stream::ResultStream;
using result_stream::SchemaPtr;

class ExecutedStatement {
 public:
  ExecutedStatement(session::state::SessionPtr session, std::string statement_id, ValidityFlag validity,
                    std::unique_ptr<ResultStream> stream, types::zub::StatementStatus status, ClosedFlag closed);
  // Queues the close when still open, then releases the stream.
  ~ExecutedStatement();
  ExecutedStatement(const ExecutedStatement&) = delete;
  ExecutedStatement& operator=(const ExecutedStatement&) = delete;

  // The next batch; at the end of the data the close is queued and null is
  // returned. A DataLoss error (a result that contradicts its manifest) ends
  // the data too and queues the close. No validity check here: the front
  // ends check before reading.
  Async<BatchPtr> next_batch();
  // Closes the result stream (its downloads stop at once; later reads
  // fail) and then the server statement unless it is closed; a failure is
  // returned and leaves the background close to try again.
  Async<void> close();
  // Queues a background close unless the statement is closed already (or
  // another closer owns the close).
  void spawn_close_if_open();
  // In a child forked after the execution the server statement is the
  // parent's: gives the result up and counts the statement closed in this
  // process, sending nothing. True when the handle is such an inherited one
  // (then close() does no more than this).
  bool close_if_inherited() noexcept;
  // Refused once the parent statement moved on; changes no flag.
  Async<void> cancel();

  const std::string& statement_id() const noexcept { return statement_id_; }
  std::optional<int64_t> num_modified_rows() const noexcept { return status_.num_modified_rows; }
  const types::zub::StatementStatus& status() const noexcept { return status_; }
  SchemaPtr schema() const { return stream_->schema(); }
  ResultStream& stream() noexcept { return *stream_; }
  const ValidityFlag& validity() const noexcept { return validity_; }
  bool is_closed() const noexcept { return closed_->load(); }

 private:
  session::state::SessionPtr session_;
  std::string statement_id_;
  ValidityFlag validity_;
  std::unique_ptr<ResultStream> stream_;
  types::zub::StatementStatus status_;
  ClosedFlag closed_;
  util::runtime::Origin origin_;
};

// The one operation both executed handles offer to the front ends.
template <typename H>
concept ExecutedStatementHandle = requires(H& h) {
  { h.cancel() } -> std::same_as<Async<void>>;
};

}  // namespace quillmarsh::statement
