/*
 * Turns the alternative held by an AuthConfig into a ready provider behind the common AuthProvider
 * pointer. build_base_auth_provider picks a build coroutine by variant index, and these coroutines
 * share one parameter list of host, settings and HTTP client, even where a part goes unused. Where
 * a method has required fields, an empty one ends in an invalid-argument error before a provider
 * is made; errors from key loading, discovery or provider creation are passed on unchanged.
 * wrap_with_federation is a separate, later step, which the session builder applies to the
 * finished base provider.
 */
#include "session/auth_factory/auth_factory.h"

#include "auth/oauth/azure.h"
#include "auth/oauth/cache.h"
#include "auth/oauth/cache_crypto.h"
#include "auth/oauth/federation.h"
#include "auth/oauth/jwt_key.h"
#include "auth/oauth/jwt_m2m.h"
#include "auth/oauth/m2m.h"
#include "auth/oauth/oidc.h"
#include "auth/oauth/u2m.h"
#include "auth/pat.h"

namespace quillmarsh::session::auth_factory {

namespace asio = boost::asio;
namespace ac = config::auth_config;
namespace oauth = auth::oauth;
using ProviderResult = Result<std::shared_ptr<auth::AuthProvider>>;
using HttpClientPtr = std::shared_ptr<client::http::QuillmarshHttpClient>;

namespace {

// A Result of a derived pointer is a different type from a Result of the base pointer, so error
// and value are carried over separately. The converted pointer shares ownership of the same
// provider; nothing is copied.
template <class P>
ProviderResult upcast(Result<std::shared_ptr<P>> r) {
  if (!r) return std::move(r).error();
  return std::shared_ptr<auth::AuthProvider>(std::move(*r));
}

// Only an absent list gets the default. An explicitly empty list stays empty, so the provider is
// then given no scopes at all.
std::vector<std::string> m2m_scopes(const std::optional<std::vector<std::string>>& scopes) {
  return scopes ? *scopes : std::vector<std::string>{"all-apis"};
}

// Host and client are unnamed because they only fit the shared signature. The token is checked for
// emptiness alone, and no request is made to verify it.
asio::awaitable<ProviderResult> build_pat(std::string, ac::Pat c, HttpClientPtr) {
  if (c.token.empty()) co_return Error::invalid_argument().with_message("AuthConfig::Pat token must not be empty");
  co_return std::shared_ptr<auth::AuthProvider>(std::make_shared<auth::pat::PersonalAccessToken>(std::move(c.token)));
}

// Used for the client id and secret method. Only those two fields are required; token_url is
// handed on as it came, and the scopes get their default here.
asio::awaitable<ProviderResult> build_m2m(std::string host, ac::OAuthM2M c, HttpClientPtr client) {
  if (c.client_id.empty() || c.client_secret.empty()) {
    co_return Error::invalid_argument().with_message(
        "AuthConfig::OAuthM2M requires non-empty client_id and client_secret");
  }
  co_return upcast(co_await oauth::ClientCredentialsProvider::new_with_full_config(
      std::move(host), std::move(c.client_id), std::move(c.client_secret), std::move(client), m2m_scopes(c.scopes),
      std::move(c.token_url)));
}

// Has no required fields, since resolve_u2m_bundle supplies the client id, ports and scopes that
// are missing.
asio::awaitable<ProviderResult> build_u2m(std::string host, ac::OAuthU2M c, HttpClientPtr client) {
  U2MBundle bundle = resolve_u2m_bundle(std::move(c.client_id), std::move(c.redirect_ports), std::move(c.scopes));
  // The default is in whole seconds and converts without loss: 120 s becomes 120,000,000,000 ns.
  const std::chrono::nanoseconds timeout = c.callback_timeout.value_or(kDefaultCallbackTimeout);
  // Absent settings mean the cache is on with the derived passphrase.
  std::optional<std::string> passphrase =
      c.token_cache ? oauth::resolve_cache_passphrase(*c.token_cache) : std::optional(oauth::derived_passphrase());
  co_return upcast(co_await oauth::AuthorizationCodeProvider::new_with_full_config(
      std::move(host), std::move(bundle.client_id), std::move(bundle.scopes), std::move(bundle.callback_ports), timeout,
      true, std::move(c.token_url), std::move(passphrase), std::move(client)));
}

asio::awaitable<ProviderResult> build_azure(std::string host, ac::AzureServicePrincipal c, HttpClientPtr client) {
  if (c.azure_client_id.empty() || c.azure_client_secret.empty()) {
    co_return Error::invalid_argument().with_message(
        "AuthConfig::AzureServicePrincipal requires non-empty azure_client_id and azure_client_secret");
  }
  // An empty tenant counts as absent, so create sees either a non-empty id or none: "" becomes
  // nullopt, while "abc" stays "abc".
  std::optional<std::string> tenant =
      c.azure_tenant_id && !c.azure_tenant_id->empty() ? c.azure_tenant_id : std::nullopt;
  co_return upcast(co_await oauth::AzureServicePrincipalProvider::create(
      std::move(host), std::move(c.azure_client_id), std::move(c.azure_client_secret), std::move(tenant),
      std::move(c.azure_workspace_resource_id), std::move(client)));
}

// Works in three steps, each able to end the build: check the fields, load the signing key, find
// the token endpoint. Only then are the settings put together, so the provider never sees a partly
// filled set.
asio::awaitable<ProviderResult> build_jwt(std::string host, ac::OAuthM2MPrivateKey c, HttpClientPtr client) {
  if (c.client_id.empty() || c.jwt_key_file.empty() || c.jwt_kid.empty()) {
    co_return Error::invalid_argument().with_message(
        "AuthConfig::OAuthM2MPrivateKey requires non-empty client_id, jwt_key_file, and jwt_kid");
  }
  // The key is read before anything goes over the network.
  auto key = oauth::JwtSigningKey::load(c.jwt_key_file, c.jwt_passphrase, c.jwt_algorithm);
  if (!key) co_return std::move(key).error();
  std::string token_endpoint;
  // A configured token_url is used as given and saves the discovery request.
  if (c.token_url) {
    token_endpoint = std::move(*c.token_url);
  } else {
    // The client is copied here, not moved, because the settings below need it again; host has its
    // last use and can be moved.
    auto endpoints = co_await oauth::OidcEndpoints::discover(client, std::move(host));
    if (!endpoints) co_return std::move(endpoints).error();
    token_endpoint = std::move(endpoints->token_endpoint);
  }
  auto settings = std::make_shared<oauth::JwtClientCredentialsProvider::Settings>();
  settings->client_id = std::move(c.client_id);
  settings->jwt_kid = std::move(c.jwt_kid);
  settings->token_endpoint = std::move(token_endpoint);
  settings->signing_key = std::move(*key);
  settings->scopes = m2m_scopes(c.scopes);
  settings->http_client = client;
  co_return std::shared_ptr<auth::AuthProvider>(
      std::make_shared<oauth::JwtClientCredentialsProvider>(std::move(settings)));
}

}  // namespace

U2MBundle resolve_u2m_bundle(std::optional<std::string> client_id, std::optional<std::vector<uint16_t>> ports,
                             std::optional<std::vector<std::string>> scopes) {
  U2MBundle b;
  b.client_id = client_id ? std::move(*client_id) : std::string(kDefaultU2MClientId);
  // Unlike the other two parts, an empty port list also falls back, so callback_ports is never
  // empty. Given {} the result is 8030 to 8034; given {9000} it is 9000 alone.
  if (ports && !ports->empty()) {
    b.callback_ports = std::move(*ports);
  } else {
    b.callback_ports.assign(kDefaultCallbackPorts.begin(), kDefaultCallbackPorts.end());
  }
  // A given list replaces the defaults and is not merged with them: {"sql"} yields no
  // "offline_access".
  b.scopes = scopes ? std::move(*scopes) : std::vector<std::string>{"sql", "offline_access"};
  return b;
}

asio::awaitable<ProviderResult> build_base_auth_provider(std::string host, config::AuthConfig auth,
                                                         HttpClientPtr http_client) {
  // The case numbers are positions in the AuthConfig variant, so reordering or inserting an
  // alternative there means changing the cases here too. Arguments are held by value in this
  // coroutine's frame and moved into the one helper that runs.
  switch (auth.index()) {
    case 0: co_return co_await build_pat(std::move(host), std::get<0>(std::move(auth)), std::move(http_client));
    case 1: co_return co_await build_m2m(std::move(host), std::get<1>(std::move(auth)), std::move(http_client));
    case 2: co_return co_await build_u2m(std::move(host), std::get<2>(std::move(auth)), std::move(http_client));
    case 3: co_return co_await build_azure(std::move(host), std::get<3>(std::move(auth)), std::move(http_client));
    case 4: co_return co_await build_jwt(std::move(host), std::get<4>(std::move(auth)), std::move(http_client));
    case 5:
      co_return Error::invalid_argument().with_message(
          "AuthConfig::OAuthFederation is reserved for v0.1; not yet wired");
    default:
      co_return Error::invalid_argument().with_message(
          "AuthConfig::External is reserved; v0 wires PAT + OAuthM2M + OAuthU2M only");
  }
}

std::optional<std::string> identity_federation_client_id(const config::AuthConfig& auth) {
  return std::visit(
      [](const auto& c) -> std::optional<std::string> {
        using T = std::decay_t<decltype(c)>;
        // The test is made at compile time because the field is named only in the branch for these
        // four types; the other alternatives need not have it. A new alternative yields nullopt
        // until it is added to this list.
        if constexpr (std::is_same_v<T, ac::Pat> || std::is_same_v<T, ac::OAuthM2M> ||
                      std::is_same_v<T, ac::OAuthU2M> || std::is_same_v<T, ac::AzureServicePrincipal>) {
          return c.identity_federation_client_id;
        } else {
          return std::nullopt;
        }
      },
      auth);
}

// The wrapping is unconditional: a method without a federation client id is wrapped too, with
// nullopt passed in its place. It takes over base but only reads auth, so the caller can go on
// using its configuration.
std::shared_ptr<auth::AuthProvider> wrap_with_federation(std::shared_ptr<auth::AuthProvider> base,
                                                         const std::string& host, const config::AuthConfig& auth,
                                                         const HttpClientPtr& http_client) {
  return std::make_shared<oauth::FederationProvider>(std::move(base), host, identity_federation_client_id(auth),
                                                     http_client);
}

}  // namespace quillmarsh::session::auth_factory
