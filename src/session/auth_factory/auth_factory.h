// Turns a session's AuthConfig into its base authentication provider:
// checks the fields the method needs (before any file or network access),
// fills the method's defaults and builds the provider; and wraps a base
// provider in the federation provider every session sends its requests with.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "client/http/quillmarsh_http_client.h"
#include "config/auth_config.h"
#include "kernel_error/result.h"

namespace quillmarsh::session::auth_factory {

inline constexpr std::string_view kDefaultU2MClientId = "quillmarsh-sql-connector";
inline constexpr std::array<uint16_t, 5> kDefaultCallbackPorts = {8030, 8031, 8032, 8033, 8034};
inline constexpr std::chrono::seconds kDefaultCallbackTimeout{120};

struct U2MBundle {
  std::string client_id;
  std::vector<uint16_t> callback_ports;
  std::vector<std::string> scopes;
};

// Defaults: client id when absent (an empty one stays), the five ports when
// absent or empty, "sql" + "offline_access" when absent (an empty list stays).
U2MBundle resolve_u2m_bundle(std::optional<std::string> client_id, std::optional<std::vector<uint16_t>> ports,
                             std::optional<std::vector<std::string>> scopes);

// Must run on the session's runtime. The providers keep the client weakly:
// the client holds the provider, and the provider never keeps it alive.
boost::asio::awaitable<Result<std::shared_ptr<auth::AuthProvider>>> build_base_auth_provider(
    std::string host, config::AuthConfig auth, std::shared_ptr<client::http::QuillmarshHttpClient> http_client);

// The identity federation client id of the Pat, OAuthM2M, OAuthU2M and
// AzureServicePrincipal methods; none for the others.
std::optional<std::string> identity_federation_client_id(const config::AuthConfig& auth);

// The session's provider: the base provider inside a FederationProvider for
// "{host}/oidc/v1/token" with the method's identity federation client id.
std::shared_ptr<auth::AuthProvider> wrap_with_federation(
    std::shared_ptr<auth::AuthProvider> base, const std::string& host, const config::AuthConfig& auth,
    const std::shared_ptr<client::http::QuillmarshHttpClient>& http_client);

}  // namespace quillmarsh::session::auth_factory
