// Machine-to-machine authentication with a private key: the client-credentials
// grant authenticated by a freshly signed JWT assertion per token request,
// sent through the session's retrying request loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "auth/oauth/jwt_key.h"
#include "auth/oauth/m2m.h"
#include "auth/oauth/token_store.h"

namespace quillmarsh::auth::oauth {

class JwtClientCredentialsProvider final : public AuthProvider {
 public:
  struct Settings {
    std::string client_id;
    std::string jwt_kid;
    std::string token_endpoint;
    std::shared_ptr<const JwtSigningKey> signing_key;
    std::vector<std::string> scopes;
    WeakHttpClient http_client;
  };

  explicit JwtClientCredentialsProvider(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

  // "JwtClientCredentialsProvider { client_id, jwt_kid, token_endpoint,
  // signing_key: \"<redacted>\", scopes }".
  std::string debug_string() const override;
  boost::asio::awaitable<Result<std::string>> get_auth_header() override;

  const Settings& settings() const noexcept { return *settings_; }
  const TokenStore& token_store() const noexcept { return store_; }

 private:
  std::shared_ptr<const Settings> settings_;
  TokenStore store_;
};

// One grant: sign, then POST grant_type, client_assertion_type,
// client_assertion[, scope] through the loop (AuthTokenRequest). Failures:
// "Error signing the JWT: ...", InvalidArgument "failed to build token
// request: ...", the loop's error, Internal "Failed to retrieve custom M2M
// token: ...".
boost::asio::awaitable<Result<OAuthToken>> fetch_jwt_assertion_token(
    std::shared_ptr<const JwtClientCredentialsProvider::Settings> settings);

}  // namespace quillmarsh::auth::oauth
