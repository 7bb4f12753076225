// User-to-machine authentication: the browser login (authorization-code
// grant with PKCE through a loopback listener) and the refresh-token grant
// with the refresh token of the encrypted token cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "auth/oauth/m2m.h"
#include "auth/oauth/token_store.h"

namespace quillmarsh::auth::oauth {

class AuthorizationCodeProvider final : public AuthProvider {
 public:
  struct Settings {
    std::string host;
    std::string client_id;
    std::string token_endpoint;
    std::string auth_endpoint;
    std::vector<std::string> scopes;
    std::vector<uint16_t> callback_ports;
    std::chrono::nanoseconds callback_timeout{std::chrono::seconds(120)};
    bool open_browser = true;
    std::optional<std::string> cache_passphrase;
    WeakHttpClient http_client;
  };

  // Discovers the endpoints (always: the authorization endpoint comes only
  // from there), then seeds the store with a cached token that carries a
  // refresh token. Opens no browser, binds no port, requests no token.
  static boost::asio::awaitable<Result<std::shared_ptr<AuthorizationCodeProvider>>> new_with_full_config(
      std::string host, std::string client_id, std::vector<std::string> scopes, std::vector<uint16_t> callback_ports,
      std::chrono::nanoseconds callback_timeout, bool open_browser, std::optional<std::string> token_endpoint,
      std::optional<std::string> cache_passphrase, HttpClientPtr http_client);

  explicit AuthorizationCodeProvider(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

  std::string debug_string() const override;
  boost::asio::awaitable<Result<std::string>> get_auth_header() override;

  const Settings& settings() const noexcept { return *settings_; }
  const TokenStore& token_store() const noexcept { return store_; }

 private:
  std::shared_ptr<const Settings> settings_;
  TokenStore store_;
};

// One renewal: the refresh grant when the cache holds a refresh token, else
// the browser flow.
boost::asio::awaitable<Result<OAuthToken>> renew_authorization(
    std::shared_ptr<const AuthorizationCodeProvider::Settings> settings);

// Starts the user's browser on the URL: `xdg-open` through posix_spawnp (no
// shell), http and https URLs only. The child is reaped in the background.
Result<void> launch_browser(const std::string& url);

// Saves to the cache when a passphrase is given; logs otherwise.
void save_to_cache(const std::optional<std::string>& passphrase, const std::string& host, const std::string& client_id,
                   const std::vector<std::string>& scopes, const OAuthToken& token);

}  // namespace quillmarsh::auth::oauth
