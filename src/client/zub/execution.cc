// Running a statement: the POST, publication of the server's id, polling to
// a terminal state, the reader, and the close of a statement a failed run
// leaves behind.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "client/transport/statement_errors.h"
#include "client/zub/transport_internal.h"
#include "client/zub/zub_rest_transport.h"
#include "reader/result_reader.h"
#include "telemetry/model.h"
#include "types/zub/requests.h"
#include "util/logging/klog.h"

namespace quillmarsh::client::zub {
namespace {

namespace asio = boost::asio;
using types::zub::StatementState;

constexpr std::string_view kSyncHeader = "x-quillmarsh-zub-can-run-fully-sync";

// The statement id of an answer that could not be read as a statement
// response, when it is at least a JSON object naming one: the statement
// exists on the service and must not be left open.
std::optional<std::string> statement_id_of_unreadable(std::string_view body) {
  // With an error code, malformed JSON is reported through `ec` instead of being thrown. Nesting
  // deeper than 64 levels fails the same way, and then no id is recovered.
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::value v = boost::json::parse(body, ec, {}, options);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* id = v.as_object().if_contains("statement_id");
  if (id == nullptr || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return std::string(id->as_string());
}

// Links take precedence over an attachment when both are present. An empty link list does not
// count as links, so the attachment is still looked at.
telemetry::ExecutionResultFormat result_format_of(const ExecuteResponse& response) {
  if (!response.result) return telemetry::ExecutionResultFormat::FORMAT_UNSPECIFIED;
  const transport::ExecuteResultData& part = *response.result;
  if (part.external_links && !part.external_links->empty()) return telemetry::ExecutionResultFormat::EXTERNAL_LINKS;
  if (part.attachment) return telemetry::ExecutionResultFormat::INLINE_ARROW;
  return telemetry::ExecutionResultFormat::FORMAT_UNSPECIFIED;
}

Error factory_missing() { return Error::invalid_argument().with_message(kFactoryMissing); }

// A statement the service accepted may have run, whatever ended the wait for
// it or the reading of its result afterwards (a poll that failed, the poll
// timeout, a reader that could not be built): a caller must not take running
// it again for safe. (The service's own reports of a failed or cancelled
// statement are never retryable anyway.)
Error accepted_statement_failed(Error error, retry::RequestType request_type) {
  // Other request types, such as metadata queries, keep the flag they came with.
  if (request_type == retry::RequestType::ExecuteStatement) error.retryable = false;
  return error;
}

}  // namespace

// Sorts a response by state into finished, still running or failed. The response travels on only
// in the first two cases; a failed outcome carries just the error, so callers that need the
// statement id afterwards must copy it before calling.
StatementOutcome ZubRestTransport::terminal_outcome(ExecuteResponse response) {
  StatementOutcome outcome;
  switch (response.status.state) {
    case StatementState::Succeeded:
    // Closed counts as success: the statement ran and the service has already closed it. Callers
    // that clean up after a reader failure check for this state so they do not close it twice.
    case StatementState::Closed:
      outcome.kind = StatementOutcome::Kind::Terminal;
      outcome.response = std::move(response);
      break;
    case StatementState::Pending:
    case StatementState::Running:
      outcome.kind = StatementOutcome::Kind::StillRunning;
      outcome.response = std::move(response);
      break;
    case StatementState::Failed:
      outcome.kind = StatementOutcome::Kind::Failed;
      outcome.error = transport::failed_statement_error(response.statement_id, response.status);
      break;
    case StatementState::Canceled: {
      outcome.kind = StatementOutcome::Kind::Failed;
      Error error(ErrorCode::Cancelled, false);
      error.with_message("Statement was canceled");
      error.query_id = response.statement_id;
      outcome.error = types::zub::carry_extended_status(std::move(error), response.status);
      break;
    }
  }
  return outcome;
}

// Posts the statement and returns the converted answer without polling. When the answer cannot be
// used but names a statement, that statement is closed here, so a caller that receives an error
// from this method has no id to clean up. The returned response has a non-empty id in the parsed
// answer it was built from.
Async<ExecuteResponse> ZubRestTransport::call_execute_api(std::string session_id, std::string sql, ExecuteParams params,
                                                          retry::RequestType request_type) {
  // Holds the transport for as long as this coroutine frame lives, so members stay valid across
  // the awaits below.
  const auto self = shared_from_this();
  std::string url = base_url() + "/statements";
  types::zub::ExecuteStatementRequest body;
  body.warehouse_id = warehouse_id_;
  // Copied, not moved, because the debug line further down still prints `sql`.
  body.statement = sql;
  body.session_id = std::move(session_id);
  body.catalog = std::move(params.catalog);
  body.schema = std::move(params.schema);
  // Result links are allowed only when tarnwick is enabled in the configuration; otherwise the
  // service is asked for inline data alone.
  body.disposition = config_.tarnwick_enabled ? "INLINE_OR_EXTERNAL_LINKS" : "INLINE";
  body.format = "ARROW_STREAM";
  body.wait_timeout = std::move(params.wait_timeout);
  body.on_wait_timeout = std::move(params.on_wait_timeout);
  body.row_limit = params.row_limit;
  // read_result compares the manifest with this same spelling to decide whether the result is
  // compressed, so change both together.
  body.result_compression = "LZ4_FRAME";
  body.parameters = std::move(params.parameters);
  body.query_tags = std::move(params.query_tags);

  // The SQL text only at DEBUG; parameter values are never logged.
  klog::debug(klog::format("Executing statement at {}: {}", url, sql));
  http::Headers headers;
  if (request_type == retry::RequestType::ExecuteMetadataQuery) {
    klog::debug(klog::format("Adding {} for synchronous metadata query", kSyncHeader));
    headers.emplace_back(std::string(kSyncHeader), "true");
  }
  // Text that is not UTF-8 is refused here, before anything is sent.
  KERNEL_CO_ASSIGN_OR_RETURN(std::string json, body.to_json());
  KERNEL_CO_ASSIGN_OR_RETURN(std::string text, co_await send(http::Method::Post, std::move(url), std::move(json),
                                                             request_type, std::move(headers)));

  Result<types::zub::StatementExecutionResponse> parsed = types::zub::StatementExecutionResponse::from_json(text);
  // Polling, cancelling and closing address the statement by its id, so an answer without one is
  // treated like an answer that failed to parse.
  if (parsed && parsed->statement_id.empty()) {
    parsed = Error::internal().with_message("missing field `statement_id`");
  }
  if (!parsed) {
    // The error is built before the close is awaited, and close_orphaned_statement reports nothing
    // back, so a failing close cannot replace the original cause.
    Error failure = parse_failure("execute", parsed.error(), text);
    if (std::optional<std::string> id = statement_id_of_unreadable(text)) {
      co_await close_orphaned_statement(std::move(*id), "parse_response");
    }
    co_return failure;
  }
  klog::debug(klog::format("Execute response: statement_id={}, status={}", parsed->statement_id, parsed->status.state));
  // Saved first because the next line moves the parsed answer away, and the id is still needed if
  // the conversion fails.
  std::string statement_id = parsed->statement_id;
  Result<ExecuteResponse> converted = convert_response(std::move(*parsed));
  if (!converted) {
    co_await close_orphaned_statement(std::move(statement_id), "convert_response");
    co_return std::move(converted).error();
  }
  co_return std::move(*converted);
}

// Judges the response it is given before sending anything, so a statement that finished within the
// POST costs no extra request. It takes no shared reference of its own and relies on the caller,
// as execute_and_read does, to keep the transport alive.
Async<ExecuteResponse> ZubRestTransport::wait_for_completion(ExecuteResponse response) {
  // The POST's own wait does not count against the poll timeout.
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    StatementOutcome outcome = terminal_outcome(std::move(response));
    if (outcome.kind == StatementOutcome::Kind::Terminal) co_return std::move(outcome.response);
    if (outcome.kind == StatementOutcome::Kind::Failed) co_return std::move(outcome.error);
    // Checked after the state, so a statement that finishes on the last poll still succeeds. The
    // limit is tested between polls and can be overrun: with a 10 s timeout, a 3 s interval and
    // instant answers, the check at 9 s passes, one more poll follows, and the timeout is returned
    // at 12 s.
    if (std::chrono::steady_clock::now() - started > config_.poll_timeout) {
      co_return Error::timeout().with_message("Statement execution timed out");
    }
    // A zero interval creates no timer, so polls follow each other directly.
    if (config_.poll_interval > std::chrono::nanoseconds::zero()) {
      asio::steady_timer pause(co_await asio::this_coro::executor, config_.poll_interval);
      co_await pause.async_wait(asio::use_awaitable);
    }
    // `response` was moved into the outcome above, so the id is taken from there. The status read
    // below refills `response` for the next round; if that read fails, its error ends the wait.
    const std::string statement_id = outcome.response.statement_id;
    klog::debug("Polling statement status", klog::kv("statement_id", statement_id),
                klog::kv("state", outcome.response.status.state));
    KERNEL_CO_ASSIGN_OR_RETURN(response, co_await get_statement_status(statement_id));
  }
}

// Expects a finished response and leaves cleanup to the caller: when the reader cannot be built,
// the error is returned and the statement is not closed here. As in wait_for_completion, the
// caller must hold the transport.
Async<ExecuteResult> ZubRestTransport::read_result(ExecuteResponse response) {
  const std::shared_ptr<transport::ReaderFactory> factory = reader_factory();
  if (!factory) co_return factory_missing();
  ExecuteResult result;
  // The fields of the result are copied out before create_reader takes over the response; reading
  // them after that call would find moved-from values.
  result.statement_id = response.statement_id;
  result.status = response.status;
  result.manifest = response.manifest;
  result.result_format = result_format_of(response);
  // False when there is no manifest.
  result.result_compressed = response.manifest && response.manifest->result_compression == "LZ4_FRAME";
  std::string statement_id = response.statement_id;
  KERNEL_CO_ASSIGN_OR_RETURN(result.reader,
                             co_await factory->create_reader(std::move(statement_id), std::move(response)));
  co_return result;
}

// The full run: post, publish the id, poll to the end, build the reader. Errors from
// call_execute_api are returned as they are, since it does its own closing. After that point the
// id is known here, and a failed wait or a failed reader closes the statement before the error
// goes back.
Async<ExecuteResult> ZubRestTransport::execute_and_read(std::string session_id, std::string sql, ExecuteParams params,
                                                        retry::RequestType request_type) {
  const auto self = shared_from_this();
  // Taken out before `params` is moved into the call below.
  const std::shared_ptr<types::zub::InflightSlot> inflight = params.inflight;
  KERNEL_CO_ASSIGN_OR_RETURN(ExecuteResponse response, co_await call_execute_api(std::move(session_id), std::move(sql),
                                                                                 std::move(params), request_type));
  // Published before anything else is awaited, so a canceller on another
  // thread can reach the statement from now on.
  const std::string statement_id = response.statement_id;
  if (inflight) inflight->store(statement_id);

  Result<ExecuteResponse> finished = co_await wait_for_completion(std::move(response));
  // Covers a failed poll, the poll timeout and a statement the service reports as failed or
  // cancelled; each leads to a close before returning.
  if (!finished) {
    co_await close_orphaned_statement(statement_id, "wait_for_completion");
    co_return accepted_statement_failed(std::move(finished).error(), request_type);
  }
  if (!reader_factory()) co_return factory_missing();
  // Read before `*finished` is moved into read_result.
  const bool closed = finished->status.state == StatementState::Closed;
  Result<ExecuteResult> result = co_await read_result(std::move(*finished));
  if (!result) {
    // A statement the service reports CLOSED is closed already.
    if (!closed) co_await close_orphaned_statement(statement_id, "create_reader");
    co_return accepted_statement_failed(std::move(result).error(), request_type);
  }
  co_return std::move(*result);
}

Async<ExecuteResult> ZubRestTransport::execute_statement(std::string session_id, std::string sql,
                                                         ExecuteParams params) {
  co_return co_await execute_and_read(std::move(session_id), std::move(sql), std::move(params),
                                      retry::RequestType::ExecuteStatement);
}

// Makes one POST and no polls. The outcome holds either a readable result or, if the statement is
// still going, the bare response; in that second case the statement stays open and following it up
// is the caller's job.
Async<DirectExecuteOutcome> ZubRestTransport::execute_statement_direct(std::string session_id, std::string sql,
                                                                       ExecuteParams params) {
  const auto self = shared_from_this();
  const std::shared_ptr<types::zub::InflightSlot> inflight = params.inflight;
  KERNEL_CO_ASSIGN_OR_RETURN(ExecuteResponse response,
                             co_await call_execute_api(std::move(session_id), std::move(sql), std::move(params),
                                                       retry::RequestType::ExecuteStatement));
  // A failed outcome drops the response, so the id needed for the close has to be copied before
  // terminal_outcome consumes it.
  const std::string statement_id = response.statement_id;
  if (inflight) inflight->store(statement_id);
  StatementOutcome outcome = terminal_outcome(std::move(response));
  if (outcome.kind == StatementOutcome::Kind::Failed) {
    co_await close_orphaned_statement(statement_id, "execute_statement_direct");
    co_return std::move(outcome.error);
  }
  if (outcome.kind == StatementOutcome::Kind::StillRunning) {
    co_return DirectExecuteOutcome(std::move(outcome.response));
  }
  if (!reader_factory()) co_return factory_missing();
  // Same order as in execute_and_read: the state must be read before the response is moved.
  const bool closed = outcome.response.status.state == StatementState::Closed;
  Result<ExecuteResult> result = co_await read_result(std::move(outcome.response));
  if (!result) {
    if (!closed) co_await close_orphaned_statement(statement_id, "create_reader (direct)");
    co_return std::move(result).error();
  }
  co_return DirectExecuteOutcome(std::move(*result));
}

// Overwrites both wait settings, whatever the caller put in them, so the POST does not wait for
// the statement. The response is returned unjudged, even if its state is Failed;
// fetch_completed_result can collect the result later.
Async<ExecuteResponse> ZubRestTransport::submit_statement(std::string session_id, std::string sql,
                                                          ExecuteParams params) {
  params.wait_timeout = "0s";
  params.on_wait_timeout = "CONTINUE";
  co_return co_await call_execute_api(std::move(session_id), std::move(sql), std::move(params),
                                      retry::RequestType::ExecuteStatement);
}

// Does a single status read per call. An empty optional means "not finished yet, ask again"; a
// failed or cancelled statement comes back as an error. It closes nothing on failure, unlike the
// paths that posted the statement themselves.
Async<std::optional<ExecuteResult>> ZubRestTransport::fetch_completed_result(std::string statement_id) {
  const auto self = shared_from_this();
  KERNEL_CO_ASSIGN_OR_RETURN(ExecuteResponse response, co_await get_statement_status(std::move(statement_id)));
  StatementOutcome outcome = terminal_outcome(std::move(response));
  if (outcome.kind == StatementOutcome::Kind::Failed) co_return std::move(outcome.error);
  if (outcome.kind == StatementOutcome::Kind::StillRunning) co_return std::optional<ExecuteResult>();
  KERNEL_CO_ASSIGN_OR_RETURN(ExecuteResult result, co_await read_result(std::move(outcome.response)));
  co_return std::optional<ExecuteResult>(std::move(result));
}

// Best effort by design of its signature: it returns nothing, and a failed close is only logged,
// so callers can await it on an error path and still return their own error.
asio::awaitable<void> ZubRestTransport::close_orphaned_statement(std::string statement_id, std::string phase) {
  // Without an id there is no statement to address.
  if (statement_id.empty()) co_return;
  const auto self = shared_from_this();
  klog::debug("execute_and_read: closing orphaned statement after failure", klog::kv("statement_id", statement_id),
              klog::kv("phase", phase));
  // The id is passed as a copy because the warning below still logs it.
  Result<void> closed = co_await close_statement(statement_id);
  if (!closed) {
    klog::warn(
        "execute_and_read: orphan-close failed; statement may linger until the server's command inactivity "
        "timeout reclaims it",
        klog::kv("statement_id", statement_id), klog::kv("phase", phase), klog::kv("error", closed.error()));
  }
}

}  // namespace quillmarsh::client::zub
