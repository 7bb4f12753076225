/*
 * Collects the settings of one connection and turns them into an open server session. The setters
 * only store values, except that http_path parses its pair at once and remembers a path that
 * fails. open then checks the settings, completes them into a SessionConfig and builds the parts
 * in dependency order, each from the ones before it. create_session is the last step that can
 * return an error, so an error return never has a server session to close.
 */
#include "session/builder.h"

#include "client/http/quillmarsh_http_client.h"
#include "client/zub/zub_rest_transport.h"
#include "session/auth_factory/auth_factory.h"
#include "session/session_reader_factory.h"
#include "session/session.h"
#include "session/settings.h"
#include "telemetry/connection_telemetry.h"
#include "util/logging/klog.h"
#include "util/logging/setup.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::session {

// The && overloads in the header forward to these setters: inside their bodies the builder is an
// lvalue, so the call picks the & version and does not recurse.
SessionBuilder& SessionBuilder::auth(config::AuthConfig value) & {
  auth_ = std::move(value);
  return *this;
}
SessionBuilder& SessionBuilder::connection(config::ConnectionConfig value) & {
  connection_ = std::move(value);
  return *this;
}
SessionBuilder& SessionBuilder::http_path(std::string host, std::string path) & {
  // path is passed without a move because the failure branch still needs it for the message that
  // open reports.
  Result<config::ConnectionConfig> parsed = config::ConnectionConfig::from_http_path(std::move(host), path);
  if (parsed) {
    connection_ = std::move(*parsed);
    // A good pair clears an earlier rejection, so the latest http_path call counts.
    rejected_http_path_.reset();
  } else {
    // Drops any connection set earlier, so open cannot go on with a target the caller meant to
    // replace.
    connection_.reset();
    rejected_http_path_ = std::move(path);
  }
  return *this;
}
SessionBuilder& SessionBuilder::http(HttpConfig value) & {
  http_ = std::move(value);
  return *this;
}
SessionBuilder& SessionBuilder::tls(config::TlsConfig value) & {
  tls_ = std::move(value);
  return *this;
}
SessionBuilder& SessionBuilder::defaults(DefaultOpts value) & {
  defaults_ = std::move(value);
  return *this;
}
SessionBuilder& SessionBuilder::proxy(config::ProxyConfig value) & {
  proxy_ = std::move(value);
  return *this;
}
SessionBuilder& SessionBuilder::logging(LoggingConfig value) & {
  logging_ = std::move(value);
  return *this;
}
SessionBuilder& SessionBuilder::driver_system_configuration(telemetry::DriverSystemConfiguration value) & {
  driver_system_configuration_ = std::move(value);
  return *this;
}
SessionBuilder& SessionBuilder::telemetry(telemetry::TelemetryConfig value) & {
  telemetry_ = value;
  return *this;
}
SessionBuilder& SessionBuilder::result(config::ResultConfig value) & {
  result_ = value;
  return *this;
}
SessionBuilder& SessionBuilder::session_conf(std::map<std::string, std::string> value) & {
  session_conf_ = std::move(value);
  return *this;
}
SessionBuilder& SessionBuilder::transport_config_for_tests(client::transport::TransportConfig value) & {
  transport_config_ = value;
  return *this;
}
// The maker is only stored here. open calls it once the transport exists, because the factory is
// built around that transport.
SessionBuilder& SessionBuilder::reader_factory_for_tests(ReaderFactoryMaker maker) & {
  reader_factory_maker_ = std::move(maker);
  return *this;
}

