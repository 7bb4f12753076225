// Copies a failed statement status's diagnostic texts into an error. Kept
// apart from error.h so that the error record does not depend on the wire
// types.
#pragma once

#include "kernel_error/error.h"
#include "types/zub/statement_response.h"

namespace quillmarsh::kernel_error {

// Each of display_message, diagnostic_info and error_details_json that the
// status has replaces the error's field; the others stay as they were.
Error carry_extended_status(Error error, const types::zub::StatementStatus& status);

}  // namespace quillmarsh::kernel_error
