/*
 * Derives the constant part of a connection's telemetry records from its configuration and turns
 * each reported operation into a record on the host's shared client. from_config builds the
 * exporter and passes it to with_exporter, which fills the session context and takes the client
 * lease. After that, both emit methods copy the context into a log, add their own figures and go
 * through enqueue, which numbers the record. finish gives the lease back. Setup that is refused
 * ends in the no-op telemetry, so callers use the same interface in either case.
 */
#include "telemetry/connection_telemetry.h"

#include <cerrno>
#include <cstdlib>

#include "telemetry/circuit_breaker.h"
#include "telemetry/service_exporter.h"
#include "util/text.h"
#include "util/time.h"

namespace quillmarsh::telemetry {

namespace asio = boost::asio;

namespace {
// Picks the method by type at compile time, so the order of the variant does not matter here. A
// new alternative needs its own branch: a type that matches none reaches no return.
template <typename T>
constexpr AuthMethod auth_method_of() {
  namespace ac = config::auth_config;
  if constexpr (std::is_same_v<T, ac::Pat>) return AuthMethod::Pat;
  if constexpr (std::is_same_v<T, ac::OAuthM2M>) return AuthMethod::OAuthM2M;
  if constexpr (std::is_same_v<T, ac::OAuthU2M>) return AuthMethod::OAuthU2M;
  if constexpr (std::is_same_v<T, ac::AzureServicePrincipal>) return AuthMethod::AzureServicePrincipal;
  if constexpr (std::is_same_v<T, ac::OAuthM2MPrivateKey>) return AuthMethod::OAuthM2MPrivateKey;
  if constexpr (std::is_same_v<T, ac::OAuthFederation>) return AuthMethod::OAuthFederation;
  if constexpr (std::is_same_v<T, ac::External>) return AuthMethod::External;
}
}  // namespace

TelemetryConnectionInfo connection_info(const config::ConnectionConfig& connection, const config::AuthConfig& auth) {
  // Only the type of the active alternative is used; the credentials it holds are not read. The
  // decay strips the const reference, without which no is_same_v test would match.
  const AuthMethod method = std::visit([](const auto& a) { return auth_method_of<std::decay_t<decltype(a)>>(); }, auth);
  return TelemetryConnectionInfo{connection.host, connection.warehouse_id, connection.org_id, method};
}

DriverErrorInfo sanitize_error(const kernel_error::Error& error) {
  DriverErrorInfo info;
  info.error_name = std::string(kernel_error::error_code_name(error.code));
  // The stack_trace field carries the SQLSTATE, not a trace. The error's message is not copied, so
  // text from a query or server reply does not reach the record this way.
  info.stack_trace = error.sql_state;
  return info;
}

int64_t parse_workspace_id(const std::optional<std::string>& org_id) {
  if (!org_id) return 0;
  // Text that does not parse gives the same 0 as an absent id, so a record cannot tell the two
  // apart.
  return util::parse_i64(*org_id).value_or(0);
}

namespace {
std::optional<std::string> locale_from_env() {
  const char* lang = std::getenv("LANG");
  if (lang == nullptr || *lang == '\0') return std::nullopt;
  std::string_view text(lang);
  // A value that is not UTF-8 is dropped whole, unlike the program name, which is kept in lossy
  // form. The copy below detaches the result from the environment's own buffer.
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> program_name() {
  // glibc keeps argv[0] here; empty when the process was started without
  // arguments. Not necessarily UTF-8: rendered lossily.
  const char* name = program_invocation_name;
  if (name == nullptr || *name == '\0') return std::nullopt;
  return util::utf8_lossy(name);
}

// Tests presence, not content: an empty string given by the caller counts as set and stays.
void default_to(std::optional<std::string>& field, std::optional<std::string> value) {
  if (!field) field = std::move(value);
}
}  // namespace

DriverSystemConfiguration system_configuration_with_defaults(std::optional<DriverSystemConfiguration> given) {
  DriverSystemConfiguration c = given ? std::move(*given) : DriverSystemConfiguration{};
  default_to(c.driver_version, QMK_VERSION);
  default_to(c.runtime_name, "C++");
  default_to(c.runtime_vendor, "GNU");
  default_to(c.os_name, "linux");
  default_to(c.os_arch, "x86_64");
  default_to(c.driver_name, "Quillmarsh SQL Kernel");
  // Tested here rather than through default_to, whose argument is evaluated even when the field is
  // already set; this way the environment is read only when needed. The process name below follows
  // the same pattern.
  if (!c.locale_name) c.locale_name = locale_from_env();
  default_to(c.char_set_encoding, "UTF-8");
  if (!c.process_name) c.process_name = program_name();
  return c;
}

std::string_view auth_type_name(AuthMethod method) noexcept {
  switch (method) {
    case AuthMethod::Pat: return "pat";
    case AuthMethod::OAuthM2M: return "oauth-m2m";
    case AuthMethod::OAuthU2M: return "oauth-u2m";
    case AuthMethod::AzureServicePrincipal: return "azure-sp-m2m";
    case AuthMethod::OAuthM2MPrivateKey: return "oauth-m2m-jwt";
    case AuthMethod::OAuthFederation: return "oauth-federation";
    case AuthMethod::External: return "external";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so the compiler
  // can warn when a new method lacks a name.
  return "external";
}

namespace {
DriverAuthMech auth_mech(AuthMethod method) noexcept {
  switch (method) {
    case AuthMethod::Pat: return DriverAuthMech::PAT;
    case AuthMethod::External: return DriverAuthMech::OTHER;
    // Takes the five OAuth methods, federation and the Azure service principal included. A method
    // added later is also reported as OAUTH unless it gets a case of its own.
    default: return DriverAuthMech::OAUTH;
  }
}

std::optional<DriverAuthFlow> auth_flow(AuthMethod method) noexcept {
  switch (method) {
    case AuthMethod::Pat: return DriverAuthFlow::TOKEN_PASSTHROUGH;
    case AuthMethod::OAuthM2M:
    case AuthMethod::AzureServicePrincipal:
    case AuthMethod::OAuthM2MPrivateKey: return DriverAuthFlow::CLIENT_CREDENTIALS;
    case AuthMethod::OAuthU2M: return DriverAuthFlow::BROWSER_BASED_AUTHENTICATION;
    // Neither has a flow to report, but their mechanisms still differ: federation is sent as OAUTH
    // and External as OTHER, both with the flow absent.
    case AuthMethod::OAuthFederation:
    case AuthMethod::External: return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

DriverConnectionParameters connection_parameters(const TelemetryConnectionInfo& info) {
  DriverConnectionParameters p;
  // Always reported in the warehouses form, whatever path form was given.
  p.http_path = "/sql/1.0/warehouses/" + info.warehouse_id;
  p.mode = DriverMode::ZUB;
  p.host_info = HostDetails{info.host, std::nullopt, std::nullopt};
  p.auth_mech = auth_mech(info.auth);
  p.auth_flow = auth_flow(info.auth);
  // These three flags are constants, not read from the connection's settings.
  p.enable_arrow = true;
  p.enable_direct_results = true;
  p.auto_commit = true;
  return p;
}

bool telemetry_is_real(const TelemetryConfig& settings) noexcept {
  return settings.enabled && settings.batch_size != 0 && settings.flush_interval != std::chrono::nanoseconds::zero() &&
         settings.close_flush_timeout != std::chrono::nanoseconds::zero();
}

// ---- no-op ----

asio::awaitable<void> NoOpConnectionTelemetry::finish() { co_return; }

// ---- real ----

void RealConnectionTelemetry::enqueue(OssSqlDriverTelemetryLog log) {
  // The value before the addition: a connection's first record carries 1.
  const uint64_t number = next_sequence_.fetch_add(1);
  TelemetryFrontendLog record;
  record.workspace_id = context_->workspace_id;
  // The atomic counter gives concurrent emitters distinct ids: session "abc" sends "abc-1", then
  // "abc-2". A number is used up even when the client drops the record, so gaps can occur, and
  // records may be queued in a different order than they were numbered.
  record.frontend_log_event_id = fmt::format("{}-{}", context_->session_id, number);
  record.context =
      FrontendLogContext{TelemetryClientContext{std::string(kTelemetryUserAgent)}, util::epoch_millis_now()};
  record.entry = FrontendLogEntry{std::move(log)};
  lease_->client()->enqueue(std::move(record));
}

void RealConnectionTelemetry::emit_operation(OperationType operation, std::chrono::nanoseconds latency,
                                             const kernel_error::Error* error) {
  try {
    OssSqlDriverTelemetryLog log;
    log.session_id = context_->session_id;
    log.system_configuration = context_->system_configuration;
    log.driver_connection_params = context_->connection_params;
    log.auth_type = context_->auth_type;
    SqlExecutionEvent event;
    // The poll count and poll latency stay absent, since a connection-level operation has none to
    // report; the final false marks the call as not internal.
    event.operation_detail = OperationDetail{std::nullopt, std::nullopt, operation, false};
    log.sql_operation = std::move(event);
    if (error != nullptr) log.error_info = sanitize_error(*error);
    log.operation_latency_ms = util::millis_capped(latency);
    enqueue(std::move(log));
  } catch (...) {
    // Reporting never fails its caller; a record that cannot be built is lost.
  }
}

void RealConnectionTelemetry::emit_statement_operation(StatementTelemetryState state, std::chrono::nanoseconds total,
                                                       const kernel_error::Error* error) {
  try {
    OssSqlDriverTelemetryLog log;
    log.session_id = context_->session_id;
    // The state was taken by value, so its statement id can be moved out instead of copied.
    log.sql_statement_id = std::move(state.statement_id);
    log.system_configuration = context_->system_configuration;
    log.driver_connection_params = context_->connection_params;
    log.auth_type = context_->auth_type;

    SqlExecutionEvent event;
    event.statement_type = state.statement_type;
    event.is_compressed = state.is_compressed;
    event.execution_result = state.execution_result;
    if (state.chunk_metrics) {
      const ChunkMetrics& m = *state.chunk_metrics;
      // Keeps an unmeasured duration absent instead of reporting it as zero.
      const auto ms = [](const std::optional<std::chrono::nanoseconds>& d) -> std::optional<int64_t> {
        if (!d) return std::nullopt;
        return util::millis_capped(*d);
      };
      event.chunk_details =
          ChunkDetails{ms(m.initial_chunk_latency), ms(m.slowest_chunk_latency), m.total_chunks_present,
                       m.total_chunks_iterated, ms(m.sum_chunks_download_time)};
    }
    // The latency group is attached when at least one figure was measured. With only the ready
    // latency known, that field is set and the consumption latency keeps its default; with
    // neither, the whole group stays absent.
    if (state.result_set_ready_latency || state.result_consumption_latency) {
      ResultLatency latency;
      if (state.result_set_ready_latency) {
        latency.result_set_ready_latency_millis = util::millis_capped(*state.result_set_ready_latency);
      }
      if (state.result_consumption_latency) {
        latency.result_set_consumption_latency_millis = util::millis_capped(*state.result_consumption_latency);
      }
      event.result_latency = latency;
    }
    // Poll figures are sent in every case: a statement that never polled carries a count of 0, not
    // an absent value.
    event.operation_detail = OperationDetail{state.poll_count, util::millis_capped(state.poll_latency),
                                             state.operation_type, state.is_internal_call};
    log.sql_operation = std::move(event);
    if (error != nullptr) log.error_info = sanitize_error(*error);
    log.operation_latency_ms = util::millis_capped(total);
    enqueue(std::move(log));
  } catch (...) {
    // Reporting never fails its caller; a record that cannot be built is lost.
  }
}

asio::awaitable<void> RealConnectionTelemetry::finish() {
  // Held in the coroutine frame so that the lease outlives the wait. This needs the object to be
  // owned by a shared_ptr. lease_ is released but not reset, because an emit call after finish
  // still reaches the client through it.
  auto self = shared_from_this();
  co_await self->lease_->release();
}

// ---- runtime ----

TelemetryRuntime TelemetryRuntime::from_config(const TelemetryConfig& settings,
                                               const config::ConnectionConfig& connection,
                                               const config::AuthConfig& auth,
                                               std::optional<DriverSystemConfiguration> system_configuration,
                                               std::shared_ptr<client::http::QuillmarshHttpClient> http_client,
                                               std::string session_id) {
  // With telemetry off nothing is derived or built.
  if (!telemetry_is_real(settings) || !http_client) {
    return TelemetryRuntime(std::make_shared<NoOpConnectionTelemetry>());
  }
  auto exporter = std::make_shared<QuillmarshTelemetryExporter>(connection.host, std::move(http_client));
  return with_exporter(settings, connection_info(connection, auth), std::move(system_configuration),
                       std::move(exporter), std::move(session_id));
}

TelemetryRuntime TelemetryRuntime::with_exporter(const TelemetryConfig& settings,
                                                 const TelemetryConnectionInfo& connection,
                                                 std::optional<DriverSystemConfiguration> system_configuration,
                                                 std::shared_ptr<TelemetryExporter> exporter, std::string session_id) {
  // Checked again because callers with their own exporter enter here directly, without passing
  // through from_config.
  if (!telemetry_is_real(settings) || !exporter) return TelemetryRuntime(std::make_shared<NoOpConnectionTelemetry>());

  // Writable only while it is filled in here. It is then handed over as a pointer to const, which
  // lets emitters on different threads read it without a lock.
  auto context = std::make_shared<TelemetrySessionContext>();
  context->workspace_id = parse_workspace_id(connection.org_id);
  context->system_configuration = system_configuration_with_defaults(std::move(system_configuration));
  context->connection_params = connection_parameters(connection);
  context->auth_type = std::string(auth_type_name(connection.auth));
  context->session_id = std::move(session_id);

  // The wrapping comes before the registry call, so whatever the client is given to send through
  // already includes the circuit breaker when the settings ask for one.
  auto wrapped = maybe_wrap_exporter(connection.host, settings, std::move(exporter));
  auto lease = TelemetryClientManager::global().get_or_create(connection.host, settings, std::move(wrapped));
  if (!lease.has_value()) {
    // Only settings the check above refuses can fail here; stay silent and
    // record nothing rather than fail the session.
    return TelemetryRuntime(std::make_shared<NoOpConnectionTelemetry>());
  }
  return TelemetryRuntime(std::make_shared<RealConnectionTelemetry>(std::move(*lease), std::move(context)));
}

StatementTelemetry TelemetryRuntime::statement_observer(StatementType statement_type,
                                                        OperationType operation_type) const {
  // A null session is what marks the no-op telemetry, so no type test is needed. A real observer
  // is given the shared connection and reports its figures through it.
  if (connection_->session() != nullptr) {
    return StatementTelemetry::create(connection_, statement_type, operation_type);
  }
  return StatementTelemetry::noop();
}

}  // namespace quillmarsh::telemetry
