#include "client/http/http_error.h"

#include <exception>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "types/zub/statement_response.h"

namespace quillmarsh::client::http {
namespace {

using types::zub::ErrorWrapper;
using types::zub::ServiceError;

// The body as one JSON document, or none when it is not exactly one.
std::optional<boost::json::value> parse_body(std::string_view body) {
  try {
    boost::json::parse_options options;
    options.max_depth = 127;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec, {}, options);
    if (ec) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The service's error object, bare or under "error".
std::optional<ServiceError> find_service_error(std::string_view body) {
  const std::optional<boost::json::value> doc = parse_body(body);
  if (!doc) return std::nullopt;
  Result<ServiceError> bare = ServiceError::from_json_value(*doc);
  if (bare.has_value() && (bare->error_code || bare->message || bare->sql_state)) return std::move(*bare);
  Result<ErrorWrapper> wrapped = ErrorWrapper::from_json_value(*doc);
  if (wrapped.has_value()) return std::move(wrapped->error);
  return std::nullopt;
}

}  // namespace

kernel_error::Error http_error(uint16_t status, std::string_view body, std::string_view context) {
  kernel_error::Error error = kernel_error::Error::from_http_status(status);
  const std::optional<ServiceError> service = find_service_error(body);
  if (!service) {
    error.message = fmt::format("{}: {}", context, body);
    return error;
  }

  std::string_view detail;
  std::string code_detail;
  if (service->message) {
    detail = *service->message;
  } else if (!service->error_code || service->error_code->empty()) {
    detail = body;
  } else {
    code_detail = fmt::format("server returned error_code {}", *service->error_code);
    detail = code_detail;
  }
  error.message = fmt::format("{}: {}", context, detail);
  if (service->error_code && !service->error_code->empty()) error.with_error_code(*service->error_code);
  if (service->sql_state && service->sql_state->size() == 5) {
    error.sql_state = *service->sql_state;
  } else {
    error.sql_state = kernel_error::extract_sqlstate_from_message(detail);
  }
  return error;
}

}  // namespace quillmarsh::client::http
