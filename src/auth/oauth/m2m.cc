/*
 * Obtains bearer tokens with a client id and secret. The two factories fill one immutable Settings
 * object, and whether it has a resource decides which grant get_auth_header gives the token store
 * as its refresh function. The standard grant sends the credentials separately from the form and
 * uses the shared token request code; the v1 resource grant puts them in the form and reads the
 * reply itself, because its fields are looser. Both take the HTTP client from a weak reference and
 * fail if it has gone.
 */
#include "auth/oauth/m2m.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "auth/oauth/oauth_client.h"
#include "auth/oauth/oidc.h"
#include "util/form_encoding.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace asio = boost::asio;
using client::http::HttpRequest;
using client::http::HttpResponse;
using client::http::Method;
using client::http::TransportError;

constexpr std::string_view kGrantContext = "client credentials grant";

// Shared by the grants that hold the client weakly, for the case where lock finds it already
// destroyed.
Error client_gone() { return Error::invalid_argument().with_message("HTTP client is no longer available"); }

// Discovery, and with it network traffic, happens just when no token URL is given. The parameters
// are taken by value because the coroutine may suspend in discovery and use them afterwards.
asio::awaitable<Result<std::shared_ptr<ClientCredentialsProvider>>> ClientCredentialsProvider::new_with_full_config(
    std::string host, std::string client_id, std::string client_secret, HttpClientPtr http_client,
    std::vector<std::string> scopes, std::optional<std::string> token_url) {
  auto settings = std::make_shared<Settings>();
  if (token_url) {
    settings->token_endpoint = *token_url;
    // No authorization endpoint is known in this case. The token URL stands in for it, so the
    // check in fetch_client_credentials_token has a value to parse.
    settings->auth_endpoint = *token_url;
  } else {
    auto endpoints = co_await OidcEndpoints::discover(http_client, std::move(host));
    if (!endpoints) co_return std::move(endpoints).error();
    settings->token_endpoint = std::move(endpoints->token_endpoint);
    settings->auth_endpoint = std::move(endpoints->authorization_endpoint);
  }
  settings->client_id = std::move(client_id);
  settings->client_secret = std::move(client_secret);
  settings->scopes = std::move(scopes);
  settings->http_client = http_client;
  co_return std::make_shared<ClientCredentialsProvider>(std::move(settings));
}

// Needs no discovery and so is not a coroutine. Setting resource is what selects the v1 grant
// later; scopes stay empty.
std::shared_ptr<ClientCredentialsProvider> ClientCredentialsProvider::new_with_resource_v1(
    std::string token_url, std::string client_id, std::string client_secret, std::string resource,
    const HttpClientPtr& http_client) {
  auto settings = std::make_shared<Settings>();
  // Copied here and moved on the next line; the other way round the token endpoint would be left
  // with a moved-from string.
  settings->token_endpoint = token_url;
  settings->auth_endpoint = std::move(token_url);
  settings->client_id = std::move(client_id);
  settings->client_secret = std::move(client_secret);
  settings->resource = std::move(resource);
  settings->http_client = http_client;
  return std::make_shared<ClientCredentialsProvider>(std::move(settings));
}

// The secret is replaced by a fixed marker, while the other settings are printed as they are.
std::string ClientCredentialsProvider::debug_string() const {
  const Settings& s = *settings_;
  std::string scope_list;
  for (const auto& sc : s.scopes) scope_list += (scope_list.empty() ? "" : ", ") + util::quote(sc);
  return fmt::format(
      "ClientCredentialsProvider {{ client_id: {}, client_secret: \"<redacted>\", token_endpoint: {}, "
      "auth_endpoint: {}, token_store: {}, http_client: <weak>, scopes: [{}], resource: {}, runtime_handle: <runtime> "
      "}}",
      util::quote(s.client_id), util::quote(s.token_endpoint), util::quote(s.auth_endpoint), store_.debug_string(),
      scope_list, s.resource ? fmt::format("Some({})", util::quote(*s.resource)) : std::string("None"));
}

asio::awaitable<Result<std::string>> ClientCredentialsProvider::get_auth_header() {
  std::shared_ptr<const Settings> settings = settings_;
  RefreshFn refresh = [settings]() {
    // The choice depends on whether a resource is present, not on its content, so even an empty
    // string selects the v1 grant.
    return settings->resource ? fetch_v1_resource_token(settings) : fetch_client_credentials_token(settings);
  };
  auto token = co_await store_.get_or_refresh(std::move(refresh));
  if (!token) co_return std::move(token).error();
  co_return "Bearer " + token->access_token;
}

