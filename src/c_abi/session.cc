// Opening a session from a configuration handle, and the session calls.
#include <chrono>
#include <limits>

#include "c_abi/error.h"
#include "c_abi/frame.h"
#include "c_abi/handles.h"
#include "c_abi/session_open.h"
#include "quillmarsh_sql_kernel.h"
#include "util/text.h"

namespace quillmarsh::c_abi {
namespace {

// Milliseconds are stored exactly; beyond what nanoseconds can hold (about
// 292 years) the duration saturates.
std::chrono::nanoseconds ms_to_ns(uint64_t ms) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1'000'000;
  if (ms > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

Async<session::Session> open_builder(session::SessionBuilder builder) {
  co_return co_await session::SessionBuilder::open(std::move(builder));
}

}  // namespace

std::optional<std::vector<std::string>> parse_scopes(std::string_view text) {
  std::vector<std::string> scopes;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = util::trim_unicode(text.substr(start, comma - start));
    if (!piece.empty()) scopes.emplace_back(piece);
    start = comma + 1;
  }
  if (scopes.empty()) return std::nullopt;
  return scopes;
}

Result<config::AuthConfig> auth_spec_to_config(const SessionConfigRecord& r) {
  const std::optional<std::string> endpoint = non_empty(r.oauth_token_endpoint);
  const std::optional<std::vector<std::string>> handle_scopes =
      r.oauth_scopes ? parse_scopes(*r.oauth_scopes) : std::nullopt;
  // The handle's scopes win when they name at least one scope, else the
  // method's own list.
  auto scopes_or = [&](const std::optional<std::string>& own) -> std::optional<std::vector<std::string>> {
    if (handle_scopes) return handle_scopes;
    if (own) return parse_scopes(*own);
    return std::nullopt;
  };
  return std::visit(
      [&](const auto& kind) -> Result<config::AuthConfig> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, AuthSpec::Pat>) {
          return config::auth_config::pat(kind.token, r.identity_federation_client_id);
        } else if constexpr (std::is_same_v<K, AuthSpec::M2m>) {
          return config::auth_config::oauth_m2m(kind.client_id, kind.client_secret, handle_scopes, endpoint,
                                                r.identity_federation_client_id);
        } else if constexpr (std::is_same_v<K, AuthSpec::M2mJwt>) {
          return config::auth_config::oauth_m2m_private_key(kind.client_id, kind.jwt_key_file, kind.jwt_kid,
                                                            kind.jwt_passphrase, kind.jwt_algorithm,
                                                            scopes_or(kind.scopes), endpoint ? endpoint : kind.token_url);
        } else if constexpr (std::is_same_v<K, AuthSpec::U2m>) {
          config::auth_config::OAuthU2M u;
          u.client_id = kind.client_id;
          u.token_url = endpoint;
          if (kind.redirect_port) u.redirect_ports = std::vector<uint16_t>{*kind.redirect_port};
          u.scopes = scopes_or(kind.scopes);
          u.token_cache = config::TokenCacheConfig{r.token_cache.passphrase, r.token_cache.enabled};
          u.identity_federation_client_id = r.identity_federation_client_id;
          return config::AuthConfig(std::move(u));
        } else {
          return config::auth_config::azure_service_principal(kind.azure_client_id, kind.azure_client_secret,
                                                              kind.azure_tenant_id, kind.azure_workspace_resource_id,
                                                              r.identity_federation_client_id);
        }
      },
      r.auth->kind);
}

