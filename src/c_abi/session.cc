// Opening a session from a configuration handle, and the session calls.
#include "api/session_options.h"
#include "c_abi/error.h"
#include "c_abi/frame.h"
#include "c_abi/handles.h"
#include "c_abi/session_open.h"
#include "quillmarsh_sql_kernel.h"
#include "util/text.h"

namespace quillmarsh::c_abi {
namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

Async<session::Session> open_builder(session::SessionBuilder builder) {
  co_return co_await session::SessionBuilder::open(std::move(builder));
}

// The host and the HTTP path or warehouse id of the options.
void set_target(ConnectionSpec connection, api::SessionOptions& o) {
  if (auto* w = std::get_if<ConnectionSpec::Warehouse>(&connection.target)) {
    o.host = std::move(w->host);
    o.warehouse_id = std::move(w->warehouse_id);
  } else {
    auto& p = std::get<ConnectionSpec::HttpPath>(connection.target);
    o.host = std::move(p.host);
    o.http_path = std::move(p.http_path);
  }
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

api::Auth auth_of_record(const SessionConfigRecord& r) {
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
  const std::optional<std::string>& federation = r.identity_federation_client_id;
  return std::visit(
      [&](const auto& kind) -> api::Auth {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, AuthSpec::Pat>) {
          return api::AuthPat{kind.token, federation};
        } else if constexpr (std::is_same_v<K, AuthSpec::M2m>) {
          return api::AuthM2M{kind.client_id, kind.client_secret, handle_scopes, endpoint, federation};
        } else if constexpr (std::is_same_v<K, AuthSpec::M2mJwt>) {
          api::AuthM2MPrivateKey k{kind.client_id, kind.jwt_key_file, kind.jwt_kid, kind.jwt_passphrase,
                                   kind.jwt_algorithm};
          k.scopes = scopes_or(kind.scopes);
          k.token_url = endpoint ? endpoint : kind.token_url;
          return k;
        } else if constexpr (std::is_same_v<K, AuthSpec::U2m>) {
          api::AuthU2M u;
          u.client_id = kind.client_id;
          u.token_url = endpoint;
          if (kind.redirect_port) u.redirect_ports = std::vector<uint16_t>{*kind.redirect_port};
          u.scopes = scopes_or(kind.scopes);
          u.token_cache = r.token_cache;
          u.identity_federation_client_id = federation;
          return u;
        } else {
          return api::AuthAzureSp{kind.azure_client_id, kind.azure_client_secret, kind.azure_tenant_id,
                                  kind.azure_workspace_resource_id, federation};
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
  api::SessionOptions options = std::move(r.options);
  set_target(std::move(*r.connection), options);
  options.auth = auth_of_record(r);
  return api::to_builder(std::move(options));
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
