// The provider every session sends its requests with: it wraps the base
// provider and, when the base token is a JWT of a foreign issuer, exchanges
// it once at the workspace's token endpoint (JWT bearer grant) and sends the
// exchanged token instead. Every failure falls back to the base token, so
// federation never turns a working token into an error.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "auth/oauth/m2m.h"
#include "auth/oauth/token.h"

namespace quillmarsh::auth::oauth {

class FederationProvider final : public AuthProvider {
 public:
  // How long a follower waits for the running exchange (of its own process:
  // a forked child exchanges for itself rather than wait for its parent's).
  static constexpr std::chrono::seconds kFollowerWait{60};
  // A failed exchange caches the source token for this long.
  static constexpr int64_t kFallbackLifetimeSeconds = 100;

  FederationProvider(std::shared_ptr<AuthProvider> inner, const std::string& host,
                     std::optional<std::string> identity_federation_client_id, const HttpClientPtr& http_client);

  std::string debug_string() const override;
  boost::asio::awaitable<Result<std::string>> get_auth_header() override;
  // The base provider's, unchanged.
  boost::asio::awaitable<Result<HeaderList>> extra_headers() override;

  const std::string& token_endpoint() const noexcept;
  const std::string& workspace_host() const noexcept;

  // The exchange itself (weak client, one form POST through the loop).
  static boost::asio::awaitable<Result<OAuthToken>> exchange(WeakHttpClient http_client, std::string token_endpoint,
                                                             std::optional<std::string> identity_federation_client_id,
                                                             std::string source_token);

  struct Shared;

 private:
  std::shared_ptr<AuthProvider> inner_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmarsh::auth::oauth