// The builder is taken by value, so it lives in the coroutine frame across every wait and its
// parts can be moved out.
boost::asio::awaitable<Result<Session>> SessionBuilder::open(SessionBuilder b) {
  // 1-3: the checks, in this order.
  if (b.rejected_http_path_) {
    co_return Error::invalid_argument().format(
        "http_path '{}' does not match /sql/1.0/warehouses/{{id}} or /sql/1.0/endpoints/{{id}}",
        *b.rejected_http_path_);
  }
  // connection() and a successful http_path() both fill connection_, so one check covers both ways
  // of naming the target.
  if (!b.connection_) {
    co_return Error::invalid_argument().with_message("SessionBuilder requires `connection(...)` or `http_path(...)`");
  }
  if (!b.auth_) co_return Error::invalid_argument().with_message("SessionBuilder requires `auth(...)`");

  // 4: every default filled in.
  state::SessionConfig config;
  config.connection = std::move(*b.connection_);
  // Stays optional on purpose of its uses below, which resolve its absence themselves; the parts
  // read with value_or get a complete default object instead.
  config.defaults = std::move(b.defaults_);
  config.auth = std::move(*b.auth_);
  config.driver_system_configuration = std::move(b.driver_system_configuration_);
  config.session_conf = std::move(b.session_conf_);
  // A part that was set is taken whole; the default object stands in only for a part that was
  // never set.
  config.http = b.http_.value_or(HttpConfig{});
  config.proxy = std::move(b.proxy_);
  config.tls = b.tls_.value_or(config::TlsConfig{});
  config.logging = b.logging_.value_or(LoggingConfig{});
  config.telemetry = b.telemetry_.value_or(telemetry::TelemetryConfig{});
  config.result = b.result_.value_or(config::ResultConfig{});

  // 5: the runtime this runs on becomes the session's.
  util::runtime::Runtime* current = util::runtime::current_runtime();
  // A thread that is not a runtime worker has no current runtime. The check comes before logging,
  // the HTTP client and any request, so a wrong caller changes nothing outside.
  if (current == nullptr) {
    co_return Error::invalid_argument().with_message(
        "Session::open must be called from a asio runtime context: the current thread is not a worker of a kernel "
        "runtime");
  }
  // Gives the session its own share in the runtime, which must therefore already be owned by a
  // shared_ptr.
  std::shared_ptr<util::runtime::Runtime> runtime = current->shared_from_this();

  // 6: logging, once per process; the outcome never fails the opening.
  if (config.logging.level || config.logging.file) {
    klog::LogConfig log;
    // A level that resolves to off skips the initialization altogether, even when a log file is
    // set. With only a file set, the filter keeps the default of LogConfig.
    bool off = false;
    if (config.logging.level) {
      klog::ResolvedLogLevel level = klog::resolve_log_level(config.logging.level->c_str());
      off = level.off;
      log.filter = std::move(level.filter);
    }
    log.file = config.logging.file;
    if (!off) (void)klog::init_logging(log);
  }

  // 7-8: client-side result settings, then the HTTP client.
  apply_client_result_overrides(config);
  // Comes after the result overrides because the client and retry settings are derived from the
  // same config.
  Result<std::shared_ptr<client::http::QuillmarshHttpClient>> created = client::http::QuillmarshHttpClient::create(
      build_http_client_config(config, config.connection.org_id), build_retry_configs_for_session(config));
  if (!created) {
    // Whatever went wrong is reported as a network error; the cause survives only as text in the
    // message.
    co_return Error::network_error().format("Failed to construct HTTP client: {}", created.error().to_string());
  }
  std::shared_ptr<client::http::QuillmarshHttpClient> http_client = std::move(*created);

  // 9-10: authentication.
  KERNEL_CO_ASSIGN_OR_RETURN(
      std::shared_ptr<auth::AuthProvider> base,
      co_await auth_factory::build_base_auth_provider(config.connection.host, config.auth, http_client));
  // The order is forced: providers are built with the client, so the client first exists without
  // one and receives it here, before create_session needs an authenticated request.
  KERNEL_CO_TRY(http_client->set_auth_provider(
      auth_factory::wrap_with_federation(std::move(base), config.connection.host, config.auth, http_client)));

  // 11-12: the transport and its reader factory.
  client::transport::TransportConfig transport_config;
  // These two values apply unless a test replaces them. At one poll every 500 ms, 600 s amounts to
  // 1200 polls.
  transport_config.poll_timeout = std::chrono::seconds(600);
  transport_config.poll_interval = std::chrono::milliseconds(500);
  // The test settings replace the whole struct, and the flag below is then set from the session's
  // result settings. Its value in the test settings therefore has no effect.
  if (b.transport_config_) transport_config = *b.transport_config_;
  transport_config.tarnwick_enabled = config.result.tarnwick_enabled;
  std::shared_ptr<client::zub::ZubRestTransport> transport = client::zub::ZubRestTransport::create(
      config.connection.host, config.connection.warehouse_id, transport_config, http_client);
  // The transport must exist before its factory, so the factory is attached afterwards. A test
  // maker receives the transport as a weak_ptr, which avoids an ownership cycle between the two.
  transport->set_reader_factory(b.reader_factory_maker_
                                    ? b.reader_factory_maker_(transport, config)
                                    : make_session_reader_factory(runtime, config.result, transport, http_client));

  // 13-15: the server session.
  klog::debug("creating session", klog::kv("host", config.connection.host),
              klog::kv("warehouse_id", config.connection.warehouse_id));
  // The steady clock keeps the latency right if the system time is changed meanwhile. Only
  // create_session lies between the two readings, so client set-up and authentication set-up are
  // not counted.
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  if (config.defaults) {
    // Copied, not moved, because config goes into the session whole further down.
    catalog = config.defaults->catalog;
    schema = config.defaults->schema;
  }
  // A failure returns before the telemetry runtime exists, so it emits no CREATE_SESSION
  // operation.
  KERNEL_CO_ASSIGN_OR_RETURN(std::string session_id, co_await transport->create_session(
                                                         std::move(catalog), std::move(schema), config.session_conf));
  const auto latency = std::chrono::steady_clock::now() - started;

  // 16-18: telemetry, span, state.
  telemetry::TelemetryRuntime telemetry = telemetry::TelemetryRuntime::from_config(
      config.telemetry, config.connection, config.auth, config.driver_system_configuration, http_client, session_id);
  // Telemetry needs the session id, so it can only start now; the latency was taken before its
  // set-up and does not include it.
  telemetry.connection()->emit_operation(telemetry::OperationType::CREATE_SESSION, latency, nullptr);
  std::shared_ptr<const klog::SpanContext> span;
  // The span is built only when Info logging is enabled for this target. Otherwise the session is
  // given a null span, so code that uses it must allow for null.
  if (klog::enabled(klog::Level::Info, klog::kTarget)) {
    span = std::make_shared<const klog::SpanContext>(
        klog::SpanContext{"kernel.session", {{"session_id", session_id}}, nullptr});
  }
  // Without defaults the value comes from a fresh DefaultOpts, so the fallback stays in step with
  // that struct's own initializer. For example, changing the initializer there changes the result
  // here as well.
  const bool ignore_transactions =
      config.defaults ? config.defaults->ignore_transactions : DefaultOpts{}.ignore_transactions;
  // Every part moves into one SharedSession, and the returned Session holds it by shared_ptr. The
  // locals must not be used after this.
  co_return Session(std::make_shared<SharedSession>(std::move(transport), std::move(session_id), std::move(config),
                                                    std::move(runtime), std::move(span), std::move(telemetry),
                                                    ignore_transactions));
}

}  // namespace quillmarsh::session
