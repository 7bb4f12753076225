// The connection's telemetry: built once when a session opens, real when the
// settings can drive a telemetry client and a no-op otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/auth_config.h"
#include "config/connection_config.h"
#include "kernel_error/error.h"
#include "telemetry/connection.h"
#include "telemetry/exporter.h"
#include "telemetry/model.h"
#include "telemetry/registry.h"
#include "telemetry/statement.h"
#include "telemetry/telemetry_config.h"

namespace quillmarsh::client::http {
class QuillmarshHttpClient;
}

namespace quillmarsh::telemetry {

// The authentication methods a connection can use, in the order of the
// configuration's authentication variant.
enum class AuthMethod : uint8_t {
  Pat,
  OAuthM2M,
  OAuthU2M,
  AzureServicePrincipal,
  OAuthM2MPrivateKey,
  OAuthFederation,
  External,
};

static_assert(static_cast<size_t>(AuthMethod::External) + 1 == std::variant_size_v<config::AuthConfig>,
              "one authentication method per variant of the configuration");

// What the connection telemetry needs of a connection's configuration.
struct TelemetryConnectionInfo {
  std::string host;
  std::string warehouse_id;
  std::optional<std::string> org_id;
  AuthMethod auth = AuthMethod::Pat;
};

// The parts of a connection's configuration telemetry reports.
TelemetryConnectionInfo connection_info(const config::ConnectionConfig& connection, const config::AuthConfig& auth);

// Telemetry keeps of an error only its kind name and its SQLSTATE.
DriverErrorInfo sanitize_error(const kernel_error::Error& error);

// The organisation id as a number: optional sign, digits only, within int64;
// anything else gives 0.
int64_t parse_workspace_id(const std::optional<std::string>& org_id);

// The caller's description with every absent field given its default; the
// environment ("LANG") and the program name are read at each call.
DriverSystemConfiguration system_configuration_with_defaults(std::optional<DriverSystemConfiguration> given);

// The connection description sent with every record.
DriverConnectionParameters connection_parameters(const TelemetryConnectionInfo& info);

// The name the records give an authentication method ("pat", "oauth-m2m", ...).
std::string_view auth_type_name(AuthMethod method) noexcept;

// True when the settings can drive a telemetry client: enabled, with a
// non-zero batch size, flush interval and close-flush timeout.
bool telemetry_is_real(const TelemetryConfig& settings) noexcept;

class NoOpConnectionTelemetry final : public ConnectionTelemetry {
 public:
  std::shared_ptr<const TelemetrySessionContext> session() const override { return nullptr; }
  void emit_operation(OperationType, std::chrono::nanoseconds, const kernel_error::Error*) override {}
  void emit_statement_operation(StatementTelemetryState, std::chrono::nanoseconds,
                                const kernel_error::Error*) override {}
  boost::asio::awaitable<void> finish() override;
};

class RealConnectionTelemetry final : public ConnectionTelemetry,
                                      public std::enable_shared_from_this<RealConnectionTelemetry> {
 public:
  RealConnectionTelemetry(std::unique_ptr<TelemetryClientLease> lease,
                          std::shared_ptr<const TelemetrySessionContext> context)
      : lease_(std::move(lease)), context_(std::move(context)) {}

  std::shared_ptr<const TelemetrySessionContext> session() const override { return context_; }
  void emit_operation(OperationType operation, std::chrono::nanoseconds latency,
                      const kernel_error::Error* error) override;
  void emit_statement_operation(StatementTelemetryState state, std::chrono::nanoseconds total,
                                const kernel_error::Error* error) override;
  boost::asio::awaitable<void> finish() override;

 private:
  // The shared envelope of both kinds of record, queued on the host's client.
  void enqueue(OssSqlDriverTelemetryLog log);

  std::unique_ptr<TelemetryClientLease> lease_;
  std::shared_ptr<const TelemetrySessionContext> context_;
  std::atomic<uint64_t> next_sequence_{1};
};

class TelemetryRuntime {
 public:
  explicit TelemetryRuntime(std::shared_ptr<ConnectionTelemetry> connection) : connection_(std::move(connection)) {}

  // The connection's telemetry, built once when a session opens (after the
  // server session exists). Real only when the settings are enabled with a
  // non-zero batch size, flush interval and close-flush timeout: it then
  // posts through `http_client` to the host's telemetry endpoint, behind the
  // process-wide circuit breaker when the settings ask for one, via the
  // host's shared telemetry client. Never fails; the last three arguments
  // are consumed in every case.
  static TelemetryRuntime from_config(const TelemetryConfig& settings, const config::ConnectionConfig& connection,
                                      const config::AuthConfig& auth,
                                      std::optional<DriverSystemConfiguration> system_configuration,
                                      std::shared_ptr<client::http::QuillmarshHttpClient> http_client,
                                      std::string session_id);

  // The connection's telemetry over an exporter the caller built (the
  // circuit breaker is put in front of it here when the settings ask for
  // one). Never fails: unusable settings give the no-op telemetry.
  static TelemetryRuntime with_exporter(const TelemetryConfig& settings, const TelemetryConnectionInfo& connection,
                                        std::optional<DriverSystemConfiguration> system_configuration,
                                        std::shared_ptr<TelemetryExporter> exporter, std::string session_id);

  // A recording observer when the telemetry is real, else the shared no-op.
  StatementTelemetry statement_observer(StatementType statement_type, OperationType operation_type) const;

  const std::shared_ptr<ConnectionTelemetry>& connection() const noexcept { return connection_; }

 private:
  std::shared_ptr<ConnectionTelemetry> connection_;
};

// The user agent every record carries, with the build's version.
inline constexpr std::string_view kTelemetryUserAgent = "quillmarsh-sql-kernel/" QMK_VERSION;

}  // namespace quillmarsh::telemetry
