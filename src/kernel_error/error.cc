/*
 * Builds, copies and prints the library's error record. A factory picks the kind and retry flag,
 * the combinators then add text and details in place and return the same object for chaining, and
 * to_string flattens the result to one line. Errors own their cause, so copying one copies the
 * whole chain.
 */
#include "kernel_error/error.h"

namespace quillmarsh::kernel_error {

std::string_view error_code_name(ErrorCode code) noexcept {
  // A switch, not a table: -Wswitch flags a kind added without a name.
  switch (code) {
    case ErrorCode::InvalidArgument: return "InvalidArgument";
    case ErrorCode::Unauthenticated: return "Unauthenticated";
    case ErrorCode::PermissionDenied: return "PermissionDenied";
    case ErrorCode::NotFound: return "NotFound";
    case ErrorCode::ResourceExhausted: return "ResourceExhausted";
    case ErrorCode::Unavailable: return "Unavailable";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::Cancelled: return "Cancelled";
    case ErrorCode::DataLoss: return "DataLoss";
    case ErrorCode::Internal: return "Internal";
    case ErrorCode::InvalidStatementHandle: return "InvalidStatementHandle";
    case ErrorCode::NetworkError: return "NetworkError";
    case ErrorCode::SqlError: return "SqlError";
  }
  // Only a value cast from outside the enum gets here.
  return "Internal";
}

// Written by hand because unique_ptr cannot be copied. Copying the cause calls this constructor
// again, down to the error without one. A new field must be added to this list, or copies will
// lose it.
Error::Error(const Error& other)
    : code(other.code),
      message(other.message),
      sql_state(other.sql_state),
      error_code(other.error_code),
      vendor_code(other.vendor_code),
      http_status(other.http_status),
      retryable(other.retryable),
      query_id(other.query_id),
      location(other.location),
      display_message(other.display_message),
      diagnostic_info(other.diagnostic_info),
      error_details_json(other.error_details_json),
      cause(other.cause ? std::make_unique<Error>(*other.cause) : nullptr) {}

Error& Error::operator=(const Error& other) {
  if (this != &other) {
    // Copying first keeps this error intact if an allocation throws, and makes it possible to
    // assign an error from its own cause, which the move would otherwise destroy while it is being
    // read.
    Error copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// ResourceExhausted is not retryable here, whereas from_http_status marks a 429 as retryable.
Error Error::make(ErrorCode c) {
  const bool r = c == ErrorCode::NetworkError || c == ErrorCode::Timeout || c == ErrorCode::Unavailable;
  return {c, r};
}

Error Error::from_http_status(uint16_t status) {
  Error e;
  switch (status) {
    case 401: e = Error(ErrorCode::Unauthenticated, false); break;
    case 403: e = Error(ErrorCode::PermissionDenied, false); break;
    case 404: e = Error(ErrorCode::NotFound, false); break;
    case 429: e = Error(ErrorCode::ResourceExhausted, true); break;
    case 503: e = Error(ErrorCode::Unavailable, true); break;
    case 504: e = Error(ErrorCode::Timeout, true); break;
    default:
      // Other 4xx statuses, such as 400 or 409, blame the request. Everything else, such as 500 or
      // 302, becomes a non-retryable Internal error.
      e = (status >= 400 && status <= 499) ? Error(ErrorCode::InvalidArgument, false)
                                           : Error(ErrorCode::Internal, false);
  }
  // Set after the switch because each branch replaces the whole record.
  e.http_status = status;
  return e;
}

Error& Error::with_message(std::string_view text) & {
  if (message.empty()) {
    message.assign(text);
  } else {
    message.append("; ");
    message.append(text);
  }
  return *this;
}

// Each call wraps the previous text, so contexts are added from the inside out: "refused" with
// context "open session" gives "could not open session: refused".
Error& Error::context(std::string_view ctx) & {
  if (message.empty()) {
    message = fmt::format("could not {}", ctx);
  } else {
    message = fmt::format("could not {}: {}", ctx, message);
  }
  return *this;
}

Error& Error::with_error_code(std::string_view code_text) & {
  error_code = std::string(code_text);
  return *this;
}

// Replaces any earlier cause rather than linking to it.
Error& Error::with_cause(Error inner) & {
  cause = std::make_unique<Error>(std::move(inner));
  return *this;
}

Error& Error::with_location(std::string_view where) & {
  location = std::string(where);
  return *this;
}

std::string Error::to_string() const {
  std::string out(error_code_name(code));
  out += ": ";
  // Both branches are views, so the message is not copied just to choose between them.
  out += message.empty() ? std::string_view("(no message)") : std::string_view(message);
  if (sql_state) out += fmt::format(" [SQLSTATE {}]", *sql_state);
  if (error_code) out += fmt::format(" [error_code {}]", *error_code);
  if (vendor_code) out += fmt::format(" [vendor {}]", *vendor_code);
  if (location) out += fmt::format(" (at {})", *location);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, ErrorCode c) { return os << error_code_name(c); }

}  // namespace quillmarsh::kernel_error
