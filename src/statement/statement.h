// The reusable statement of a session: a StatementSpec (SQL, parameters, row limit,
// query tags) and the identity of its last execution. It executes
// synchronously (a handle with a ready result stream) or submits (a handle
// to poll), again and again; each new run invalidates the previous run's
// handles and closes that server statement in the background. Used by one
// task at a time; only its in-flight id slot is shared with other threads,
// through StatementCanceller.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/transport/transport.h"
#include "session/state/shared_session.h"
#include "statement/executed.h"
#include "statement/executed_async.h"
#include "statement/params/statement_inputs.h"
#include "statement/validity.h"
#include "telemetry/statement.h"
#include "types/zub/execute_params.h"

namespace quillmarsh::statement {

using params::StatementSpec;
using InflightSlotPtr = std::shared_ptr<types::zub::InflightSlot>;

// What one execute or submit in flight needs to cancel its statement if it
// fails or is abandoned once the service has assigned an id.
class MidExecuteCancelState {
 public:
  static std::shared_ptr<MidExecuteCancelState> make(session::state::SessionPtr session, InflightSlotPtr inflight) {
    return std::shared_ptr<MidExecuteCancelState>(new MidExecuteCancelState(std::move(session), std::move(inflight)));
  }
  void observe(const std::string& statement_id) { inflight_->store(statement_id); }
  // The transport call came back (with a result or an error); from then on
  // the transport or the statement closes the server statement.
  void mark_returned() noexcept { returned_ = true; }

 private:
  friend class MidExecuteCancelGuard;
  MidExecuteCancelState(session::state::SessionPtr session, InflightSlotPtr inflight)
      : session_(std::move(session)), inflight_(std::move(inflight)) {}

  session::state::SessionPtr session_;
  InflightSlotPtr inflight_;
  util::runtime::Origin origin_;
  bool defused_ = false;
  bool returned_ = false;
};

// Released while armed (a failed or abandoned call), it cancels the id the
// slot holds in the background; the outcome is dropped without a log. A
// call abandoned before the transport came back also closes the statement,
// which nobody else knows to close.
class MidExecuteCancelGuard {
 public:
  explicit MidExecuteCancelGuard(std::shared_ptr<MidExecuteCancelState> state) : state_(std::move(state)) {}
  ~MidExecuteCancelGuard();
  MidExecuteCancelGuard(const MidExecuteCancelGuard&) = delete;
  MidExecuteCancelGuard& operator=(const MidExecuteCancelGuard&) = delete;
  void defuse() noexcept { state_->defused_ = true; }

 private:
  std::shared_ptr<MidExecuteCancelState> state_;
};

// Cancels whatever server statement the statement's slot holds, from any
// thread, while the statement itself may be busy executing.
class StatementCanceller {
 public:
  StatementCanceller(session::state::SessionPtr session, InflightSlotPtr inflight)
      : session_(std::move(session)), inflight_(std::move(inflight)) {}

  std::optional<std::string> statement_id() const { return inflight_->get(); }
  // True when a cancel was sent and succeeded, false when there was no id.
  Async<bool> cancel() const;

 private:
  session::state::SessionPtr session_;
  InflightSlotPtr inflight_;
};

class Statement {
 public:
  explicit Statement(session::state::SessionPtr session);
  // Invalidates the last execution's handles; sends nothing (the handles
  // close their server statement).
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  StatementSpec& spec() noexcept { return spec_; }
  const StatementSpec& spec() const noexcept { return spec_; }

  Async<std::unique_ptr<ExecutedStatement>> execute();
  Async<std::unique_ptr<ExecutedAsyncStatement>> submit();
  // Closes the last execution's server statement in the background unless
  // it is closed; always succeeds. The statement stays usable.
  Async<void> close();

  StatementCanceller canceller() const { return StatementCanceller(session_, inflight_); }
  const std::optional<std::string>& last_statement_id() const noexcept { return last_statement_id_; }
  const session::state::SessionPtr& session() const noexcept { return session_; }

  struct Dispatch {
    std::string sql;
    types::zub::ExecuteParams params;
  };
  // The SQL and the request's parameters from the StatementSpec; refused (before
  // anything is sent) without SQL or with parameter kinds mixed.
  static Result<Dispatch> prepare_for_dispatch(const StatementSpec& spec, std::optional<std::string> wait_timeout);
  void invalidate_prior();
  void reset_inflight_slot() { inflight_->clear(); }
  telemetry::StatementTelemetry statement_telemetry(telemetry::OperationType operation) const;

 private:
  Async<std::unique_ptr<ExecutedStatement>> execute_steps(telemetry::StatementTelemetry telemetry);
  Async<std::unique_ptr<ExecutedAsyncStatement>> submit_steps(telemetry::StatementTelemetry telemetry);

  StatementSpec spec_;
  std::optional<std::string> last_statement_id_;
  util::runtime::Origin last_origin_;  // of the run last_statement_id_ names
  session::state::SessionPtr session_;
  InflightSlotPtr inflight_;
  ValidityFlag validity_;  // empty before the first run and after invalidation
  ClosedFlag closed_;      // null likewise
};

}  // namespace quillmarsh::statement