Result<session::SessionBuilder> builder_from_record(SessionConfigRecord r) {
  if (!r.connection) {
    return Error::invalid_argument().with_message(
        "session config requires a connection (set_warehouse or set_http_path)");
  }
  if (!r.auth) {
    return Error::invalid_argument().with_message(
        "session config requires auth (set_auth_pat, set_auth_m2m, set_auth_m2m_jwt, or set_auth_u2m)");
  }
  config::ConnectionConfig connection;
  if (auto* w = std::get_if<ConnectionSpec::Warehouse>(&r.connection->target)) {
    connection.host = config::normalise_host(std::move(w->host));
    connection.warehouse_id = std::move(w->warehouse_id);
  } else {
    auto& p = std::get<ConnectionSpec::HttpPath>(r.connection->target);
    KERNEL_ASSIGN_OR_RETURN(connection, config::ConnectionConfig::from_http_path(std::move(p.host), p.http_path));
  }
  KERNEL_ASSIGN_OR_RETURN(config::AuthConfig auth, auth_spec_to_config(r));

  session::SessionBuilder b;
  b.connection(std::move(connection));
  b.auth(std::move(auth));
  b.session_conf(std::move(r.session_conf));
  if (r.driver_system_configuration) b.driver_system_configuration(std::move(*r.driver_system_configuration));
  if (!r.custom_headers.empty() || r.request_timeout_ms || r.retry) {
    session::HttpConfig http;
    http.headers = std::move(r.custom_headers);
    http.request_timeout = r.request_timeout_ms ? ms_to_ns(*r.request_timeout_ms) : std::chrono::seconds(120);
    if (r.retry) {
      http.retry_min_wait = ms_to_ns(r.retry->min_wait_ms);
      http.retry_max_wait = ms_to_ns(r.retry->max_wait_ms);
      http.retry_overall_timeout =
          r.retry->overall_timeout_ms ? ms_to_ns(*r.retry->overall_timeout_ms) : std::chrono::seconds(900);
      http.max_retries = r.retry->max_retries;
    }
    http.max_connections_per_host = 100;
    b.http(std::move(http));
  }
  if (r.proxy) {
    b.proxy(config::ProxyConfig{std::move(r.proxy->url), std::move(r.proxy->username), std::move(r.proxy->password),
                                std::move(r.proxy->bypass_hosts)});
  }
  if (r.tls.trusted_certs_pem || r.tls.client_cert_pem || r.tls.allow_self_signed ||
      r.tls.skip_hostname_verification) {
    config::TlsConfig tls;
    tls.custom_ca_cert = std::move(r.tls.trusted_certs_pem);
    tls.client_cert_pem = std::move(r.tls.client_cert_pem);
    tls.client_key_pem = std::move(r.tls.client_key_pem);
    tls.allow_self_signed = r.tls.allow_self_signed;
    tls.skip_hostname_verification = r.tls.skip_hostname_verification;
    b.tls(std::move(tls));
  }
  telemetry::TelemetryConfig t;
  t.enabled = r.telemetry.enabled;
  t.batch_size = static_cast<size_t>(r.telemetry.batch_size);
  t.flush_interval = ms_to_ns(r.telemetry.flush_interval_ms);
  t.max_retries = r.telemetry.max_retries;
  t.retry_delay = ms_to_ns(r.telemetry.retry_delay_ms);
  t.close_flush_timeout = ms_to_ns(r.telemetry.close_flush_timeout_ms);
  t.circuit_breaker_enabled = r.telemetry.circuit_breaker_enabled;
  t.circuit_breaker_threshold = r.telemetry.circuit_breaker_threshold;
  t.circuit_breaker_timeout = ms_to_ns(r.telemetry.circuit_breaker_timeout_ms);
  b.telemetry(t);
  b.result(r.result);
  b.defaults(session::DefaultOpts{std::nullopt, std::nullopt, r.ignore_transactions});
  return b;
}

boost::asio::awaitable<Result<session::Session>> build_session(SessionConfigRecord record) {
  Result<session::SessionBuilder> builder = builder_from_record(std::move(record));
  if (!builder) co_return std::move(builder).error();
  co_return co_await open_builder(std::move(builder).value());
}

}  // namespace quillmarsh::c_abi

using namespace quillmarsh;          // NOLINT
using namespace quillmarsh::c_abi;  // NOLINT

