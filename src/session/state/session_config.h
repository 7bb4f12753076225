// The completed configuration of one session, every default filled in, and
// the records of its parts that have no home lower down (HTTP settings,
// default catalog and schema, logging).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/http/http_types.h"
#include "config/auth_config.h"
#include "config/connection_config.h"
#include "config/proxy_config.h"
#include "config/result_config.h"
#include "config/tls_config.h"
#include "telemetry/model.h"
#include "telemetry/telemetry_config.h"

namespace quillmarsh::session::state {

struct HttpConfig {
  std::vector<std::pair<std::string, std::string>> headers;  // sent with every request, in order
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds retry_overall_timeout = std::chrono::seconds(900);
  std::chrono::nanoseconds retry_min_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds retry_max_wait = std::chrono::seconds(60);
  uint64_t max_connections_per_host = 100;
  uint32_t max_retries = 5;
  // Most bytes of an answer's body from the service; the HTTP client's
  // default (256 MiB), far above any real answer.
  uint64_t max_response_bytes = client::http::kDefaultMaxResponseBytes;
};

struct DefaultOpts {
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  // Commit, rollback and autocommit changes send nothing. A session opened
  // without defaults gets this value too.
  bool ignore_transactions = true;
};

struct LoggingConfig {
  std::optional<std::string> level;
  std::optional<std::string> file;
};

struct SessionConfig {
  config::ConnectionConfig connection;
  std::optional<DefaultOpts> defaults;
  config::AuthConfig auth;
  std::optional<telemetry::DriverSystemConfiguration> driver_system_configuration;
  // Server settings sent at session creation (client-side result keys are
  // taken out before).
  std::map<std::string, std::string> session_conf;
  HttpConfig http;
  std::optional<config::ProxyConfig> proxy;
  config::TlsConfig tls;
  LoggingConfig logging;
  telemetry::TelemetryConfig telemetry;
  config::ResultConfig result;
};

}  // namespace quillmarsh::session::state
