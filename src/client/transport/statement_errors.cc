/*
 * Turns a failed statement's status into one SqlError, filling each field from the status and
 * falling back where a part is absent.
 */
#include "client/transport/statement_errors.h"

#include "client/http/http_error.h"

namespace quillmarsh::client::transport {

kernel_error::Error failed_statement_error(const std::string& statement_id, const types::zub::StatementStatus& status) {
  // Points into status, so nothing is copied. Null means no message at all; an empty message is
  // kept and not replaced by "Unknown error".
  const std::optional<std::string>* message = nullptr;
  if (status.error && status.error->message) message = &status.error->message;
  kernel_error::Error error(kernel_error::ErrorCode::SqlError, false);
  error.with_message(message != nullptr ? std::string_view(**message) : std::string_view("Unknown error"));
  error.query_id = statement_id;
  if (status.sql_state && status.sql_state->size() == 5) {
    error.sql_state = status.sql_state;
  } else if (message != nullptr) {
    error.sql_state = http::extract_sqlstate_from_message(**message);
  }
  if (status.error && status.error->error_code && !status.error->error_code->empty()) {
    error.with_error_code(*status.error->error_code);
  }
  return types::zub::carry_extended_status(std::move(error), status);
}

}  // namespace quillmarsh::client::transport
