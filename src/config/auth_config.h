// The authentication method of a session and its credentials. AuthConfig is a
// variant whose index is the method's tag: telemetry and the provider factory
// dispatch on it, so the order below is fixed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kernel_error/result.h"

namespace quillmarsh::config {

// Token-cache settings of the browser login. Resolving the passphrase (the
// explicit one or the derived default) belongs to the OAuth code.
struct TokenCacheConfig {
  std::optional<std::string> passphrase;
  bool enabled = false;

  // The passphrase prints masked.
  std::string debug_string() const;
};

namespace auth_config {

struct Pat {
  std::string token;
  std::optional<std::string> identity_federation_client_id;
};

struct OAuthM2M {
  std::string client_id;
  std::string client_secret;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> token_url;
  std::optional<std::string> identity_federation_client_id;
};

// Filled directly by the front ends; the browser-flow defaults are theirs.
struct OAuthU2M {
  std::optional<std::string> client_id;
  std::optional<std::string> token_url;
  std::optional<std::vector<uint16_t>> redirect_ports;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::chrono::nanoseconds> callback_timeout;
  std::optional<TokenCacheConfig> token_cache;
  std::optional<std::string> identity_federation_client_id;
};

struct AzureServicePrincipal {
  std::string azure_client_id;
  std::string azure_client_secret;
  std::optional<std::string> azure_tenant_id;
  std::optional<std::string> azure_workspace_resource_id;
  std::optional<std::string> identity_federation_client_id;
};

struct OAuthM2MPrivateKey {
  std::string client_id;
  std::string jwt_key_file;  // path of the private key file
  std::string jwt_kid;
  std::optional<std::string> jwt_passphrase;
  std::optional<std::string> jwt_algorithm;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> token_url;
};

// Reserved: session opening refuses it.
struct OAuthFederation {
  std::string client_id;
  std::string subject_token;
  std::string subject_token_type;
};

// Reserved for an embedding program's own credentials object; session opening
// refuses it.
struct External {
  std::shared_ptr<void> handle;
};

}  // namespace auth_config

using AuthConfig =
    std::variant<auth_config::Pat, auth_config::OAuthM2M, auth_config::OAuthU2M, auth_config::AzureServicePrincipal,
                 auth_config::OAuthM2MPrivateKey, auth_config::OAuthFederation, auth_config::External>;

static_assert(std::is_same_v<std::variant_alternative_t<0, AuthConfig>, auth_config::Pat>);
static_assert(std::is_same_v<std::variant_alternative_t<1, AuthConfig>, auth_config::OAuthM2M>);
static_assert(std::is_same_v<std::variant_alternative_t<2, AuthConfig>, auth_config::OAuthU2M>);
static_assert(std::is_same_v<std::variant_alternative_t<3, AuthConfig>, auth_config::AzureServicePrincipal>);
static_assert(std::is_same_v<std::variant_alternative_t<4, AuthConfig>, auth_config::OAuthM2MPrivateKey>);
static_assert(std::is_same_v<std::variant_alternative_t<5, AuthConfig>, auth_config::OAuthFederation>);
static_assert(std::is_same_v<std::variant_alternative_t<6, AuthConfig>, auth_config::External>);
static_assert(std::variant_size_v<AuthConfig> == 7);

namespace auth_config {

// Checking constructors. A required argument counts as missing when absent or
// empty (blanks are not trimmed); the first missing one in argument order is
// reported as InvalidArgument. Other arguments are stored as given.
Result<AuthConfig> pat(std::optional<std::string> token, std::optional<std::string> identity_federation_client_id);

Result<AuthConfig> oauth_m2m(std::optional<std::string> client_id, std::optional<std::string> client_secret,
                             std::optional<std::vector<std::string>> scopes, std::optional<std::string> token_url,
                             std::optional<std::string> identity_federation_client_id);

// An empty tenant id or workspace resource id is stored as absent.
Result<AuthConfig> azure_service_principal(std::optional<std::string> azure_client_id,
                                           std::optional<std::string> azure_client_secret,
                                           std::optional<std::string> azure_tenant_id,
                                           std::optional<std::string> azure_workspace_resource_id,
                                           std::optional<std::string> identity_federation_client_id);

Result<AuthConfig> oauth_m2m_private_key(std::optional<std::string> client_id, std::optional<std::string> jwt_key_file,
                                         std::optional<std::string> jwt_kid, std::optional<std::string> jwt_passphrase,
                                         std::optional<std::string> jwt_algorithm,
                                         std::optional<std::vector<std::string>> scopes,
                                         std::optional<std::string> token_url);

// "AuthConfig::Pat { ... }" and so on, with tokens, secrets, passphrases and
// the federation subject token masked.
std::string debug_string(const AuthConfig& config);

}  // namespace auth_config
}  // namespace quillmarsh::config
