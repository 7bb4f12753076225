// Opening a session from a configuration handle, and the session calls.
#include "c_abi/error.h"
#include "c_abi/frame.h"
#include "c_abi/handles.h"
#include "c_abi/session_open.h"
#include "quillmarsh_sql_kernel.h"
#include "util/logging/klog.h"
#include "util/runtime/runtime.h"
#include "util/text.h"

namespace quillmarsh::c_abi {
namespace {

// Turns an empty string into "not set", so that an empty token endpoint on the handle does not
// displace the one given with the auth method.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// The host and the HTTP path or warehouse id of the options.
void set_target(ConnectionSpec connection, api::SessionOptions& o) {
  // The connection came by value, so its strings can be moved out. One of warehouse_id and
  // http_path is written, and the other keeps what the options already held.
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

// Splits at commas, trims each piece and drops the empty ones; order and duplicates are kept. "a,
// ,b" gives a and b, while "," gives nullopt and not an empty list, which lets callers fall back
// to another source.
std::optional<std::vector<std::string>> parse_scopes(std::string_view text) {
  std::vector<std::string> scopes;
  size_t start = 0;
  // The bound includes text.size(), where substr is still allowed and gives an empty piece. For
  // "a," the passes start at 0 and 2: the second finds no comma, reads an empty piece and sets
  // start to 3, which ends the loop.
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

// Merges what was set on the handle as a whole (scopes, token endpoint, federation id, token
// cache) with the chosen auth method. Requires r.auth to be set, which options_from_record checks
// first.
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
        // The branches must be if constexpr: the kinds have different fields, and a plain if would
        // not compile for the others. The last else takes whatever kind is not named above it, so
        // a kind added to AuthSpec needs a branch of its own before that.
        if constexpr (std::is_same_v<K, AuthSpec::Pat>) {
          return api::AuthPat{kind.token, federation};
        } else if constexpr (std::is_same_v<K, AuthSpec::M2m>) {
          // Takes the handle's scopes directly, since kernel_session_config_set_auth_m2m has no
          // scopes argument to fall back to.
          return api::AuthM2M{kind.client_id, kind.client_secret, handle_scopes, endpoint, federation};
        } else if constexpr (std::is_same_v<K, AuthSpec::M2mJwt>) {
          api::AuthM2MPrivateKey k{kind.client_id, kind.jwt_key_file, kind.jwt_kid, kind.jwt_passphrase,
                                   kind.jwt_algorithm};
          k.scopes = scopes_or(kind.scopes);
          // The handle's endpoint wins over the method's token_url. An empty endpoint has become
          // nullopt by now, so it does not count.
          k.token_url = endpoint ? endpoint : kind.token_url;
          return k;
        } else if constexpr (std::is_same_v<K, AuthSpec::U2m>) {
          api::AuthU2M u;
          u.client_id = kind.client_id;
          u.token_url = endpoint;
          // A chosen port becomes a list of one, for example 8020 gives {8020}. Without one,
          // redirect_ports keeps the default of api::AuthU2M.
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

// The setters may be called in whatever order, so completeness can be judged only here, at
// opening. With both parts missing, the connection is the one reported.
Result<api::SessionOptions> options_from_record(SessionConfigRecord r) {
  if (!r.connection) {
    return Error::invalid_argument().with_message(
        "session config requires a connection (set_warehouse or set_http_path)");
  }
  if (!r.auth) {
    return Error::invalid_argument().with_message(
        "session config requires auth (set_auth_pat, set_auth_m2m, set_auth_m2m_jwt, or set_auth_u2m)");
  }
  // From here r is partly moved from: its options go first, then its connection. auth_of_record
  // still reads r afterwards, so it must keep to the auth and token fields, which are intact.
  api::SessionOptions options = std::move(r.options);
  set_target(std::move(*r.connection), options);
  options.auth = auth_of_record(r);
  return options;
}

}  // namespace quillmarsh::c_abi

using namespace quillmarsh;         // NOLINT
using namespace quillmarsh::c_abi;  // NOLINT

namespace {

// NULL and liveness checks of a session argument: 0, or the stored failure.
int32_t check_session(KernelSession* session, const char* export_name) {
  if (session == nullptr) return store_invalid_arg(std::string(export_name) + ": session must not be null");
  if (!handle_is(session, HandleKind::Session)) {
    return store_invalid_arg(dead_handle_message(std::string(export_name) + ": session", HandleKind::Session));
  }
  return 0;
}

// The shared path of the session calls that may wait on the service: empty the last error, check
// the handle, then run call on the session inside blocking_call, which turns its result into a
// code. The export_name goes in front of the handle messages, so it must match the exported
// function.
template <typename Call>
int32_t blocking_session_call(KernelSession* session, const char* export_name, Call call) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (const int32_t rc = check_session(session, export_name); rc != 0) return rc;
    return blocking_call([&] { return call(session->session); });
  });
}

}  // namespace

extern "C" {

int32_t kernel_session_open(KernelSessionConfig* config, KernelSession** out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    // False for null and for a pointer that is not a live configuration handle. Just a live one
    // goes into the owner below, so a stale pointer is not deleted a second time. After this call
    // the host must not free the handle, even if opening failed or out was null.
    const bool live = config != nullptr && unregister_handle(config, HandleKind::Config);
    // The handle is consumed whatever happens from here on.
    std::unique_ptr<KernelSessionConfig> owned(live ? config : nullptr);
    if (config == nullptr || out == nullptr) {
      return store_invalid_arg("kernel_session_open: config and out must be non-null");
    }
    if (!live) {
      return store_invalid_arg(dead_handle_message("kernel_session_open: config", HandleKind::Config));
    }
    // The record is moved out and the handle deleted before the slow part, so none of the returns
    // below has to deal with it.
    SessionConfigRecord record = std::move(owned->record);
    owned.reset();
    // The blocking frame by hand: the runtime is built between the refusal
    // and the checks of the record.
    if (const int32_t rc = refuse_on_library_thread(); rc != 0) return rc;
    Result<api::Runtime> runtime = process_runtime();
    if (!runtime) return store_and_code(runtime.error());
    Result<api::SessionOptions> options = options_from_record(std::move(record));
    if (!options) return store_and_code(options.error());
    api::Result<api::Session> opened = api::open_session(runtime.value(), std::move(options).value());
    // Errors of the api layer have their own type and go through store_api_error, unlike the ones
    // above, which store_and_code takes.
    if (!opened) return store_api_error(opened.error());
    auto handle = std::make_unique<KernelSession>(KernelSession{std::move(opened).value()});
    // Comes while the unique_ptr still owns the session: if registering throws, the session is
    // released and the host's pointer is not written.
    register_handle(handle.get(), HandleKind::Session);
    *out = handle.release();
    return 0;
  });
}

