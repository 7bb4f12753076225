// Settings of the session's HTTP client: timeouts, pool, user agent, proxy,
// TLS, organisation id and custom headers, with printable forms that keep
// secrets out of logs and diagnostics.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/http/http_types.h"
#include "config/proxy_config.h"

namespace quillmarsh::config {
struct TlsConfig;
}

namespace quillmarsh::client::http {

// The session's proxy options are the client's as they are.
using ProxyConfig = config::ProxyConfig;

struct TlsConfig {
  // false: only a warning that TLS is off; https URLs still use TLS.
  std::optional<bool> enabled;
  // true: no certificate validation at all.
  std::optional<bool> allow_self_signed;
  // true: no host-name verification.
  std::optional<bool> allow_hostname_mismatch;
  std::optional<std::string> trusted_certificate_path;
  std::optional<std::string> trusted_certificate_pem;
  std::optional<std::string> client_cert_pem;
  std::optional<std::string> client_key_pem;

  // The session's public TLS options: CA bytes, client identity and both
  // switches (as explicit values); `enabled` and the path stay unset.
  static TlsConfig from_public(const config::TlsConfig& options);

  // PEM texts print as "<N bytes>", the key as "<redacted>".
  std::string to_string() const;
};

struct HttpClientConfig {
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(30)};
  // The whole request, from connecting until the body has arrived.
  std::chrono::nanoseconds read_timeout{std::chrono::seconds(120)};
  // Idle connections kept in the pool; does not limit concurrency.
  size_t max_connections_per_host = 10;
  // Most bytes of an answer's body; a longer answer fails its attempt.
  uint64_t max_response_bytes = kDefaultMaxResponseBytes;
  std::string user_agent;
  ProxyConfig proxy;
  TlsConfig tls;
  std::optional<std::string> org_id;
  std::vector<std::pair<std::string, std::string>> custom_headers;

  // Custom headers print by name, every value as "[REDACTED]"; every other
  // field as set (proxy and TLS masked as above).
  std::string to_string() const;
};

}  // namespace quillmarsh::client::http

template <>
struct fmt::formatter<quillmarsh::client::http::TlsConfig> : fmt::formatter<std::string_view> {
  auto format(const quillmarsh::client::http::TlsConfig& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<quillmarsh::client::http::HttpClientConfig> : fmt::formatter<std::string_view> {
  auto format(const quillmarsh::client::http::HttpClientConfig& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};
