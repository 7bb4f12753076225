// The detached closes and cancels a statement's handles and guards start on
// the session's runtime when they are released: one request each, never
// awaited, their failure logged at WARN (or dropped) and never reported.
// `of` is the object the request is for: one inherited from the process
// that forked this one sends nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session/state/shared_session.h"

namespace quillmarsh::statement {

// Queues Transport::close_statement(id); a failure is logged with
// `warn_message` and the fields statement_id and error.
void spawn_close(const session::state::SessionPtr& session, const util::runtime::Origin& of, std::string statement_id,
                 std::string_view warn_message) noexcept;

// Queues Transport::cancel_statement(id); a failure is logged with
// `warn_message` when one is given, otherwise dropped silently.
void spawn_cancel(const session::state::SessionPtr& session, const util::runtime::Origin& of, std::string statement_id,
                  std::optional<std::string_view> warn_message) noexcept;

// Queues a cancel and then a close of the same statement, both silent: for
// a run abandoned while the transport still had it (nobody else will close
// it).
void spawn_cancel_then_close(const session::state::SessionPtr& session, const util::runtime::Origin& of,
                             std::string statement_id) noexcept;

}  // namespace quillmarsh::statement
