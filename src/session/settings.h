// The settings a session derives from its configuration when it opens: the
// client-side result settings taken out of the session configuration map,
// the HTTP client's settings and its retry settings per request category.
// None of them touches the network or fails.
#pragma once

#include <optional>
#include <string>

#include "client/http/http_client_config.h"
#include "client/http/quillmarsh_http_client.h"
#include "session/state/session_config.h"

namespace quillmarsh::session {

using state::SessionConfig;

// With the build's version (QMK_VERSION comes with the telemetry module).
inline constexpr std::string_view kUserAgent = "QuillmarshJDBCDriverOSS/" QMK_VERSION;

// Removes every client-side result key (any ASCII case) from session_conf
// and applies its value to `result`, keys in byte order, so of two spellings
// of one key the one sorting last wins. An invalid value is logged at WARN
// and ignored; its entry is removed all the same.
void apply_client_result_overrides(SessionConfig& config);

client::http::HttpClientConfig build_http_client_config(const SessionConfig& config, std::optional<std::string> org_id);

// One entry per category: the statement API gets the session's HTTP retry
// settings, result downloads a single attempt within 20 s, authentication 3
// retries within 30 s, telemetry the telemetry's own settings. A maximum
// wait below the minimum is raised to it (with a WARN).
client::http::RetryConfigs build_retry_configs_for_session(const SessionConfig& config);

}  // namespace quillmarsh::session
