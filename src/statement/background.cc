/*
 * Starts statement closes and cancels that nobody waits for. Each spawn function wraps one of the
 * coroutines above it and queues it on the session's runtime; the coroutine owns its transport
 * share and strings, so it depends on neither the statement handle nor the caller's buffers. The
 * spawn functions can be called from destructors, since they neither throw nor wait for the
 * request.
 */
#include "statement/background.h"

#include "util/logging/klog.h"

namespace quillmarsh::statement {
namespace {

namespace asio = boost::asio;

// `warn_message` is an owned string because the coroutine may run long after the caller's view has
// expired.
asio::awaitable<void> close_task(std::shared_ptr<client::transport::Transport> transport, std::string statement_id,
                                 std::string warn_message) {
  Result<void> closed = co_await transport->close_statement(statement_id);
  if (!closed) {
    klog::warn(std::string_view(warn_message), klog::kv("statement_id", statement_id),
               klog::kv("error", closed.error()));
  }
}

asio::awaitable<void> cancel_task(std::shared_ptr<client::transport::Transport> transport, std::string statement_id,
                                  std::optional<std::string> warn_message) {
  Result<void> cancelled = co_await transport->cancel_statement(statement_id);
  // The result is checked either way, but without a message a failed cancel leaves no trace.
  if (!cancelled && warn_message) {
    klog::warn(std::string_view(*warn_message), klog::kv("statement_id", statement_id),
               klog::kv("error", cancelled.error()));
  }
}

// The close is sent after the cancel has finished, whatever its outcome, so a failed cancel does
// not keep the statement from being closed.
asio::awaitable<void> cancel_then_close_task(std::shared_ptr<client::transport::Transport> transport,
                                             std::string statement_id) {
  (void)co_await transport->cancel_statement(statement_id);
  (void)co_await transport->close_statement(statement_id);
}

}  // namespace

void spawn_cancel_then_close(const session::state::SessionPtr& session, const util::runtime::Origin& of,
                             std::string statement_id) noexcept {
  if (!session) return;
  // Copying strings and creating the coroutine can throw, for example when memory runs out; in a
  // noexcept function an escaping exception would end the process.
  try {
    util::runtime::spawn_background(session->runtime(), of,
                                    cancel_then_close_task(session->transport(), std::move(statement_id)),
                                    "cancel_statement + close_statement");
  } catch (...) {
  }
}

void spawn_close(const session::state::SessionPtr& session, const util::runtime::Origin& of, std::string statement_id,
                 std::string_view warn_message) noexcept {
  if (!session) return;
  try {
    util::runtime::spawn_background(
        session->runtime(), of, close_task(session->transport(), std::move(statement_id), std::string(warn_message)),
        "close_statement");
  } catch (...) {
    // Nothing to do without memory: the session's close reclaims it.
  }
}

void spawn_cancel(const session::state::SessionPtr& session, const util::runtime::Origin& of, std::string statement_id,
                  std::optional<std::string_view> warn_message) noexcept {
  if (!session) return;
  try {
    std::optional<std::string> message;
    // An absent message stays absent and means silence, whereas an empty view still becomes a
    // message, and a failure is then logged with empty text.
    if (warn_message) message.emplace(*warn_message);
    util::runtime::spawn_background(session->runtime(), of,
                                    cancel_task(session->transport(), std::move(statement_id), std::move(message)),
                                    "cancel_statement");
  } catch (...) {
  }
}

}  // namespace quillmarsh::statement
