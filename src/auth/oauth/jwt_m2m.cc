/*
 * Obtains bearer tokens by proving the client's identity with a signed JWT instead of a shared
 * secret. get_auth_header asks the token store for a token and passes it a refresh function; that
 * function runs fetch_jwt_assertion_token, which signs an assertion, posts the form and turns the
 * reply into an OAuthToken. The settings are shared and immutable, and the HTTP client in them is
 * held weakly.
 */
#include "auth/oauth/jwt_m2m.h"

#include <fmt/format.h>

#include "auth/oauth/oauth_client.h"
#include "util/form_encoding.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace asio = boost::asio;
using client::http::HttpRequest;
using client::http::Method;

std::string JwtClientCredentialsProvider::debug_string() const {
  const Settings& s = *settings_;
  std::string scope_list;
  for (const auto& sc : s.scopes) scope_list += (scope_list.empty() ? "" : ", ") + util::quote(sc);
  return fmt::format(
      "JwtClientCredentialsProvider {{ client_id: {}, jwt_kid: {}, token_endpoint: {}, signing_key: \"<redacted>\", "
      "scopes: [{}] }}",
      util::quote(s.client_id), util::quote(s.jwt_kid), util::quote(s.token_endpoint), scope_list);
}

asio::awaitable<Result<std::string>> JwtClientCredentialsProvider::get_auth_header() {
  std::shared_ptr<const Settings> settings = settings_;
  // The function owns its share of the settings, so a refresh does not depend on the provider
  // still existing.
  RefreshFn refresh = [settings]() { return fetch_jwt_assertion_token(settings); };
  auto token = co_await store_.get_or_refresh(std::move(refresh));
  if (!token) co_return std::move(token).error();
  co_return "Bearer " + token->access_token;
}

asio::awaitable<Result<OAuthToken>> fetch_jwt_assertion_token(
    std::shared_ptr<const JwtClientCredentialsProvider::Settings> settings) {
  // Signed anew for each grant, because an assertion expires after 300 seconds and carries a
  // one-time jti.
  auto assertion =
      build_client_assertion(*settings->signing_key, settings->client_id, settings->jwt_kid, settings->token_endpoint);
  if (!assertion) co_return std::move(assertion).error();
  // The strong reference lasts until the coroutine ends, which keeps the client alive during the
  // request.
  auto client = settings->http_client.lock();
  if (!client) co_return client_gone();
  util::FormPairs form = {{"grant_type", "client_credentials"},
                          {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                          {"client_assertion", std::move(*assertion)}};
  if (!settings->scopes.empty()) form.emplace_back("scope", join_scopes(settings->scopes));
  HttpRequest request{Method::Post, settings->token_endpoint, {}, util::form_body(form)};
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  if (auto checked = check_endpoint_url(settings->token_endpoint); !checked) {
    co_return Error::invalid_argument().format("failed to build token request: {}", checked.error().message);
  }
  auto response =
      co_await client->execute_without_auth(std::move(request), client::retry::RequestType::AuthTokenRequest);
  if (!response) co_return std::move(response).error();
  auto reply = parse_token_response(response->body);
  if (!reply) {
    co_return Error::internal().format("Failed to retrieve custom M2M token: {}", reply.error().message);
  }
  TokenResponse& r = *reply;
  // A reply without a lifetime counts as one hour, and one without a scope as granting the scopes
  // asked for.
  co_return OAuthToken::make(std::move(r.access_token), util::ascii_lower(r.token_type), r.expires_in.value_or(3600),
                             std::nullopt, r.scope ? split_scopes(*r.scope) : settings->scopes);
}

}  // namespace quillmarsh::auth::oauth
