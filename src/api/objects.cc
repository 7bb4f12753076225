// The front-end API's sessions, statements, executions and streams: each
// call converts its arguments, runs the core operation on the object's
// runtime while the caller waits, and converts the outcome.
#include <algorithm>
#include <atomic>
#include <type_traits>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "api/state.h"
#include "statement/params/codec.h"
#include "statement/params/statement_inputs.h"
#include "util/logging/klog.h"

namespace quillmarsh::api {

namespace asio = boost::asio;

// The API declares its own copy of the limit. If one of the two constants changes without the
// other, the build stops here instead of the front end and the core disagreeing on which ordinals
// are valid.
static_assert(kMaxParameterOrdinal == static_cast<int64_t>(statement::params::kMaxParameterOrdinal));

namespace {

template <typename T>
using CoreResult = quillmarsh::Result<T>;

// For failures this layer finds itself, where there is no core error to convert. Fields other than
// the code and message keep their defaults.
Error internal_error(std::string message) {
  Error e;
  e.code = ErrorCode::Internal;
  e.message = std::move(message);
  return e;
}

// What a forked child gets from an execution started before the fork: it
// runs on the parent's threads, which the child does not have.
Error waited_after_fork() {
  Error e;
  e.code = ErrorCode::InvalidStatementHandle;
  e.message =
      "execution waited for in a process forked after it was started: it runs on the parent process's threads; run "
      "the statement again in this process";
  return e;
}

// Only for results without a value. Calls that return something convert it themselves, since the
// value usually has to be wrapped together with its runtime.
Result<void> to_api(CoreResult<void> r) {
  if (!r) return to_api_error(r.error());
  return {};
}

// ---- the operations, each owning what it uses ----

quillmarsh::Async<void> session_close(session::Session s) { co_return co_await s.close(); }
// These coroutines take the session handle by value, so the frame holds its own copy for as long
// as the operation runs, whatever happens to the caller's object.
quillmarsh::Async<void> session_commit(session::Session s) { co_return co_await s.commit(); }
quillmarsh::Async<void> session_rollback(session::Session s) { co_return co_await s.rollback(); }
quillmarsh::Async<void> session_set_autocommit(session::Session s, bool enabled) {
  co_return co_await s.set_autocommit(enabled);
}
quillmarsh::Async<void> session_test(session::Session s) { co_return co_await s.test_connection(); }
quillmarsh::Async<std::unique_ptr<statement::ExecutedAsyncStatement>> session_attach(session::Session s,
                                                                                     std::string id) {
  co_return co_await s.attach_async_statement(std::move(id));
}
// Shares ownership of the statement state instead of borrowing it. start_execute depends on this:
// it returns while the operation runs, and the caller may then drop its Statement.
quillmarsh::Async<std::unique_ptr<statement::ExecutedStatement>> stmt_execute(
    std::shared_ptr<detail::StatementState> s) {
  co_return co_await s->statement->execute();
}
quillmarsh::Async<std::unique_ptr<statement::ExecutedAsyncStatement>> stmt_submit(
    std::shared_ptr<detail::StatementState> s) {
  co_return co_await s->statement->submit();
}
quillmarsh::Async<void> stmt_close(std::shared_ptr<detail::StatementState> s) {
  co_return co_await s->statement->close();
}
// Takes the canceller itself and not the StatementState, so a cancel does not go through the
// statement that another thread may be executing.
quillmarsh::Async<bool> canceller_cancel(statement::StatementCanceller c) { co_return co_await c.cancel(); }
// A null batch in a successful result means the end of the rows; exec_drain relies on the same
// sign.
quillmarsh::Async<result_stream::BatchPtr> exec_next(std::shared_ptr<detail::ExecutedState> s) {
  co_return co_await s->executed->next_batch();
}
quillmarsh::Async<std::vector<result_stream::BatchPtr>> exec_drain(std::shared_ptr<detail::ExecutedState> s) {
  // Collects the remaining batches in one trip through the runtime, where repeated next_batch()
  // calls make one trip each. The whole remainder is held in memory. An error discards what was
  // gathered: if the third read fails, the first two batches are lost with it.
  std::vector<result_stream::BatchPtr> out;
  for (;;) {
    KERNEL_CO_ASSIGN_OR_RETURN(result_stream::BatchPtr batch, co_await s->executed->next_batch());
    // The null end marker is not stored, so an empty result gives an empty vector.
    if (!batch) co_return out;
    out.push_back(std::move(batch));
  }
}
quillmarsh::Async<void> exec_cancel(std::shared_ptr<detail::ExecutedState> s) {
  co_return co_await s->executed->cancel();
}
quillmarsh::Async<void> exec_close(std::shared_ptr<detail::ExecutedState> s) {
  co_return co_await s->executed->close();
}
quillmarsh::Async<statement::StatementStatus> async_status(std::shared_ptr<detail::AsyncState> s) {
  co_return co_await s->handle->status();
}
quillmarsh::Async<std::unique_ptr<result_stream::ResultStream>> async_await(std::shared_ptr<detail::AsyncState> s) {
  co_return co_await s->handle->await_result();
}
quillmarsh::Async<std::unique_ptr<result_stream::ResultStream>> async_fetch(std::shared_ptr<detail::AsyncState> s) {
  co_return co_await s->handle->fetch_result();
}
quillmarsh::Async<void> async_cancel(std::shared_ptr<detail::AsyncState> s) { co_return co_await s->handle->cancel(); }
quillmarsh::Async<void> async_close(std::shared_ptr<detail::AsyncState> s) { co_return co_await s->handle->close(); }
quillmarsh::Async<result_stream::BatchPtr> stream_next(std::shared_ptr<detail::StreamState> s) {
  co_return co_await s->stream->next_batch();
}
// The same loop as exec_drain for a result held as a bare stream, with the same handling of end
// and error.
quillmarsh::Async<std::vector<result_stream::BatchPtr>> stream_drain(std::shared_ptr<detail::StreamState> s) {
  std::vector<result_stream::BatchPtr> out;
  for (;;) {
    KERNEL_CO_ASSIGN_OR_RETURN(result_stream::BatchPtr batch, co_await s->stream->next_batch());
    if (!batch) co_return out;
    out.push_back(std::move(batch));
  }
}

// Pairs the stream with a share of its runtime, because later reads run there and may come after
// the session handle is gone.
ResultStream make_stream(const std::shared_ptr<detail::RuntimeState>& rt,
                         std::unique_ptr<result_stream::ResultStream> stream) {
  return Access::make<ResultStream>(std::make_shared<detail::StreamState>(detail::StreamState{rt, std::move(stream)}));
}

// Used for both submitted and attached statements, so the two behave alike from here on.
AsyncStatement make_async(const std::shared_ptr<detail::RuntimeState>& rt,
                          std::unique_ptr<statement::ExecutedAsyncStatement> handle) {
  return Access::make<AsyncStatement>(std::make_shared<detail::AsyncState>(detail::AsyncState{rt, std::move(handle)}));
}

ExecutedStatement make_executed(const std::shared_ptr<detail::RuntimeState>& rt,
                                std::unique_ptr<statement::ExecutedStatement> executed) {
  return Access::make<ExecutedStatement>(
      std::make_shared<detail::ExecutedState>(detail::ExecutedState{rt, std::move(executed)}));
}

}  // namespace

// ---- Session ----

const std::string& Session::session_id() const noexcept { return state_->session.session_id(); }
bool Session::is_open() const noexcept { return state_->session.is_open(); }
bool Session::inherited() const noexcept { return state_->session.inner()->inherited(); }
// A new handle on the same runtime state, not a new runtime: shutting it down also stops this
// session's operations.
Runtime Session::runtime() const { return Access::make<Runtime>(state_->runtime); }

Result<void> Session::close() const {
  return contained([&]() -> Result<void> {
    // An inherited session is closed here without the runtime: nothing goes
    // out, so nothing needs its loops.
    if (state_->session.close_if_inherited()) return {};
    // Reached only by a session of this process; it waits for the close to finish and reports its
    // error, if any.
    return to_api(run_blocking(*state_->runtime, session_close(state_->session)));
  });
}

Result<void> Session::commit() const {
  // Blocks until the core's commit has ended. As with the other blocking calls, exceptions of the
  // library's own code are turned into error results by contained().
  return contained(
      [&]() -> Result<void> { return to_api(run_blocking(*state_->runtime, session_commit(state_->session))); });
}

Result<void> Session::rollback() const {
  return contained(
      [&]() -> Result<void> { return to_api(run_blocking(*state_->runtime, session_rollback(state_->session))); });
}

Result<void> Session::set_autocommit(bool enabled) const {
  return contained([&]() -> Result<void> {
    // The flag is copied into the coroutine, so nothing there refers to this call's arguments.
    return to_api(run_blocking(*state_->runtime, session_set_autocommit(state_->session, enabled)));
  });
}

// Read directly from the session object without going through the runtime, so it neither blocks on
// an operation nor can report an error.
bool Session::autocommit() const noexcept { return state_->session.autocommit(); }

Result<void> Session::test_connection() const {
  return contained(
      [&]() -> Result<void> { return to_api(run_blocking(*state_->runtime, session_test(state_->session))); });
}

// Each call builds a separate StatementState with a share of the runtime. No operation is run on
// the runtime at this point; that starts with execute(), submit() or start_execute().
Statement Session::statement() const {
  return Access::make<Statement>(
      std::make_shared<detail::StatementState>(detail::StatementState{state_->runtime, state_->session.statement()}));
}

// Shares the SessionState itself, so the session's state stays alive as long as the Metadata
// object does.
Metadata Session::metadata() const { return Access::make<Metadata>(state_); }

Result<AsyncStatement> Session::attach_async_statement(std::string statement_id) const {
  return contained([&]() -> Result<AsyncStatement> {
    // Only the attach itself is waited for. Status and results are then asked for through the
    // returned handle, as after submit().
    auto attached = run_blocking(*state_->runtime, session_attach(state_->session, std::move(statement_id)));
    if (!attached) return to_api_error(attached.error());
    return make_async(state_->runtime, std::move(*attached));
  });
}

// ---- Statement ----

void Statement::set_sql(std::string sql) const { state_->statement->spec().set_sql(std::move(sql)); }

Result<void> Statement::bind_param(int64_t ordinal, std::optional<std::string> value, std::string sql_type) const {
  return contained([&]() -> Result<void> {
    // Must be tested while the number is still signed: the cast to size_t below would turn -1 into
    // a huge positive ordinal. It also comes before the value is parsed, so a bad ordinal is
    // reported ahead of a bad value.
    if (ordinal < 1) {
      return to_api_error(
          kernel_error::Error::invalid_argument().with_message("positional parameter ordinal must be >= 1 (1-based)"));
    }
    // The value arrives as text and is converted according to sql_type at bind time, so a
    // malformed value or type fails here and not when the statement is executed. Nothing is stored
    // in the spec in that case.
    CoreResult<statement::params::TypedValue> typed = statement::params::parse_typed_value(sql_type, value);
    if (!typed) return to_api_error(typed.error());
    // StatementSpec refuses ordinals above the C interface's cap as well.
    return to_api(state_->statement->spec().param(static_cast<size_t>(ordinal), std::move(typed).value()));
  });
}

Result<void> Statement::bind_named_param(std::string name, std::optional<std::string> value,
                                         std::string sql_type) const {
  return contained([&]() -> Result<void> {
    // Converts as bind_param does; only the key differs, a name in place of an ordinal, so there
    // is no range to check.
    CoreResult<statement::params::TypedValue> typed = statement::params::parse_typed_value(sql_type, value);
    if (!typed) return to_api_error(typed.error());
    return to_api(state_->statement->spec().param_named(std::move(name), std::move(typed).value()));
  });
}

// Binds a value that already has a C++ type. The SQL type follows from the variant's current
// alternative, so no type name is passed and no text is parsed.
Result<void> Statement::bind_value(int64_t ordinal, ParamValue value) const {
  using statement::params::TypedValue;
  return contained([&]() -> Result<void> {
    if (ordinal < 1) {
      return to_api_error(
          kernel_error::Error::invalid_argument().with_message("positional parameter ordinal must be >= 1 (1-based)"));
    }
    // Maps each alternative by its exact type, so a bool is not mistaken for an integer. An
    // int64_t 5 is bound as Int64, while the string "5" stays a String.
    TypedValue typed = std::visit(
        [](auto&& v) -> TypedValue {
          using V = std::decay_t<decltype(v)>;
          // if constexpr is needed here: the lambda is instantiated for every alternative, and the
          // branches for other types would not compile.
          if constexpr (std::is_same_v<V, std::monostate>) {
            return TypedValue::Null{};
          } else if constexpr (std::is_same_v<V, bool>) {
            return TypedValue::Boolean{{v}};
          } else if constexpr (std::is_same_v<V, int64_t>) {
            return TypedValue::Int64{{v}};
          } else if constexpr (std::is_same_v<V, double>) {
            return TypedValue::Double{{v}};
          } else {
            // Takes whatever is left, which has to be something a String can be built from. A new
            // ParamValue alternative needs its own branch above, or it ends up here.
            return TypedValue::String{{std::move(v)}};
          }
        },
        std::move(value));
    return to_api(state_->statement->spec().param(static_cast<size_t>(ordinal), std::move(typed)));
  });
}

void Statement::bind_raw_param(std::optional<std::string> name, std::string sql_type,
                               std::optional<std::string> value) const {
  // Appends the entry as given, without parse_typed_value or an ordinal check, so a wrong type or
  // value is not noticed here. Binding the same name twice adds two entries.
  state_->statement->spec().raw_params.push_back(
      types::zub::StatementParameter{std::move(name), std::nullopt, std::move(sql_type), std::move(value)});
}

void Statement::set_row_limit(std::optional<int64_t> row_limit) const {
  // An absent value removes an earlier limit. No range is checked here; zero or a negative number
  // is stored as it is.
  state_->statement->spec().row_limit = row_limit;
}

Result<void> Statement::set_query_tags(const std::map<std::string, std::optional<std::string>>& tags) const {
  // The map allows a tag without a value. The core may refuse the tags, which is why this returns
  // a result while set_row_limit does not.
  return contained([&]() -> Result<void> { return to_api(state_->statement->spec().query_tags(tags)); });
}

// Obtain this before calling execute(), which blocks its thread until the execution ends; another
// thread can then use the canceller. It keeps the runtime alive but not the StatementState.
StatementCanceller Statement::canceller() const {
  return Access::make<StatementCanceller>(std::make_shared<detail::CancellerState>(
      detail::CancellerState{state_->runtime, state_->statement->canceller()}));
}

Result<ExecutedStatement> Statement::execute() const {
  return contained([&]() -> Result<ExecutedStatement> {
    // Passing the shared state gives the coroutine its own hold on the statement. The failure is
    // converted on this thread once the wait is over.
    auto executed = run_blocking(*state_->runtime, stmt_execute(state_));
    if (!executed) return to_api_error(executed.error());
    return make_executed(state_->runtime, std::move(*executed));
  });
}

Result<AsyncStatement> Statement::submit() const {
  return contained([&]() -> Result<AsyncStatement> {
    // Waits for the submission, not for the result, which is collected later through the returned
    // handle.
    auto submitted = run_blocking(*state_->runtime, stmt_submit(state_));
    if (!submitted) return to_api_error(submitted.error());
    return make_async(state_->runtime, std::move(*submitted));
  });
}

Result<void> Statement::close() const {
  return contained([&]() -> Result<void> { return to_api(run_blocking(*state_->runtime, stmt_close(state_))); });
}

// ---- PendingExecute ----

namespace detail {

using ExecuteOutcome = util::runtime::Outcome<std::unique_ptr<statement::ExecutedStatement>>;

// Owned by the PendingExecute handle alone: the completion handler holds the outcome and the
// signal but not this state. Dropping the handle can therefore run the destructor while the
// operation is still going, and that is what cancels it.
struct PendingExecuteState {
  std::shared_ptr<RuntimeState> runtime;
  std::shared_ptr<ExecuteOutcome> outcome;
  std::shared_ptr<asio::cancellation_signal> signal;
  // Stays empty when start_execute ended the run at once. The code that cancels tests it first,
  // since signal is null in that case too.
  asio::any_io_executor executor;
  // Set by the first take() or by abandon(). Atomic, so two threads calling take() cannot both be
  // given the outcome.
  std::atomic<bool> taken{false};
  // Fixed when the state is created, so it remembers the process that started the execution;
  // inherited() is then true in a forked child.
  util::runtime::Origin origin;

