/*
 * Overlays a statement status's diagnostic texts on an error, leaving its kind, message and retry
 * flag alone.
 */
#include "kernel_error/carry_status.h"

namespace quillmarsh::kernel_error {

Error carry_extended_status(Error error, const types::zub::StatementStatus& status) {
  // An absent text must not erase one already present.
  if (status.display_message) error.display_message = status.display_message;
  if (status.diagnostic_info) error.diagnostic_info = status.diagnostic_info;
  if (status.error_details_json) error.error_details_json = status.error_details_json;
  return error;
}

}  // namespace quillmarsh::kernel_error
