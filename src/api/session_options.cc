// The front-end API's session options and the core's records: one list of
// field pairs per setting group, read both ways (an options group's
// constructor takes the core's defaults, the translation hands the group to
// the core), so a setting is named once here.
#include "api/session_options.h"

#include <type_traits>
#include <utility>

#include "config/connection_config.h"
#include "config/proxy_config.h"
#include "config/result_config.h"
#include "config/tls_config.h"
#include "session/state/session_config.h"
#include "telemetry/model.h"
#include "telemetry/telemetry_config.h"

namespace quillmarsh::api {

namespace {

// Qualified from the outer namespace, so it names the core's result type whatever `Result` means
// inside api.
template <typename T>
using CoreResult = quillmarsh::Result<T>;

// ---- the field pairs of each group: f(options field, core field) ----

template <typename F>
void pairs(HttpOptions& a, session::HttpConfig& c, F f) {
  // Both arguments are mutable references and f alone decides the direction: into_core writes the
  // second from the first, from_core the first from the second. A field missing from a list
  // travels neither way, and the compiler does not complain.
  f(a.headers, c.headers);
  f(a.request_timeout, c.request_timeout);
  f(a.retry_min_wait, c.retry_min_wait);
  f(a.retry_max_wait, c.retry_max_wait);
  f(a.retry_overall_timeout, c.retry_overall_timeout);
  f(a.max_retries, c.max_retries);
  f(a.max_connections_per_host, c.max_connections_per_host);
  f(a.max_response_bytes, c.max_response_bytes);
}

template <typename F>
void pairs(TlsOptions& a, config::TlsConfig& c, F f) {
  // The one pair whose two names differ; everywhere else in these lists the names match.
  f(a.trusted_ca_pem, c.custom_ca_cert);
  f(a.client_cert_pem, c.client_cert_pem);
  f(a.client_key_pem, c.client_key_pem);
  f(a.allow_self_signed, c.allow_self_signed);
  f(a.skip_hostname_verification, c.skip_hostname_verification);
}

// Used towards the core only, like the DriverDescription list: no constructor below fills these
// two groups from a core record.
template <typename F>
void pairs(ProxyOptions& a, config::ProxyConfig& c, F f) {
  f(a.url, c.url);
  f(a.username, c.username);
  f(a.password, c.password);
  f(a.bypass_hosts, c.bypass_hosts);
}

template <typename F>
void pairs(TelemetryOptions& a, telemetry::TelemetryConfig& c, F f) {
  f(a.enabled, c.enabled);
  f(a.batch_size, c.batch_size);
  f(a.flush_interval, c.flush_interval);
  f(a.max_retries, c.max_retries);
  f(a.retry_delay, c.retry_delay);
  f(a.close_flush_timeout, c.close_flush_timeout);
  f(a.circuit_breaker_enabled, c.circuit_breaker_enabled);
  f(a.circuit_breaker_threshold, c.circuit_breaker_threshold);
  f(a.circuit_breaker_timeout, c.circuit_breaker_timeout);
}

template <typename F>
void pairs(DriverDescription& a, telemetry::DriverSystemConfiguration& c, F f) {
  f(a.driver_name, c.driver_name);
  f(a.driver_version, c.driver_version);
  f(a.runtime_name, c.runtime_name);
  f(a.runtime_version, c.runtime_version);
  f(a.runtime_vendor, c.runtime_vendor);
  f(a.os_name, c.os_name);
  f(a.os_version, c.os_version);
  f(a.os_arch, c.os_arch);
  f(a.client_app_name, c.client_app_name);
  f(a.locale_name, c.locale_name);
  f(a.char_set_encoding, c.char_set_encoding);
  f(a.process_name, c.process_name);
}

template <typename F>
void pairs(DefaultOptions& a, session::DefaultOpts& c, F f) {
  f(a.catalog, c.catalog);
  f(a.schema, c.schema);
  f(a.ignore_transactions, c.ignore_transactions);
}

template <typename F>
void pairs(ResultOptions& a, config::ResultConfig& c, F f) {
  f(a.tarnwick_enabled, c.tarnwick_enabled);
  f(a.tarnwick_link_prefetch_window, c.tarnwick_link_prefetch_window);
  f(a.tarnwick_max_chunks_in_memory, c.tarnwick_max_chunks_in_memory);
  f(a.inline_max_chunks_in_memory, c.inline_max_chunks_in_memory);
  f(a.complex_types_as_json, c.complex_types_as_json);
  f(a.intervals_as_string, c.intervals_as_string);
}

// The core record holding the group's values (consumes the group).
template <typename Core, typename Options>
Core into_core(Options options) {
  // Starts from the core's own defaults, so a core field with no pair keeps its default. Core
  // appears only in the return type and must be named by the caller; with Options it selects the
  // pairs overload.
  Core core;
  pairs(options, core, [](auto& from, auto& to) { to = std::move(from); });
  return core;
}

// The group's values from the core record.
template <typename Options, typename Core>
void from_core(Options& options, Core core) {
  // pairs passes the options field first in both directions, so here the first parameter is the
  // destination, the reverse of into_core's lambda.
  pairs(options, core, [](auto& to, auto& from) { to = std::move(from); });
}

// Moves the host, and the warehouse id if set, out of `o`: call it once per options object and do
// not read those fields afterwards.
CoreResult<config::ConnectionConfig> to_core_connection(SessionOptions& o) {
  // A set warehouse_id wins and http_path is then not looked at. The test is whether it is set,
  // not whether its text is empty.
  if (o.warehouse_id) {
    return config::ConnectionConfig{config::normalise_host(std::move(o.host)), std::move(*o.warehouse_id),
                                    std::nullopt};
  }
  return config::ConnectionConfig::from_http_path(std::move(o.host), o.http_path);
}

}  // namespace

// Each constructor overwrites the listed members from a freshly made core record, so changing a
// default in the core changes it here too.
HttpOptions::HttpOptions() { from_core(*this, session::HttpConfig{}); }
TlsOptions::TlsOptions() { from_core(*this, config::TlsConfig{}); }
TelemetryOptions::TelemetryOptions() { from_core(*this, telemetry::TelemetryConfig{}); }
DefaultOptions::DefaultOptions() { from_core(*this, session::DefaultOpts{}); }
ResultOptions::ResultOptions() { from_core(*this, config::ResultConfig{}); }

CoreResult<config::AuthConfig> to_core_auth(const Auth& auth) {
  namespace ac = config::auth_config;
  // The lambda's return type is spelled out because the branches return different types, results
  // from the constructors and a bare AuthConfig for U2M, and std::visit needs one.
  return std::visit(
      [](const auto& a) -> CoreResult<config::AuthConfig> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, AuthPat>) {
          return ac::pat(a.token, a.identity_federation_client_id);
        } else if constexpr (std::is_same_v<A, AuthM2M>) {
          return ac::oauth_m2m(a.client_id, a.client_secret, a.scopes, a.token_url, a.identity_federation_client_id);
        } else if constexpr (std::is_same_v<A, AuthM2MPrivateKey>) {
          return ac::oauth_m2m_private_key(a.client_id, a.jwt_key_file, a.jwt_kid, a.jwt_passphrase, a.jwt_algorithm,
                                           a.scopes, a.token_url);
        } else if constexpr (std::is_same_v<A, AuthU2M>) {
          // Filled field by field instead of through a constructor function, so this branch has no
          // refusal of its own to return.
          ac::OAuthU2M u;
          u.client_id = a.client_id;
          u.token_url = a.token_url;
          u.redirect_ports = a.redirect_ports;
          u.scopes = a.scopes;
          u.callback_timeout = a.callback_timeout;
          // Without a token_cache the record keeps the value it was made with.
          if (a.token_cache)
            u.token_cache = config::TokenCacheConfig{a.token_cache->passphrase, a.token_cache->enabled};
          u.identity_federation_client_id = a.identity_federation_client_id;
          return config::AuthConfig(std::move(u));
        } else {
          // Takes whatever alternative the tests above did not match; a new one needs its own
          // branch before this.
          return ac::azure_service_principal(a.azure_client_id, a.azure_client_secret, a.azure_tenant_id,
                                             a.azure_workspace_resource_id, a.identity_federation_client_id);
        }
      },
      auth);
}

