/*
 * Turns a failed Arrow status into the library's Error. The status code picks the error kind and
 * the message prefix; the caller's site is consulted for Invalid alone, through site_prefix. Codes
 * without a case of their own keep the bare Arrow text under an Internal error.
 */
#include "arrow_error/arrow_error.h"

#include <string_view>

#include <arrow/status.h>
#include <fmt/format.h>

namespace quillmarsh::arrow_error {
namespace {

using kernel_error::Error;

std::string_view site_prefix(Site site) noexcept {
  switch (site) {
    case Site::Ipc: return "IPC error: ";
    case Site::Cast: return "cast error: ";
    case Site::Compute: return "compute error: ";
    case Site::Schema: return "schema error: ";
    case Site::CData: return "C Data interface error: ";
    case Site::Other: return "";
  }
  return "";
}

}  // namespace

Error from_status(const arrow::Status& status, Site site) {
  const std::string& text = status.message();
  // Starts as Internal so that most cases set just the message. NotImplemented and CapacityError
  // replace the whole object, so they must assign the message after that. With text "x", Invalid
  // at Site::Schema gives "schema error: x", while TypeError gives "cast error: x" at any site.
  Error e = Error::internal();
  switch (status.code()) {
    case arrow::StatusCode::NotImplemented:
      e = Error::invalid_argument();
      e.message = text;
      break;
    case arrow::StatusCode::Invalid: e.message = fmt::format("{}{}", site_prefix(site), text); break;
    case arrow::StatusCode::TypeError: e.message = "cast error: " + text; break;
    case arrow::StatusCode::KeyError: e.message = "schema error: " + text; break;
    case arrow::StatusCode::IndexError:
    case arrow::StatusCode::ExecutionError: e.message = "compute error: " + text; break;
    case arrow::StatusCode::SerializationError: e.message = "IPC error: " + text; break;
    case arrow::StatusCode::IOError:
      e.message = "I/O error: " + text;
      if (status.detail()) e.message += ": " + status.detail()->ToString();
      break;
    case arrow::StatusCode::OutOfMemory: e.message = "memory error: " + text; break;
    case arrow::StatusCode::CapacityError:
      e = Error::data_loss();
      e.message = text;
      break;
    default: e.message = text;
  }
  return e;
}

}  // namespace quillmarsh::arrow_error
