// The C interface's handles: what each opaque pointer of the public header
// points to, and the registry of live handles that lets the exports refuse a
// released, foreign or mistyped pointer instead of using it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmarsh_sql_kernel_api.h"

namespace quillmarsh::c_abi {

enum class HandleKind : uint8_t { Config, Session, Statement, Canceller, Executed, Stream };

// Registers a new handle (may throw bad_alloc; register before handing out).
void register_handle(const void* handle, HandleKind kind);
// True when `handle` is live and of `kind`.
bool handle_is(const void* handle, HandleKind kind) noexcept;
// Removes a live handle of `kind`; false (nothing removed) when it is not
// one. Closing exports call this first, so a handle is released once.
bool unregister_handle(const void* handle, HandleKind kind) noexcept;

// "{subject} is not a live {kind} handle (released already, or a handle of
// another kind)".
std::string dead_handle_message(std::string_view subject, HandleKind kind);

// ---- the configuration record ----

struct ConnectionSpec {
  struct Warehouse {
    std::string host;
    std::string warehouse_id;
  };
  struct HttpPath {
    std::string host;
    std::string http_path;
  };
  std::variant<Warehouse, HttpPath> target;
};

struct AuthSpec {
  struct Pat {
    std::string token;
  };
  struct M2m {
    std::string client_id;
    std::string client_secret;
  };
  struct M2mJwt {
    std::string client_id;
    std::string jwt_key_file;
    std::string jwt_kid;
    std::optional<std::string> jwt_passphrase;
    std::optional<std::string> jwt_algorithm;
    std::optional<std::string> scopes;
    std::optional<std::string> token_url;
  };
  struct U2m {
    std::optional<std::string> client_id;
    std::optional<std::string> scopes;
    std::optional<uint16_t> redirect_port;
  };
  struct AzureSp {
    std::string azure_client_id;
    std::string azure_client_secret;
    std::optional<std::string> azure_tenant_id;
    std::optional<std::string> azure_workspace_resource_id;
  };
  std::variant<Pat, M2m, M2mJwt, U2m, AzureSp> kind;
};

// The front-end API's options with every group that has defaults present
// (holding the core's defaults): a new handle holds every default.
api::SessionOptions options_with_defaults();

// The target and the credentials in the C interface's own terms; every
// other setting as the front-end API's options, which the opening hands to
// api::open_session as the Python module does.
struct SessionConfigRecord {
  std::optional<ConnectionSpec> connection;
  std::optional<AuthSpec> auth;
  std::optional<std::string> identity_federation_client_id;
  std::optional<std::string> oauth_token_endpoint;
  std::optional<std::string> oauth_scopes;
  api::TokenCache token_cache;
  api::SessionOptions options = options_with_defaults();
};

}  // namespace quillmarsh::c_abi

// ---- the opaque types of the public header ----
// Each holds the front-end API's object (a share of its state) and what the
// C interface adds to it.

struct KernelSessionConfig {
  quillmarsh::c_abi::SessionConfigRecord record;
};

struct KernelSession {
  quillmarsh::api::Session session;
};

struct KernelStatement {
  quillmarsh::api::Statement statement;
};

struct KernelStatementCanceller {
  quillmarsh::api::StatementCanceller canceller;
};

struct KernelExecutedStatement {
  quillmarsh::api::ExecutedStatement executed;
  // Cleared by kernel_executed_statement_close before the handle goes; the
  // stream taken from the handle holds a share and checks it first.
  std::shared_ptr<std::atomic<bool>> alive;
  std::string query_id;
  std::atomic<bool> stream_taken{false};
};

struct KernelResultStream {
  // Taken from an executed statement: works through it, owns nothing of it.
  struct Taken {
    std::shared_ptr<std::atomic<bool>> alive;
    KernelExecutedStatement* exec;
  };
  // From a metadata call: owns its stream (whose release closes the server
  // statement in the background).
  struct Owned {
    quillmarsh::api::ResultStream stream;
  };
  std::variant<Taken, Owned> inner;
};