asio::awaitable<Result<OAuthToken>> fetch_client_credentials_token(
    std::shared_ptr<const ClientCredentialsProvider::Settings> settings) {
  // The request below goes to the token endpoint alone, yet a malformed authorization endpoint
  // also fails the grant, and is reported first when both are bad.
  if (auto checked = check_endpoint_url(settings->auth_endpoint); !checked) {
    co_return Error::invalid_argument().format("Invalid authorization endpoint URL: {}", checked.error().message);
  }
  if (auto checked = check_endpoint_url(settings->token_endpoint); !checked) {
    co_return Error::invalid_argument().format("Invalid token endpoint URL: {}", checked.error().message);
  }
  HttpClientPtr client = settings->http_client.lock();
  if (!client) co_return client_gone();
  util::FormPairs form = {{"grant_type", "client_credentials"}};
  // The scope parameter is left out altogether when no scopes are configured, rather than sent
  // empty.
  if (!settings->scopes.empty()) form.emplace_back("scope", join_scopes(settings->scopes));
  std::optional<BasicCredentials> credentials = BasicCredentials{settings->client_id, settings->client_secret};
  client::http::HttpStackClient stack = client->stack_client();
  std::string url = settings->token_endpoint;
  auto reply = co_await request_token(std::move(stack), std::move(url), std::move(credentials), std::move(form));
  if (!reply) {
    co_return Error::unauthenticated()
        .format("M2M token exchange failed: {}", reply.error().message)
        .context(kGrantContext);
  }
  TokenResponse& r = *reply;
  // Without expires_in the token is taken to last 3600 seconds; without a scope in the reply the
  // requested scopes are recorded as granted.
  co_return OAuthToken::make(std::move(r.access_token), util::ascii_lower(r.token_type), r.expires_in.value_or(3600),
                             std::nullopt, r.scope ? split_scopes(*r.scope) : settings->scopes);
}

// Accepts the lifetime as a JSON integer or as a string of digits, so 3599 and "3599" both give
// 3599. A missing field, an unparsable string or another JSON type, including a fraction such as
// 3599.5, gives 3600.
int64_t v1_expires_in(const boost::json::value* v) {
  constexpr int64_t kDefault = 3600;
  if (v == nullptr) return kDefault;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    const uint64_t u = v->get_uint64();
    // Boost.JSON parses an integer as uint64 when it is too large for int64, so
    // 9223372036854775808 arrives here and falls back to the default instead of wrapping to a
    // negative number.
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : kDefault;
  }
  if (v->is_string()) {
    const auto& s = v->get_string();
    return util::parse_i64(std::string_view(s.data(), s.size())).value_or(kDefault);
  }
  return kDefault;
}

asio::awaitable<Result<OAuthToken>> fetch_v1_resource_token(
    std::shared_ptr<const ClientCredentialsProvider::Settings> settings) {
  auto fail = [](std::string message) { return Error::unauthenticated().with_message(message).context(kGrantContext); };
  HttpClientPtr client = settings->http_client.lock();
  if (!client) co_return client_gone();
  const util::FormPairs form = {{"grant_type", "client_credentials"},
                                {"client_id", settings->client_id},
                                {"client_secret", settings->client_secret},
                                {"resource", settings->resource.value_or("")}};
  HttpRequest request{Method::Post, settings->token_endpoint, {}, util::form_body(form)};
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  const client::http::HttpStackClient stack = client->stack_client();
  // Sending needs just the stack taken above. Dropping the strong reference now means a request in
  // flight does not keep the whole client alive.
  client.reset();
  // Checked before sending, so a request the stack refuses is reported in the same form as a
  // failed exchange.
  if (auto checked = stack.check_request(request); !checked) {
    co_return fail(fmt::format("Azure v1.0 resource token exchange failed: {}", checked.error().message));
  }
  client::http::SendResult sent = co_await stack.send(std::move(request));
  if (auto* te = std::get_if<TransportError>(&sent)) {
    // The head arrived but the body broke off: a reading failure, whatever
    // the status said.
    if (te->partial) co_return fail(fmt::format("Azure v1.0 resource token: reading response body: {}", te->display));
    co_return fail(fmt::format("Azure v1.0 resource token exchange failed: {}", te->display));
  }
  const HttpResponse& response = std::get<HttpResponse>(sent);
  // The body may hold arbitrary bytes, so it is made valid UTF-8 before going into an error
  // message; the JSON parser below gets the original bytes.
  const std::string body = util::utf8_lossy(response.body);
  if (response.status < 200 || response.status > 299) {
    co_return fail(fmt::format("Azure v1.0 resource token exchange failed: HTTP {}: {}", response.status, body));
  }
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(response.body, ec);
  if (ec) co_return fail(fmt::format("Azure v1.0 resource token: invalid JSON: {}", ec.message()));
  const boost::json::object* obj = doc.if_object();
  // A reply that is valid JSON but not an object leaves obj null and ends in the same error as a
  // missing token. Past the check below, access is set and obj is therefore non-null too.
  const boost::json::value* access = obj ? obj->if_contains("access_token") : nullptr;
  if (access == nullptr || !access->is_string() || access->get_string().empty()) {
    co_return fail("Azure v1.0 resource token: response missing access_token");
  }
  const boost::json::value* type = obj->if_contains("token_type");
  // Kept in the server's spelling, whereas the standard grant lower-cases it. A missing or
  // non-string type counts as "Bearer".
  std::string token_type = type && type->is_string() ? std::string(type->get_string()) : std::string("Bearer");
  // This grant has no scope list, so the resource is recorded as the token's single scope.
  co_return OAuthToken::make(std::string(access->get_string()), std::move(token_type),
                             v1_expires_in(obj->if_contains("expires_in")), std::nullopt,
                             {settings->resource.value_or("")});
}

}  // namespace quillmarsh::auth::oauth
