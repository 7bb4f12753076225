// Opening a session: SessionBuilder collects what one connection needs and
// `open` checks it, completes it into a SessionConfig with every default,
// and builds the connection's parts in a fixed order: HTTP client,
// authentication, REST transport with its result-reader factory, server
// session, connection telemetry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/transport/reader_factory.h"
#include "client/transport/transport.h"
#include "client/transport/transport_config.h"
#include "kernel_error/result.h"
#include "session/state/session_config.h"

namespace quillmarsh::session {

using state::DefaultOpts;
using state::HttpConfig;
using state::LoggingConfig;

class Session;

class SessionBuilder {
 public:
  SessionBuilder() = default;

  // Each setter replaces its part (never merges).
  SessionBuilder& auth(config::AuthConfig value) &;
  SessionBuilder& connection(config::ConnectionConfig value) &;
  // Parses the pair; a path that does not parse leaves no connection and is
  // reported by open().
  SessionBuilder& http_path(std::string host, std::string path) &;
  SessionBuilder& http(HttpConfig value) &;
  SessionBuilder& tls(config::TlsConfig value) &;
  SessionBuilder& defaults(DefaultOpts value) &;
  SessionBuilder& proxy(config::ProxyConfig value) &;
  SessionBuilder& logging(LoggingConfig value) &;
  SessionBuilder& driver_system_configuration(telemetry::DriverSystemConfiguration value) &;
  SessionBuilder& telemetry(telemetry::TelemetryConfig value) &;
  SessionBuilder& result(config::ResultConfig value) &;
  SessionBuilder& session_conf(std::map<std::string, std::string> value) &;

  SessionBuilder&& auth(config::AuthConfig value) && { return std::move(auth(std::move(value))); }
  SessionBuilder&& connection(config::ConnectionConfig value) && { return std::move(connection(std::move(value))); }
  SessionBuilder&& http_path(std::string host, std::string path) && {
    return std::move(http_path(std::move(host), std::move(path)));
  }
  SessionBuilder&& http(HttpConfig value) && { return std::move(http(std::move(value))); }
  SessionBuilder&& tls(config::TlsConfig value) && { return std::move(tls(std::move(value))); }
  SessionBuilder&& defaults(DefaultOpts value) && { return std::move(defaults(std::move(value))); }
  SessionBuilder&& proxy(config::ProxyConfig value) && { return std::move(proxy(std::move(value))); }
  SessionBuilder&& logging(LoggingConfig value) && { return std::move(logging(std::move(value))); }
  SessionBuilder&& driver_system_configuration(telemetry::DriverSystemConfiguration value) && {
    return std::move(driver_system_configuration(std::move(value)));
  }
  SessionBuilder&& telemetry(telemetry::TelemetryConfig value) && { return std::move(telemetry(std::move(value))); }
  SessionBuilder&& result(config::ResultConfig value) && { return std::move(result(std::move(value))); }
  SessionBuilder&& session_conf(std::map<std::string, std::string> value) && {
    return std::move(session_conf(std::move(value)));
  }

  // Test seams: other poll settings than the session's fixed 600 s / 500 ms,
  // and another result-reader factory than the session's own.
  using ReaderFactoryMaker = std::function<std::shared_ptr<client::transport::ReaderFactory>(
      std::weak_ptr<client::transport::Transport> transport, const state::SessionConfig& config)>;
  SessionBuilder& transport_config_for_tests(client::transport::TransportConfig value) &;
  SessionBuilder& reader_factory_for_tests(ReaderFactoryMaker maker) &;

  // Consumes the builder. Must run on a worker of a kernel runtime, which
  // becomes the session's runtime; a failure leaves no server session.
  static boost::asio::awaitable<Result<Session>> open(SessionBuilder builder);

 private:
  std::optional<config::AuthConfig> auth_;
  std::optional<config::ConnectionConfig> connection_;
  std::optional<std::string> rejected_http_path_;
  std::optional<HttpConfig> http_;
  std::optional<config::TlsConfig> tls_;
  std::optional<DefaultOpts> defaults_;
  std::optional<config::ProxyConfig> proxy_;
  std::optional<LoggingConfig> logging_;
  std::optional<telemetry::DriverSystemConfiguration> driver_system_configuration_;
  std::optional<telemetry::TelemetryConfig> telemetry_;
  std::optional<config::ResultConfig> result_;
  std::map<std::string, std::string> session_conf_;
  std::optional<client::transport::TransportConfig> transport_config_;
  ReaderFactoryMaker reader_factory_maker_;
};

}  // namespace quillmarsh::session