  // Terminal cancellation, emitted on the operation's executor (a signal is
  // not safe to emit from another thread).
  void emit_cancel() const {
    // Captures a copy of the shared signal and not this: the destructor also calls emit_cancel(),
    // and the posted task may run after the state has gone.
    asio::post(executor, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
  }

  // Asks for cancellation but does not wait for it; abandon() is the call that waits. Posting can
  // throw, and an exception must not leave a destructor, so the request is dropped in that case.
  ~PendingExecuteState() {
    try {
      // A forked child leaves the parent's execution alone.
      if (executor && !origin.inherited() && !outcome->is_finished()) emit_cancel();
    } catch (...) {
    }
  }
};

}  // namespace detail

PendingExecute Statement::start_execute() const {
  auto state = std::make_shared<detail::PendingExecuteState>();
  state->runtime = state_->runtime;
  // Set before the early returns below, because wait_for(), abandon() and take() use the outcome
  // without testing it for null.
  state->outcome = std::make_shared<detail::ExecuteOutcome>();
  util::runtime::Runtime& rt = *state_->runtime->runtime;
  // Failures to start are stored as outcomes instead of being returned, so the caller has one
  // path: wait, then take() the error. Signal and executor stay unset on these paths.
  if (rt.is_shut_down()) {
    // Nothing would ever run it: it ends at once.
    state->outcome->set(util::runtime::detail::runtime_shut_down());
    return Access::make<PendingExecute>(std::move(state));
  }
  if (rt.is_current()) [[unlikely]] {
    // Waited for on a thread of its own runtime, like any blocking call:
    // it ends at once, refused.
    state->outcome->set(refused_on_own_thread());
    return Access::make<PendingExecute>(std::move(state));
  }
  // A fresh signal for each run, so cancelling one execution cannot reach another one of the same
  // statement.
  state->signal = std::make_shared<asio::cancellation_signal>();
  state->executor = rt.home_executor();
  // Local copies for the handler to capture. Capturing state instead would keep it alive until the
  // operation ended, and dropping the handle would no longer cancel anything.
  auto outcome = state->outcome;
  auto signal = state->signal;
  // The handler keeps the signal alive for as long as the operation may use
  // its slot. Destroyed uncalled (the runtime's queues dropped), it ends the
  // wait as a stop does.
  QMK_ASSERT_LIVE_LOOP(state->executor);
  // Returns without waiting for the execution. The slot bound to the handler is what connects
  // emit_cancel() to the running coroutine.
  asio::co_spawn(state->executor, stmt_execute(state_),
                 asio::bind_cancellation_slot(
                     signal->slot(), [setter = util::runtime::detail::OutcomeSetter(outcome), signal](
                                         std::exception_ptr fault,
                                         CoreResult<std::unique_ptr<statement::ExecutedStatement>> r) mutable {
                       // No exception means the coroutine returned by itself, which includes an
                       // ordinary SQL failure: that travels inside r as a core error.
                       if (!fault) {
                         // Called as an rvalue because the setter is used up by reporting one
                         // outcome; each path through the handler calls it once.
                         std::move(setter)(nullptr, std::move(r));
                         return;
                       }
                       // An abandoned operation ends with the cancellation's
                       // exception; a fault otherwise.
                       std::string what = "asynchronous operation failed";
                       // The default text stays for exceptions not derived from std::exception.
                       // Catching them here also keeps them from escaping into the runtime's loop.
                       try {
                         std::rethrow_exception(fault);
                       } catch (const std::exception& e) {
                         what = e.what();
                       } catch (...) {
                       }
                       // The exception is passed on as a core error and not as a fault, so take()
                       // has only r.error() to deal with.
                       std::move(setter)(nullptr, kernel_error::Error::internal().with_message(what));
                     }));
  return Access::make<PendingExecute>(std::move(state));
}

// A wait ends when the execution does, or when the runtime stops (shut
// down, halted at exit): the outcome is then the runtime's stopped error.
//
// In a child forked after the start, the execution is the parent's: its
// outcome is set by the parent's threads (and its lock may be held by one of
// them for ever), so nothing here touches it. It counts as ended at once,
// take() refuses, and abandon() returns without cancelling anything.
bool PendingExecute::wait_for(std::chrono::nanoseconds limit) const {
  if (state_->origin.inherited()) return true;
  // The limit is capped at 365 days because adding a very large one, such as nanoseconds::max(),
  // to the current time would overflow the clock's counter. With a limit of zero the deadline has
  // been reached at once, so the call serves as a poll.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::min(limit, std::chrono::nanoseconds(std::chrono::hours(24 * 365))));
  state_->runtime->runtime->wait(*state_->outcome, deadline);
  // Asked again after the wait, since that may have ended through the deadline. False means still
  // running: nothing is cancelled and the caller may wait again.
  return state_->outcome->has_ended();
}

void PendingExecute::abandon() const {
  if (state_->origin.inherited()) return;
  // Cancels first and then waits without a deadline, so on return the operation no longer uses the
  // statement. The wait lasts until the cancellation has taken effect. A run that has finished
  // already skips both steps.
  if (!state_->outcome->is_finished()) {
    if (state_->executor) state_->emit_cancel();
    state_->runtime->runtime->wait(*state_->outcome);
  }
  // Marked before the outcome is removed, so that a later take() is refused. The outcome, possibly
  // a complete result, is then discarded.
  state_->taken = true;  // an abandoned run has nothing to hand out
  (void)state_->outcome->take();
}

Result<ExecutedStatement> PendingExecute::take() const {
  if (state_->origin.inherited()) return waited_after_fork();
  // The order of the two tests matters: a call made too early stops at has_ended() and leaves the
  // flag alone, so a later take() still works. exchange() lets exactly one caller through.
  if (!state_->outcome->has_ended() || state_->taken.exchange(true)) {
    return internal_error("the execution has not finished, or its outcome was taken already");
  }
  // An error counts as taken as well: a second take() gets the internal error above and not the
  // execution's own.
  CoreResult<std::unique_ptr<statement::ExecutedStatement>> r = state_->outcome->take();
  if (!r) return to_api_error(r.error());
  return make_executed(state_->runtime, std::move(*r));
}

// ---- StatementCanceller ----

Result<bool> StatementCanceller::cancel() const {
  return contained([&]() -> Result<bool> {
    auto sent = run_blocking(*state_->runtime, canceller_cancel(state_->canceller));
    if (!sent) return to_api_error(sent.error());
    // False is still a success: the cancel call worked and reported false. Only a failed attempt
    // comes back as an error.
    return *sent;
  });
}

std::optional<std::string> StatementCanceller::statement_id() const { return state_->canceller.statement_id(); }

// ---- ExecutedStatement ----

const std::string& ExecutedStatement::statement_id() const noexcept { return state_->executed->statement_id(); }
std::optional<int64_t> ExecutedStatement::num_modified_rows() const noexcept {
  return state_->executed->num_modified_rows();
}
SchemaPtr ExecutedStatement::schema() const { return state_->executed->schema(); }
bool ExecutedStatement::is_valid() const noexcept { return state_->executed->validity().is_valid(); }

Result<BatchPtr> ExecutedStatement::next_batch() const {
  return contained([&]() -> Result<BatchPtr> {
    auto batch = run_blocking(*state_->runtime, exec_next(state_));
    if (!batch) return to_api_error(batch.error());
    // The move avoids another reference count change on the shared batch. A null pointer is handed
    // on unchanged as the end of the rows.
    return std::move(*batch);
  });
}

Result<std::vector<BatchPtr>> ExecutedStatement::drain() const {
  return contained([&]() -> Result<std::vector<BatchPtr>> {
    // Starts where earlier next_batch() calls stopped, so after two of them the vector begins with
    // the third batch.
    auto batches = run_blocking(*state_->runtime, exec_drain(state_));
    if (!batches) return to_api_error(batches.error());
    return std::move(*batches);
  });
}

Result<void> ExecutedStatement::cancel() const {
  // Goes through the execution's own handle, so it needs no StatementCanceller; the caller waits
  // until the request is done.
  return contained([&]() -> Result<void> { return to_api(run_blocking(*state_->runtime, exec_cancel(state_))); });
}

Result<void> ExecutedStatement::close() const {
  return contained([&]() -> Result<void> {
    // In a forked child the runtime's threads do not exist, so an inherited execution has to be
    // closed locally before run_blocking is reached.
    if (state_->executed->close_if_inherited()) return {};
    return to_api(run_blocking(*state_->runtime, exec_close(state_)));
  });
}

// Closes the result stream directly, without a trip through the runtime and without closing the
// statement. No error can be reported, so use close() where the outcome matters.
void ExecutedStatement::release_result() const noexcept { state_->executed->stream().close(); }

// ---- AsyncStatement ----

const char* statement_state_name(StatementState state) noexcept {
  switch (state) {
    case StatementState::Pending: return "Pending";
    case StatementState::Running: return "Running";
    case StatementState::Succeeded: return "Succeeded";
    case StatementState::Failed: return "Failed";
    case StatementState::Cancelled: return "Cancelled";
    case StatementState::Closed: return "Closed";
  }
  // Reached only for a number that is no known state, which AsyncStatement::status() could produce
  // as it casts the core's value without a check.
  return "Pending";
}

const std::string& AsyncStatement::statement_id() const noexcept { return state_->handle->statement_id(); }
bool AsyncStatement::is_owned() const noexcept { return state_->handle->is_owned(); }

Result<StatementStatus> AsyncStatement::status() const {
  return contained([&]() -> Result<StatementStatus> {
    auto st = run_blocking(*state_->runtime, async_status(state_));
    if (!st) return to_api_error(st.error());
    StatementStatus out;
    // The cast relies on both enums giving the same number to the same state. Changing the order
    // of either one would mislabel states without a compile error.
    out.state = static_cast<StatementState>(static_cast<uint8_t>(st->kind));
    // A failed statement is still a successful status() call, with the reason in failure. An error
    // result means that the status itself could not be obtained.
    if (st->error) out.failure = to_api_error(*st->error);
    return out;
  });
}

Result<ResultStream> AsyncStatement::await_result() const {
  return contained([&]() -> Result<ResultStream> {
    // The stream is wrapped with the statement's runtime, so reading it does not depend on keeping
    // this handle.
    auto stream = run_blocking(*state_->runtime, async_await(state_));
    if (!stream) return to_api_error(stream.error());
    return make_stream(state_->runtime, std::move(*stream));
  });
}

Result<ResultStream> AsyncStatement::fetch_result() const {
  return contained([&]() -> Result<ResultStream> {
    // Differs from await_result() only in the core operation it runs; errors and the returned
    // stream are handled alike.
    auto stream = run_blocking(*state_->runtime, async_fetch(state_));
    if (!stream) return to_api_error(stream.error());
    return make_stream(state_->runtime, std::move(*stream));
  });
}

Result<void> AsyncStatement::cancel() const {
  return contained([&]() -> Result<void> { return to_api(run_blocking(*state_->runtime, async_cancel(state_))); });
}

Result<void> AsyncStatement::close() const {
  return contained([&]() -> Result<void> {
    // Same order as in ExecutedStatement::close(): try the local close first, and use the runtime
    // only for a statement of this process.
    if (state_->handle->close_if_inherited()) return {};
    return to_api(run_blocking(*state_->runtime, async_close(state_)));
  });
}

// ---- ResultStream ----

SchemaPtr ResultStream::schema() const { return state_->stream->schema(); }

Result<BatchPtr> ResultStream::next_batch() const {
  return contained([&]() -> Result<BatchPtr> {
    // Each call is one round trip through the runtime, and the coroutine's share of the state
    // keeps the stream alive during it.
    auto batch = run_blocking(*state_->runtime, stream_next(state_));
    if (!batch) return to_api_error(batch.error());
    return std::move(*batch);
  });
}

Result<std::vector<BatchPtr>> ResultStream::drain() const {
  return contained([&]() -> Result<std::vector<BatchPtr>> {
    // Either every remaining batch is returned or just the error; callers that want to keep the
    // rows read before a failure should loop over next_batch().
    auto batches = run_blocking(*state_->runtime, stream_drain(state_));
    if (!batches) return to_api_error(batches.error());
    return std::move(*batches);
  });
}

}  // namespace quillmarsh::api
