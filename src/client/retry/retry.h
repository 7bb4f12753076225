// Retry policy of the session's HTTP client: request kinds and their retry
// categories, per-category settings, the per-request decision on statuses
// and transport errors, and the wait before the next attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quillmarsh::client::retry {

enum class RequestType : uint8_t {
  CreateSession,
  CloseSession,
  ExecuteStatement,
  ExecuteMetadataQuery,
  GetStatementStatus,
  CancelStatement,
  CloseStatement,
  GetResultChunks,
  TelemetryExport,
  TarnwickDownload,
  AuthTokenRequest,
  AuthDiscovery,
};

enum class RetryCategory : uint8_t { Zub, Tarnwick, Auth, Telemetry };

inline constexpr size_t kRetryCategoryCount = 4;
static_assert(static_cast<size_t>(RetryCategory::Telemetry) + 1 == kRetryCategoryCount,
              "a retry category was added: update the count");

std::string_view request_type_name(RequestType t) noexcept;
std::string_view retry_category_name(RetryCategory c) noexcept;

// The fixed kind-to-category table.
RetryCategory category_of(RequestType t) noexcept;

struct RetryConfig {
  std::chrono::nanoseconds min_wait{0};
  std::chrono::nanoseconds max_wait{0};
  std::chrono::nanoseconds overall_timeout{0};
  uint32_t max_retries = 0;
  // When present, exactly these statuses are retryable (2xx/3xx never).
  std::optional<std::set<uint16_t>> override_retryable_codes;

  // "RetryConfig { min_wait: 1s, max_wait: 60s, ... }"
  std::string to_string() const;
  bool operator==(const RetryConfig&) const = default;
};

struct RetryConfigOverrides {
  std::optional<std::chrono::nanoseconds> min_wait;
  std::optional<std::chrono::nanoseconds> max_wait;
  std::optional<std::chrono::nanoseconds> overall_timeout;
  std::optional<uint32_t> max_retries;
  std::optional<std::set<uint16_t>> override_retryable_codes;

  // Present fields replace the base's; a status set can be replaced but not
  // removed.
  RetryConfig apply(const RetryConfig& base) const;
};

// What the policy reads of an attempt that ended without a response: the
// HTTP stack's transport error (client/http/transport_error.h) is one.
struct TransportFailure {
  // The libcurl result code (CURLcode) of the transfer; 0 when the failure
  // did not come from libcurl.
  int curl_code = 0;
  // libcurl's detailed error text when it gave one, else the code's text.
  std::string display;
  // Underlying causes, outermost first (the generic text of the code, the
  // operating system's error text).
  std::vector<std::string> causes;
  // The failure happened while establishing the connection: name
  // resolution, TCP connect, TLS handshake or a proxy tunnel.
  bool connect = false;
  // A connect or request time-out elapsed (before the response head).
  bool timeout = false;
  // The failure happened while sending the request or awaiting the response
  // head, after the connection was up.
  bool request = false;
  // The host or proxy name could not be resolved.
  bool dns = false;
  // The request went out (the stack got as far as sending it) on this hop,
  // or an earlier hop's was answered with a redirect: the server may have
  // received it and acted on it, whatever ended the attempt.
  bool sent = false;
};

class RetryStrategy {
 public:
  static RetryStrategy for_request(RequestType type, const RetryConfig& config);

  // `has_retry_after`: the response carried a Retry-After whose first value
  // is readable text, whether or not it parses.
  bool is_retryable_status(uint16_t status, bool has_retry_after) const;
  bool is_retryable_error(const TransportFailure& error) const;

  bool non_idempotent() const noexcept { return non_idempotent_; }

 private:
  std::optional<std::set<uint16_t>> override_retryable_codes_;
  bool non_idempotent_ = false;
};

// The wait before the next attempt: the server's Retry-After (seconds or an
// HTTP date) or exponential backoff, clamped, plus 5-25% jitter (>= 50 ms).
// `attempt` counts the attempts made so far, the failed one included.
std::chrono::nanoseconds calculate_backoff(const RetryConfig& config, uint32_t attempt,
                                           std::optional<std::string_view> retry_after);
// Same, with the current time given (for dates in Retry-After).
std::chrono::nanoseconds calculate_backoff(const RetryConfig& config, uint32_t attempt,
                                           std::optional<std::string_view> retry_after,
                                           std::chrono::system_clock::time_point now);

}  // namespace quillmarsh::client::retry

template <>
struct fmt::formatter<quillmarsh::client::retry::RequestType> : fmt::formatter<std::string_view> {
  auto format(quillmarsh::client::retry::RequestType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillmarsh::client::retry::request_type_name(t), ctx);
  }
};

template <>
struct fmt::formatter<quillmarsh::client::retry::RetryCategory> : fmt::formatter<std::string_view> {
  auto format(quillmarsh::client::retry::RetryCategory c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillmarsh::client::retry::retry_category_name(c), ctx);
  }
};

template <>
struct fmt::formatter<quillmarsh::client::retry::RetryConfig> : fmt::formatter<std::string_view> {
  auto format(const quillmarsh::client::retry::RetryConfig& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};
