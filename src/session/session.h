// An open session: a shared handle to the session state. It closes the
// server session (exactly once: explicitly, or in the background when the
// last holder of the state lets go), runs the transaction statements and
// the connection test, makes statements and re-attaches to statements
// submitted elsewhere.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel_error/async_result.h"
#include "kernel_error/result.h"
#include "session/builder.h"
#include "session/state/shared_session.h"
#include "statement/executed_async.h"
#include "statement/statement.h"

namespace quillmarsh::session {

using state::SessionPtr;
using state::SharedSession;

// How long a session runtime lets queued background closes and deletes run
// before it stops: pass it to Runtime::shutdown.
inline constexpr std::chrono::milliseconds kSessionRuntimeDrain{2000};

class Session {
 public:
  explicit Session(SessionPtr inner) : inner_(std::move(inner)) {}

  static SessionBuilder builder() { return SessionBuilder(); }

  // Deletes the server session unless closed; a failed delete is returned
  // and leaves the background delete to try again. Telemetry is finished
  // either way.
  Async<void> close() const;
  // In a child forked after the session was opened the server session is
  // the parent's, which may still be using it: counts it closed in this
  // process and sends nothing (no delete, no telemetry). True when the
  // session is such an inherited one (then close() does no more than this).
  bool close_if_inherited() const noexcept;
  Async<void> commit() const;
  Async<void> rollback() const;
  Async<void> set_autocommit(bool enabled) const;
  // "SELECT 1", whatever ignore_transactions says.
  Async<void> test_connection() const;
  // A read-only handle over a statement submitted elsewhere (by id).
  Async<std::unique_ptr<statement::ExecutedAsyncStatement>> attach_async_statement(std::string statement_id) const;
  std::unique_ptr<statement::Statement> statement() const;

  const std::string& session_id() const noexcept { return inner_->session_id(); }
  bool is_open() const noexcept { return !inner_->closed.load(); }
  bool autocommit() const noexcept { return inner_->autocommit.load(); }
  const SessionPtr& inner() const noexcept { return inner_; }

 private:
  Async<void> run_txn_statement(std::string sql) const;

  SessionPtr inner_;
};

}  // namespace quillmarsh::session
