// Machine-to-machine authentication with a client id and secret: the OAuth
// client-credentials grant with HTTP Basic client authentication (standard
// form), or the Azure AD v1.0 resource-token request (resource form).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "auth/oauth/token.h"
#include "auth/oauth/token_store.h"
#include "client/http/quillmarsh_http_client.h"
#include "kernel_error/result.h"

namespace boost::json {
class value;
}

namespace quillmarsh::auth::oauth {

// Coroutine parameters are passed exactly as declared (no converting
// temporaries): g++ 12 may destroy a converted argument twice.
using HttpClientPtr = std::shared_ptr<client::http::QuillmarshHttpClient>;
using WeakHttpClient = std::weak_ptr<client::http::QuillmarshHttpClient>;

// InvalidArgument "HTTP client is no longer available": a provider outlived
// the session's client (providers hold it weakly; it holds them).
Error client_gone();

class ClientCredentialsProvider final : public AuthProvider {
 public:
  // Runs discovery unless a token URL is given (then both endpoints are that
  // URL and nothing is sent). No token is requested yet.
  static boost::asio::awaitable<Result<std::shared_ptr<ClientCredentialsProvider>>> new_with_full_config(
      std::string host, std::string client_id, std::string client_secret, HttpClientPtr http_client,
      std::vector<std::string> scopes, std::optional<std::string> token_url);

  // The resource form; sends nothing.
  static std::shared_ptr<ClientCredentialsProvider> new_with_resource_v1(std::string token_url, std::string client_id,
                                                                         std::string client_secret,
                                                                         std::string resource,
                                                                         const HttpClientPtr& http_client);

  std::string debug_string() const override;
  boost::asio::awaitable<Result<std::string>> get_auth_header() override;

  const std::string& token_endpoint() const noexcept { return settings_->token_endpoint; }
  const std::string& auth_endpoint() const noexcept { return settings_->auth_endpoint; }
  const TokenStore& token_store() const noexcept { return store_; }

  // Everything one token request needs, shared read-only with refreshes
  // that may outlive the call that started them.
  struct Settings {
    std::string client_id;
    std::string client_secret;
    std::string token_endpoint;
    std::string auth_endpoint;
    std::vector<std::string> scopes;
    std::optional<std::string> resource;
    WeakHttpClient http_client;
  };

  explicit ClientCredentialsProvider(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

 private:
  std::shared_ptr<const Settings> settings_;
  TokenStore store_;
};

// One standard-form grant. Failures: InvalidArgument "Invalid authorization
// endpoint URL: ..." / "Invalid token endpoint URL: ..."; Unauthenticated
// "could not client credentials grant: M2M token exchange failed: {description}".
boost::asio::awaitable<Result<OAuthToken>> fetch_client_credentials_token(
    std::shared_ptr<const ClientCredentialsProvider::Settings> settings);

// One resource-form request (errors with the context "client credentials grant").
boost::asio::awaitable<Result<OAuthToken>> fetch_v1_resource_token(
    std::shared_ptr<const ClientCredentialsProvider::Settings> settings);

// The lifetime of a resource-form reply: an integer, or a string of an
// optional sign and digits, within int64; 3600 otherwise.
int64_t v1_expires_in(const boost::json::value* expires_in);

}  // namespace quillmarsh::auth::oauth
