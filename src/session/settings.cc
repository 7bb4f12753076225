/*
 * Derives a session's working settings from its SessionConfig. apply_client_result_overrides
 * changes the configuration in place, moving client-side keys out of session_conf and into
 * `result`; it has to run before session_conf is sent to the server or `result` is read. The two
 * build functions only read the configuration and return new values.
 */
#include "session/settings.h"

#include <algorithm>
#include <vector>

#include "util/logging/klog.h"
#include "util/time.h"

namespace quillmarsh::session {

void apply_client_result_overrides(SessionConfig& config) {
  // Keys are collected first because extracting an entry inside the range-for would invalidate the
  // iterator the loop stands on.
  std::vector<std::string> keys;
  for (const auto& [key, value] : config.session_conf) {
    if (config::parse_client_conf_key(key)) keys.push_back(key);
  }
  // std::map already iterates in byte order; sorting states the rule.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    // The extracted node owns the key and value, so `value` stays valid until the end of this
    // iteration although the map no longer holds the entry. Upper case sorts before lower case in
    // ASCII, so of "KEY" and "key" the second is applied last and wins.
    auto node = config.session_conf.extract(key);
    const std::string& value = node.mapped();
    Result<void> applied = config.result.apply_client_conf(key, value);
    if (!applied) {
      klog::warn("ignoring invalid client-side result knob in session_conf; keeping current value",
                 klog::kv("key", key), klog::kv("value", value), klog::kv("error", applied.error()));
    }
  }
}

client::http::HttpClientConfig build_http_client_config(const SessionConfig& config,
                                                        std::optional<std::string> org_id) {
  client::http::HttpClientConfig out;
  // Fixed, unlike the read timeout below, which follows the session's request_timeout.
  out.connect_timeout = std::chrono::seconds(30);
  out.read_timeout = config.http.request_timeout;
  out.max_connections_per_host = config.http.max_connections_per_host;
  out.max_response_bytes = config.http.max_response_bytes;
  out.user_agent = std::string(kUserAgent);
  if (config.proxy) out.proxy = *config.proxy;
  out.tls = client::http::TlsConfig::from_public(config.tls);
  out.org_id = std::move(org_id);
  out.custom_headers = config.http.headers;
  return out;
}

client::http::RetryConfigs build_retry_configs_for_session(const SessionConfig& config) {
  using client::retry::RetryCategory;
  using client::retry::RetryConfig;
  using client::retry::RetryConfigOverrides;

  const auto min_wait = config.http.retry_min_wait;
  auto max_wait = config.http.retry_max_wait;
  if (max_wait < min_wait) {
    klog::warn(
        "retry_max_wait is below retry_min_wait; raising retry_max_wait to retry_min_wait (a backoff bound is a "
        "tuning hint, not a hard failure)",
        klog::kv("retry_min_wait", util::format_duration(min_wait)),
        klog::kv("retry_max_wait", util::format_duration(max_wait)));
    // With a minimum of 5 s and a maximum of 2 s both bounds become 5 s. This happens before
    // `base` is filled, so the categories that take their waits from `base` get the raised value
    // as well.
    max_wait = min_wait;
  }
  RetryConfig base;
  base.min_wait = min_wait;
  base.max_wait = max_wait;
  base.overall_timeout = config.http.retry_overall_timeout;
  base.max_retries = config.http.max_retries;

  RetryConfigOverrides tarnwick;
  // Only the limits differ here and for `auth`; the wait bounds are left unset and come from
  // `base`.
  tarnwick.overall_timeout = std::chrono::seconds(20);
  tarnwick.max_retries = 0;
  RetryConfigOverrides auth;
  auth.overall_timeout = std::chrono::seconds(30);
  auth.max_retries = 3;
  RetryConfigOverrides telemetry;
  // Both bounds get the same delay, which leaves the backoff no range to grow in.
  telemetry.min_wait = config.telemetry.retry_delay;
  telemetry.max_wait = config.telemetry.retry_delay;
  telemetry.overall_timeout = config.telemetry.close_flush_timeout;
  telemetry.max_retries = config.telemetry.max_retries;

  // Indexed by the enum's value, so a category added to RetryCategory needs its own line here.
  client::http::RetryConfigs out;
  out[static_cast<size_t>(RetryCategory::Zub)] = RetryConfigOverrides{}.apply(base);
  out[static_cast<size_t>(RetryCategory::Tarnwick)] = tarnwick.apply(base);
  out[static_cast<size_t>(RetryCategory::Auth)] = auth.apply(base);
  out[static_cast<size_t>(RetryCategory::Telemetry)] = telemetry.apply(base);
  return out;
}

}  // namespace quillmarsh::session
