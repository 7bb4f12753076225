// The one error record of the library, its kind, builders, combinators and
// printed form, plus the conversion every layer shares (HTTP status).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quillmarsh::kernel_error {

// Append-only: the C result code of a kind is its position plus one.
enum class ErrorCode : uint8_t {
  InvalidArgument,         // 1
  Unauthenticated,         // 2
  PermissionDenied,        // 3
  NotFound,                // 4
  ResourceExhausted,       // 5
  Unavailable,             // 6
  Timeout,                 // 7
  Cancelled,               // 8
  DataLoss,                // 9
  Internal,                // 10
  InvalidStatementHandle,  // 11
  NetworkError,            // 12
  SqlError,                // 13
};

inline constexpr int kErrorCodeCount = 13;
static_assert(static_cast<int>(ErrorCode::SqlError) + 1 == kErrorCodeCount, "a kind was added: update the count");

// The kind's name exactly as spelled in the enum ("InvalidArgument", ...).
std::string_view error_code_name(ErrorCode code) noexcept;

// Position plus one; 0 is reserved for success at the C boundary.
constexpr int32_t result_code(ErrorCode code) noexcept { return static_cast<int32_t>(code) + 1; }

struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  std::optional<std::string> sql_state;
  std::optional<std::string> error_code;
  std::optional<int32_t> vendor_code;
  std::optional<uint16_t> http_status;
  bool retryable = false;
  std::optional<std::string> query_id;
  std::optional<std::string> location;
  std::optional<std::string> display_message;
  std::optional<std::string> diagnostic_info;
  std::optional<std::string> error_details_json;
  std::unique_ptr<Error> cause;

  Error() = default;
  Error(ErrorCode c, bool is_retryable) : code(c), retryable(is_retryable) {}
  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  // ---- builders: a fresh error with an empty message ----
  static Error invalid_argument() { return {ErrorCode::InvalidArgument, false}; }
  static Error unauthenticated() { return {ErrorCode::Unauthenticated, false}; }
  static Error network_error() { return {ErrorCode::NetworkError, true}; }
  static Error timeout() { return {ErrorCode::Timeout, true}; }
  static Error data_loss() { return {ErrorCode::DataLoss, false}; }
  static Error internal() { return {ErrorCode::Internal, false}; }
  // Any kind; retryable exactly for NetworkError, Timeout and Unavailable.
  static Error make(ErrorCode code);
  // The one mapping from an HTTP status to an error (message empty).
  static Error from_http_status(uint16_t status);

  // ---- combinators (the field names `message` and `location` are taken by
  // the record itself, so those two combinators are `with_message` and
  // `with_location`) ----

  // Appends "; text" to a non-empty message, or makes text the message.
  Error& with_message(std::string_view text) &;
  Error&& with_message(std::string_view text) && { return std::move(with_message(text)); }

  template <typename... Args>
  Error& format(fmt::format_string<Args...> f, Args&&... args) & {
    return with_message(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  Error&& format(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(with_message(fmt::format(f, std::forward<Args>(args)...)));
  }

  // "could not {context}: {message}" or "could not {context}".
  Error& context(std::string_view ctx) &;
  Error&& context(std::string_view ctx) && { return std::move(context(ctx)); }

  Error& with_error_code(std::string_view code_text) &;
  Error&& with_error_code(std::string_view code_text) && { return std::move(with_error_code(code_text)); }

  Error& with_cause(Error inner) &;
  Error&& with_cause(Error inner) && { return std::move(with_cause(std::move(inner))); }

  Error& with_location(std::string_view where) &;
  Error&& with_location(std::string_view where) && { return std::move(with_location(where)); }

  // "Kind: message [SQLSTATE s] [error_code c] [vendor v] (at l)". The cause
  // is never printed.
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& os, const Error& e);
std::ostream& operator<<(std::ostream& os, ErrorCode c);

}  // namespace quillmarsh::kernel_error

template <>
struct fmt::formatter<quillmarsh::kernel_error::Error> : fmt::formatter<std::string_view> {
  auto format(const quillmarsh::kernel_error::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<quillmarsh::kernel_error::ErrorCode> : fmt::formatter<std::string_view> {
  auto format(quillmarsh::kernel_error::ErrorCode c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillmarsh::kernel_error::error_code_name(c), ctx);
  }
};