CoreResult<session::SessionBuilder> to_builder(SessionOptions o) {
  // Comes before the credentials, so when both are wrong the connection's error is the one
  // returned.
  KERNEL_ASSIGN_OR_RETURN(config::ConnectionConfig connection, to_core_connection(o));
  KERNEL_ASSIGN_OR_RETURN(config::AuthConfig auth, to_core_auth(o.auth));
  session::SessionBuilder b;
  b.connection(std::move(connection));
  b.auth(std::move(auth));
  // An unset group never reaches its setter. A set group hands over every listed field:
  // HttpOptions with only max_retries changed also passes the other seven, at the core defaults
  // its constructor read.
  if (o.tls) b.tls(into_core<config::TlsConfig>(std::move(*o.tls)));
  if (o.http) b.http(into_core<session::HttpConfig>(std::move(*o.http)));
  if (o.proxy) b.proxy(into_core<config::ProxyConfig>(std::move(*o.proxy)));
  if (o.telemetry) b.telemetry(into_core<telemetry::TelemetryConfig>(*o.telemetry));
  if (o.driver) b.driver_system_configuration(into_core<telemetry::DriverSystemConfiguration>(std::move(*o.driver)));
  if (o.defaults) b.defaults(into_core<session::DefaultOpts>(std::move(*o.defaults)));
  // Passed on unconditionally, even when empty, unlike the optional groups around it.
  b.session_conf(std::move(o.session_conf));
  if (o.result) b.result(into_core<config::ResultConfig>(*o.result));
  return b;
}

CoreResult<void> apply_core_client_conf(ResultOptions& result, std::string_view key, std::string_view value) {
  // `result` is copied here, not moved, so an early return from KERNEL_TRY leaves it untouched. On
  // success every listed field is written back, not just the key's own; a core field that
  // apply_client_conf can change must therefore have a pair, or its new value is dropped with
  // `core`.
  auto core = into_core<config::ResultConfig>(result);
  KERNEL_TRY(core.apply_client_conf(key, value));
  from_core(result, std::move(core));
  return ok();
}

}  // namespace quillmarsh::api
