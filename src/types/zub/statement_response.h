// What the statement endpoints answer: the statement's state with the
// service's error, the session-creation answer and the two shapes of a
// failed-response body; and the copy of a failed status's diagnostic texts
// into an error.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kernel_error/result.h"
#include "types/zub/manifest.h"
#include "types/zub/result_data.h"

namespace boost::json {
class value;
}

namespace quillmarsh::types::zub {

// Wire values "PENDING", "RUNNING", "SUCCEEDED", "FAILED", "CANCELED" (one L),
// "CLOSED".
enum class StatementState : uint8_t { Pending, Running, Succeeded, Failed, Canceled, Closed };

// The printed name: "Pending", "Running", ..., "Canceled", "Closed".
std::string_view statement_state_name(StatementState state) noexcept;
// The wire value: "PENDING", ...
std::string_view statement_state_wire_value(StatementState state) noexcept;
std::ostream& operator<<(std::ostream& os, StatementState state);

// The service's error object.
struct ServiceError {
  std::optional<std::string> error_code;
  std::optional<std::string> message;
  std::optional<std::string> sql_state;

  // Reads an already parsed body; no position in failures.
  static Result<ServiceError> from_json_value(const boost::json::value& value);
};

struct StatementStatus {
  StatementState state = StatementState::Pending;
  std::optional<ServiceError> error;
  std::optional<std::string> sql_state;
  std::optional<int64_t> num_modified_rows;
  std::optional<std::string> display_message;
  std::optional<std::string> diagnostic_info;
  // Structured detail carried as text; stored as sent, never parsed.
  std::optional<std::string> error_details_json;
};

// Each of display_message, diagnostic_info and error_details_json that the
// status has replaces the error's field; the others stay as they were.
kernel_error::Error carry_extended_status(kernel_error::Error error, const StatementStatus& status);

struct StatementExecutionResponse {
  std::string statement_id;  // empty when the key is absent
  StatementStatus status;
  std::optional<ResultManifest> manifest;
  std::optional<ResultData> result;

  static Result<StatementExecutionResponse> from_json(std::string_view body);
};

struct CreateSessionResponse {
  std::string session_id;

  static Result<CreateSessionResponse> from_json(std::string_view body);
};

// A failed-response body of the form {"error": {...}}.
struct ErrorWrapper {
  ServiceError error;

  static Result<ErrorWrapper> from_json_value(const boost::json::value& value);
};

}  // namespace quillmarsh::types::zub

template <>
struct fmt::formatter<quillmarsh::types::zub::StatementState> : fmt::formatter<std::string_view> {
  auto format(quillmarsh::types::zub::StatementState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillmarsh::types::zub::statement_state_name(s), ctx);
  }
};
