/*
 * Runs a statement on the server and keeps hold of the latest run so that it can be given up
 * later. Both execute() and submit() drop the prior run, encode the spec, send it under an armed
 * cancel guard and then record the new id with its validity and closed flags. Those flags are
 * shared with the returned handle, and whoever first swaps the closed flag to true sends the
 * close. Destructors cannot await, so the guards here start their cancels and closes in the
 * background.
 */
#include "statement/statement.h"

#include "statement/background.h"
#include "statement/dml_count/dml_count.h"
#include "statement/params/encoding.h"
#include "util/logging/klog.h"

namespace quillmarsh::statement {
namespace {

using types::zub::StatementState;

// Closes the server statement of a run that failed after the transport
// returned (building the stream, reading the DML count) or was abandoned
// then: the swap makes it the one close of that statement.
class CloseUnlessDone {
 public:
  // Keeps references only, so the session, id and flag must be declared before this object and
  // outlive it.
  CloseUnlessDone(const session::state::SessionPtr& session, const std::string& id, const ClosedFlag& closed)
      : session_(session), id_(id), closed_(closed) {}
  ~CloseUnlessDone() {
    // The order matters: after done() the caller moves the flag away, so done_ must be tested
    // before the flag is dereferenced. A swap that returns true means the close is already taken
    // care of.
    if (done_ || closed_->exchange(true)) return;
    spawn_close(session_, origin_, id_, "auto-close of prior statement failed; will be reclaimed by session close");
  }
  void done() noexcept { done_ = true; }

