// The error of a statement the service reports FAILED, built the one way
// every caller needs it (execution, polling, submitted statements).
#pragma once

#include <string>

#include "kernel_error/error.h"
#include "types/zub/statement_response.h"

namespace quillmarsh::client::transport {

// SqlError, not retryable: the service error's message ("Unknown error"
// without one), query_id = the statement id, the status's SQLSTATE when it
// is exactly 5 bytes long or else the one announced in the message, the
// service error code when not empty, then the status's display, diagnostic
// and error-detail texts.
kernel_error::Error failed_statement_error(const std::string& statement_id, const types::zub::StatementStatus& status);

}  // namespace quillmarsh::client::transport
