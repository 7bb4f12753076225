/*
 * Builds errors from failed HTTP responses and prepares storage servers' replies for error
 * messages. http_error starts from the status, then looks for a service error in the body through
 * find_service_error and parse_body; without one, the context and raw body form the message. With
 * one, its fields supply the message, code and SQLSTATE. download_error_body works apart from that
 * path: it collects the values to hide, replaces them, and only then escapes and shortens the
 * text.
 */
#include "client/http/http_error.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "types/zub/statement_response.h"
#include "util/text.h"

namespace quillmarsh::client::http {
namespace {

using types::zub::ErrorWrapper;
using types::zub::ServiceError;

// The body as one JSON document, or none when it is not exactly one.
std::optional<boost::json::value> parse_body(std::string_view body) {
  try {
    boost::json::parse_options options;
    // Deeper nesting is a parse failure, after which http_error falls back to the raw body.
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
  // One of the three fields must be present; otherwise an object with none of them could pass as
  // the bare form and the wrapped form would not be tried.
  if (bare.has_value() && (bare->error_code || bare->message || bare->sql_state)) return std::move(*bare);
  Result<ErrorWrapper> wrapped = ErrorWrapper::from_json_value(*doc);
  if (wrapped.has_value()) return std::move(wrapped->error);
  return std::nullopt;
}

// "%2F" and the like decoded, "+" a blank; a broken escape stays as it is.
std::string percent_decoded(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

}  // namespace

std::string download_error_body(std::string_view body, std::string_view url, const Headers& headers) {
  constexpr size_t kMaxBytes = 256;
  constexpr size_t kMinSecretBytes = 4;  // expiry counts and flags are shorter
  constexpr std::string_view kRedacted = "[REDACTED]";

  // The query read leniently (a link need not be a valid URL to carry a
  // signature): after the first "?", up to "#", "&"-separated, the value
  // after the first "=".
  std::vector<std::string> values;
  const size_t q = url.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::string_view param = query.substr(0, query.find('&'));
    // The last parameter has no "&" after it, hence the min: for "a=1&b=2" the first pass drops 4
    // bytes, the second 3 rather than 4.
    query.remove_prefix(std::min(query.size(), param.size() + 1));
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = param.substr(eq + 1);
    // The server may echo either form: "sig=ab%2Fcd" yields both "ab%2Fcd" and "ab/cd".
    values.emplace_back(value);
    values.push_back(percent_decoded(value));
  }
  for (const auto& [name, value] : headers) values.push_back(value);
  // Longest first, so no shorter value leaves part of a longer one behind.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string text(body);
  for (const std::string& value : values) {
    if (value.size() < kMinSecretBytes) continue;
    // The search resumes behind the inserted text, so a value that itself occurs in "[REDACTED]"
    // cannot match there again and loop forever.
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + kRedacted.size())) {
      text.replace(at, value.size(), kRedacted);
    }
  }

  // Escaping and cutting come after the replacement: a value holding a line break, or one split by
  // the cut, would no longer match.
  std::string out;
  size_t consumed = 0;
  for (; consumed < text.size() && out.size() < kMaxBytes; ++consumed) {
    const char c = text[consumed];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  // An escape adds two bytes, so 255 bytes and a final newline give 257 and are cut although all
  // the text was consumed. The dots come on top of the 256 bytes.
  if (consumed == text.size() && out.size() <= kMaxBytes) return out;
  std::string cut(util::truncate_utf8(out, kMaxBytes));
  cut += "...";
  return cut;
}

std::optional<std::string> extract_sqlstate_from_message(std::string_view message) {
  constexpr std::string_view marker = "SQLSTATE:";
  const auto at = message.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = util::trim_unicode_start(message.substr(at + marker.size()));
  if (rest.size() < 5) return std::nullopt;
  for (size_t i = 0; i < 5; ++i) {
    const char c = rest[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return std::nullopt;
  }
  // The sixth byte is not looked at: "SQLSTATE: 42P01X" gives "42P01".
  return std::string(rest.substr(0, 5));
}

kernel_error::Error http_error(uint16_t status, std::string_view body, std::string_view context) {
  kernel_error::Error error = kernel_error::Error::from_http_status(status);
  const std::optional<ServiceError> service = find_service_error(body);
  if (!service) {
    error.message = fmt::format("{}: {}", context, body);
    return error;
  }

  // `detail` only points at its text, so `code_detail` is declared out here to outlive the branch
  // that fills it.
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
  // A state of any other length counts as missing, and the chosen detail text is searched instead.
  if (service->sql_state && service->sql_state->size() == 5) {
    error.sql_state = *service->sql_state;
  } else {
    error.sql_state = extract_sqlstate_from_message(detail);
  }
  return error;
}

}  // namespace quillmarsh::client::http