 private:
  const session::state::SessionPtr& session_;
  const std::string& id_;
  const ClosedFlag& closed_;
  const util::runtime::Origin origin_;
  bool done_ = false;
};

}  // namespace

// Runs on an error return and also when the coroutine is destroyed in the middle of its await.
// Without an observed id there is nothing to address, so nothing is sent.
MidExecuteCancelGuard::~MidExecuteCancelGuard() {
  if (!state_ || state_->defused_) return;
  std::optional<std::string> id = state_->inflight_->get();
  if (!id) return;
  // Once the transport has returned, a cancel is enough; a call abandoned while in flight has its
  // statement closed as well.
  if (state_->returned_) {
    spawn_cancel(state_->session_, state_->origin_, std::move(*id), std::nullopt);
  } else {
    spawn_cancel_then_close(state_->session_, state_->origin_, std::move(*id));
  }
}

// Gives false when no id has been observed, true when the cancel call succeeded, and the
// transport's error otherwise.
Async<bool> StatementCanceller::cancel() const {
  // Copied into the coroutine frame so that the session stays referenced across the await without
  // going through this object.
  const session::state::SessionPtr session = session_;
  std::optional<std::string> id = inflight_->get();
  if (!id) {
    klog::event(klog::Level::Debug, klog::kTarget, session->span(),
                "statement cancel requested, but no server statement id observed yet; no-op (nothing executed, or "
                "still in the initial submit round-trip)");
    co_return false;
  }
  klog::event(klog::Level::Debug, klog::kTarget, session->span(), "dispatching statement cancel RPC",
              klog::kv("statement_id", *id));
  KERNEL_CO_TRY(co_await session->transport()->cancel_statement(*id));
  co_return true;
}

Statement::Statement(session::state::SessionPtr session)
    : session_(std::move(session)), inflight_(std::make_shared<types::zub::InflightSlot>()) {}

// Only invalidates the results of the last run; unlike close(), it sends no close for the server
// statement.
Statement::~Statement() { validity_.invalidate(); }

telemetry::StatementTelemetry Statement::statement_telemetry(telemetry::OperationType operation) const {
  return session_->telemetry().statement_observer(telemetry::StatementType::SQL, operation);
}

// Checks and encodes without changing the spec, so the same spec can be run again. The first value
// that cannot be encoded ends it with that error.
Result<Statement::Dispatch> Statement::prepare_for_dispatch(const StatementSpec& spec,
                                                            std::optional<std::string> wait_timeout) {
  if (!spec.sql) return Error::invalid_argument().with_message("StatementSpec.sql must be set before execute()");
  const bool positional = !spec.params.empty();
  const bool named = !spec.named_params.empty();
  if (positional && named) {
    return Error::invalid_argument().with_message(
        "positional and named parameters are mutually exclusive; pass only one");
  }
  if (!spec.raw_params.empty() && (positional || named)) {
    return Error::invalid_argument().with_message(
        "raw parameters cannot be mixed with positional/named TypedValue params");
  }
  Dispatch out;
  out.sql = *spec.sql;
  types::zub::ExecuteParams& p = out.params;
  for (size_t i = 0; i < spec.params.size(); ++i) {
    KERNEL_ASSIGN_OR_RETURN(params::WirePayload wire, params::typed_value_to_zub_payload(spec.params[i]));
    // Element 0 goes out as ordinal 1. A slot that was never bound is Null and is sent without a
    // value.
    p.parameters.push_back({std::nullopt, static_cast<int32_t>(i + 1), std::move(wire.type), std::move(wire.value)});
  }
  for (const auto& [name, value] : spec.named_params) {
    KERNEL_ASSIGN_OR_RETURN(params::WirePayload wire, params::typed_value_to_zub_payload(value));
    p.parameters.push_back({name, std::nullopt, std::move(wire.type), std::move(wire.value)});
  }
  if (!spec.raw_params.empty()) {
    bool any_named = false;
    bool any_unnamed = false;
    // The conditional picks which of the two flags to set, so one pass finds out whether both
    // kinds occur.
    for (const auto& raw : spec.raw_params) (raw.name ? any_named : any_unnamed) = true;
    if (any_named && any_unnamed) {
      return Error::invalid_argument().with_message(
          "positional and named raw parameters are mutually exclusive; pass only one");
    }
    int32_t ordinal = 0;
    for (const auto& raw : spec.raw_params) {
      types::zub::StatementParameter copy{raw.name, std::nullopt, raw.type, raw.value};
      // Unnamed raw parameters are numbered by position, 1, 2, 3; an ordinal already present in
      // the raw entry is not carried over. Mixing was refused above, so either all entries get an
      // ordinal or none.
      if (!raw.name) copy.ordinal = ++ordinal;
      p.parameters.push_back(std::move(copy));
    }
  }
  // The tags are stored as text and parsed back into a list here; no other key of the
  // configuration is read in this step.
  if (auto tags = spec.statement_conf.find(std::string(params::kQueryTagsKey)); tags != spec.statement_conf.end()) {
    p.query_tags = params::deserialize_query_tags(tags->second);
  }
  p.row_limit = spec.row_limit;
  // submit() passes "0s" and sets both fields; execute() passes nothing and leaves both untouched.
  if (wait_timeout) {
    p.wait_timeout = std::move(wait_timeout);
    p.on_wait_timeout = "CONTINUE";
  }
  return out;
}

void Statement::invalidate_prior() {
  // The members are emptied before they are acted on, so a second call finds no id and sends
  // nothing.
  ValidityFlag validity = std::exchange(validity_, ValidityFlag());
  validity.invalidate();
  ClosedFlag closed = std::exchange(closed_, nullptr);
  // The swap both asks whether the run was closed and claims the close, so a handle sharing the
  // flag and this call cannot both win it.
  const bool was_closed = closed ? closed->exchange(true) : false;
  std::optional<std::string> id = std::exchange(last_statement_id_, std::nullopt);
  // A run of the parent's, when this statement came through a fork, is the
  // parent's to close.
  if (id && !was_closed) {
    spawn_close(session_, last_origin_, std::move(*id),
                "auto-close of prior statement failed; will be reclaimed by session close");
  }
}

// Wraps the steps so that every early error return in them reaches one place that finalizes the
// telemetry. The slot is reset first because the steps pass it on to the guard and the transport.
Async<std::unique_ptr<ExecutedStatement>> Statement::execute() {
  reset_inflight_slot();
  telemetry::StatementTelemetry telemetry = statement_telemetry(telemetry::OperationType::EXECUTE_STATEMENT);
  Result<std::unique_ptr<ExecutedStatement>> result = co_await execute_steps(telemetry);
  if (!result) telemetry.finalize(&result.error());
  co_return result;
}

Async<std::unique_ptr<ExecutedStatement>> Statement::execute_steps(telemetry::StatementTelemetry telemetry) {
  const session::state::SessionPtr session = session_;
  // The prior run is given up even if the new spec is then refused.
  invalidate_prior();
  KERNEL_CO_ASSIGN_OR_RETURN(Dispatch dispatch, prepare_for_dispatch(spec_, std::nullopt));
  auto cancel_state = MidExecuteCancelState::make(session, inflight_);
  MidExecuteCancelGuard guard(cancel_state);
  // Lets the statement id become visible to the guard and to cancellers while the call below is
  // still pending.
  dispatch.params.inflight = inflight_;
  Result<client::transport::ExecuteResult> executed = co_await session->transport()->execute_statement(
      session->session_id(), std::move(dispatch.sql), std::move(dispatch.params));
  // Must precede the error return, since the guard's destructor reads this mark to choose between
  // cancel alone and cancel with close.
  cancel_state->mark_returned();
  // Every failure leaves the guard armed, a run the service itself ended
  // (FAILED, CANCELED) included: a cancel changes nothing for a statement
  // that is over.
  if (!executed) co_return std::move(executed).error();
  client::transport::ExecuteResult result = std::move(*executed);
  telemetry.on_statement_submitted(result.statement_id);
  telemetry.on_result_metadata(result.result_format, result.result_compressed);
  cancel_state->observe(result.statement_id);
  // From here CloseUnlessDone takes over. No await lies between the two, so the coroutine cannot
  // be abandoned while neither is in charge.
  guard.defuse();

  ValidityFlag validity = ValidityFlag::make();
  // A statement the server already reports as Closed starts with the flag set, so no close is sent
  // for it.
  ClosedFlag closed = make_closed_flag(result.status.state == StatementState::Closed);
  // Recorded before the stream is built. If that fails, the guard below sets the shared flag, and
  // a later invalidate_prior() sends no second close.
  last_statement_id_ = result.statement_id;
  last_origin_ = util::runtime::Origin();
  validity_ = validity;
  closed_ = closed;
  CloseUnlessDone close_on_failure(session, result.statement_id, closed);

  KERNEL_CO_ASSIGN_OR_RETURN(std::unique_ptr<ResultStream> stream,
                             co_await ResultStream::from_reader(std::move(result.reader)));
  stream->attach_telemetry(telemetry.observer());
  // The stream is read for the count only when the server's status did not supply one.
  if (!result.status.num_modified_rows) {
    KERNEL_CO_ASSIGN_OR_RETURN(result.status.num_modified_rows,
                               co_await dml_count::read_dml_affected_rows(stream.get()));
  }
  // Has to come before the flag is moved into the handle, because the guard still refers to that
  // local.
  close_on_failure.done();
  co_return std::make_unique<ExecutedStatement>(session, result.statement_id, std::move(validity), std::move(stream),
                                                std::move(result.status), std::move(closed));
}

Async<std::unique_ptr<ExecutedAsyncStatement>> Statement::submit() {
  reset_inflight_slot();
  telemetry::StatementTelemetry telemetry = statement_telemetry(telemetry::OperationType::EXECUTE_STATEMENT_ASYNC);
  Result<std::unique_ptr<ExecutedAsyncStatement>> result = co_await submit_steps(telemetry);
  if (!result) telemetry.finalize(&result.error());
  co_return result;
}

// Follows execute_steps up to the server's answer but reads no results, so no step that can fail
// remains after the guard is defused and no close guard is needed. The telemetry moves into the
// handle instead of ending with this call.
Async<std::unique_ptr<ExecutedAsyncStatement>> Statement::submit_steps(telemetry::StatementTelemetry telemetry) {
  const session::state::SessionPtr session = session_;
  invalidate_prior();
  KERNEL_CO_ASSIGN_OR_RETURN(Dispatch dispatch, prepare_for_dispatch(spec_, std::string("0s")));
  auto cancel_state = MidExecuteCancelState::make(session, inflight_);
  MidExecuteCancelGuard guard(cancel_state);
  Result<client::transport::ExecuteResponse> submitted = co_await session->transport()->submit_statement(
      session->session_id(), std::move(dispatch.sql), std::move(dispatch.params));
  cancel_state->mark_returned();
  if (!submitted) co_return std::move(submitted).error();
  client::transport::ExecuteResponse response = std::move(*submitted);
  telemetry.on_statement_submitted(response.statement_id);
  cancel_state->observe(response.statement_id);
  guard.defuse();

  ValidityFlag validity = ValidityFlag::make();
  ClosedFlag closed = make_closed_flag(false);
  last_statement_id_ = response.statement_id;
  last_origin_ = util::runtime::Origin();
  validity_ = validity;
  closed_ = closed;
  co_return ExecutedAsyncStatement::make_owned(session, response.statement_id, std::move(validity), std::move(closed),
                                               std::move(response.status), std::move(telemetry));
}

// Succeeds at once: the close runs in the background, and its failure is not reported to the
// caller. Calling it again does nothing further.
Async<void> Statement::close() {
  invalidate_prior();
  co_return ok();
}

}  // namespace quillmarsh::statement