// A live handle is used up even when a failure comes back: the code then tells how the server-side
// close went, and calling again with the same pointer is refused as a dead handle. For an
// inherited session, or after the exit step, the call returns 0 without asking the service to
// close.
int32_t kernel_session_close(KernelSession* session) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (session == nullptr) return store_invalid_arg("kernel_session_close: session must not be null");
    if (!unregister_handle(session, HandleKind::Session)) {
      return store_invalid_arg(dead_handle_message("kernel_session_close: session", HandleKind::Session));
    }
    // The handle goes first, whatever the close returns.
    const api::Session s = std::move(session->session);
    // The session has been moved into the local s, so freeing its shell here does not end it.
    delete session;
    // A handle inherited through fork() is released without the delete: the
    // server session stays the parent's, which may still be using it.
    if (s.inherited()) return 0;
    // After the library's exit step nothing goes out any more: the delete is
    // dropped like the other work not sent, and the service ends the
    // session on its timeout.
    if (util::runtime::process_exiting()) {
      klog::debug("session closed after the exit step; its delete is not sent");
      return 0;
    }
    // The lambda holds s by reference, which is sound because blocking_call returns its code
    // before s goes out of scope.
    return blocking_call([&] { return s.close(); });
  });
}

int32_t kernel_session_commit(KernelSession* session) {
  return blocking_session_call(session, "kernel_session_commit", [](const api::Session& s) { return s.commit(); });
}

int32_t kernel_session_rollback(KernelSession* session) {
  return blocking_session_call(session, "kernel_session_rollback", [](const api::Session& s) { return s.rollback(); });
}

// Goes through the blocking path, unlike its getter below, which reads the value from the session
// object directly.
int32_t kernel_session_set_autocommit(KernelSession* session, bool autocommit) {
  return blocking_session_call(session, "kernel_session_set_autocommit",
                               [autocommit](const api::Session& s) { return s.set_autocommit(autocommit); });
}

int32_t kernel_session_test(KernelSession* session) {
  return blocking_session_call(session, "kernel_session_test",
                               [](const api::Session& s) { return s.test_connection(); });
}

// Reads from the session object without blocking_call. The host's bool is written on success
// alone, so after a failure it holds its old value.
int32_t kernel_session_get_autocommit(KernelSession* session, bool* out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (const int32_t rc = check_session(session, "kernel_session_get_autocommit"); rc != 0) return rc;
    if (out == nullptr) return store_invalid_arg("kernel_session_get_autocommit: out must not be null");
    *out = session->session.autocommit();
    return 0;
  });
}

// Answers for a live handle. After kernel_session_close the same pointer gives the dead-handle
// failure and not false, and the host's bool is left unwritten.
int32_t kernel_session_is_open(KernelSession* session, bool* out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (const int32_t rc = check_session(session, "kernel_session_is_open"); rc != 0) return rc;
    if (out == nullptr) return store_invalid_arg("kernel_session_is_open: out must not be null");
    *out = session->session.is_open();
    return 0;
  });
}

// Creates the statement without blocking_call. Null is tested here for both arguments with one
// shared message, so check_session is left with the liveness test. On success the host owns the
// new handle.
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