namespace {

// The session operations, each owning its share of the session.
Async<void> close_session(session::Session s) { co_return co_await s.close(); }
Async<void> commit_session(session::Session s) { co_return co_await s.commit(); }
Async<void> rollback_session(session::Session s) { co_return co_await s.rollback(); }
Async<void> set_autocommit_session(session::Session s, bool on) { co_return co_await s.set_autocommit(on); }
Async<void> test_session(session::Session s) { co_return co_await s.test_connection(); }

// NULL and liveness checks of a session argument: 0, or the stored failure.
int32_t check_session(KernelSession* session, const char* export_name) {
  if (session == nullptr) return store_invalid_arg(std::string(export_name) + ": session must not be null");
  if (!handle_is(session, HandleKind::Session)) {
    return store_invalid_arg(dead_handle_message(std::string(export_name) + ": session", HandleKind::Session));
  }
  return 0;
}

template <typename MakeOp>
int32_t blocking_session_call(KernelSession* session, const char* export_name, MakeOp make_op) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (const int32_t rc = check_session(session, export_name); rc != 0) return rc;
    return block_on_ffi(make_op(session->session));
  });
}

}  // namespace

extern "C" {

int32_t kernel_session_open(KernelSessionConfig* config, KernelSession** out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    const bool live = config != nullptr && unregister_handle(config, HandleKind::Config);
    // The handle is consumed whatever happens from here on.
    std::unique_ptr<KernelSessionConfig> owned(live ? config : nullptr);
    if (config == nullptr || out == nullptr) {
      return store_invalid_arg("kernel_session_open: config and out must be non-null");
    }
    if (!live) {
      return store_invalid_arg(dead_handle_message("kernel_session_open: config", HandleKind::Config));
    }
    SessionConfigRecord record = std::move(owned->record);
    owned.reset();
    session::Session opened{nullptr};
    if (const int32_t rc = block_on_ffi(build_session(std::move(record)), &opened); rc != 0) return rc;
    auto handle = std::make_unique<KernelSession>(KernelSession{std::move(opened)});
    register_handle(handle.get(), HandleKind::Session);
    *out = handle.release();
    return 0;
  });
}

int32_t kernel_session_close(KernelSession* session) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (session == nullptr) return store_invalid_arg("kernel_session_close: session must not be null");
    if (!unregister_handle(session, HandleKind::Session)) {
      return store_invalid_arg(dead_handle_message("kernel_session_close: session", HandleKind::Session));
    }
    // The handle goes first, whatever the close returns.
    session::Session s = std::move(session->session);
    delete session;
    return block_on_ffi(close_session(std::move(s)));
  });
}

int32_t kernel_session_commit(KernelSession* session) {
  return blocking_session_call(session, "kernel_session_commit",
                               [](const session::Session& s) { return commit_session(s); });
}

int32_t kernel_session_rollback(KernelSession* session) {
  return blocking_session_call(session, "kernel_session_rollback",
                               [](const session::Session& s) { return rollback_session(s); });
}

int32_t kernel_session_set_autocommit(KernelSession* session, bool autocommit) {
  return blocking_session_call(session, "kernel_session_set_autocommit", [autocommit](const session::Session& s) {
    return set_autocommit_session(s, autocommit);
  });
}

int32_t kernel_session_test(KernelSession* session) {
  return blocking_session_call(session, "kernel_session_test",
                               [](const session::Session& s) { return test_session(s); });
}

int32_t kernel_session_get_autocommit(KernelSession* session, bool* out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (const int32_t rc = check_session(session, "kernel_session_get_autocommit"); rc != 0) return rc;
    if (out == nullptr) return store_invalid_arg("kernel_session_get_autocommit: out must not be null");
    *out = session->session.autocommit();
    return 0;
  });
}

int32_t kernel_session_is_open(KernelSession* session, bool* out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (const int32_t rc = check_session(session, "kernel_session_is_open"); rc != 0) return rc;
    if (out == nullptr) return store_invalid_arg("kernel_session_is_open: out must not be null");
    *out = session->session.is_open();
    return 0;
  });
}

int32_t kernel_session_new_statement(KernelSession* session, KernelStatement** out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (session == nullptr || out == nullptr) {
      return store_invalid_arg("kernel_session_new_statement: session and out must be non-null");
    }
    if (const int32_t rc = check_session(session, "kernel_session_new_statement"); rc != 0) return rc;
    auto handle = std::make_unique<KernelStatement>(KernelStatement{session->session.statement()});
    register_handle(handle.get(), HandleKind::Statement);
    *out = handle.release();
    return 0;
  });
}

}  // extern "C"
