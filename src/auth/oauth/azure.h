// Azure service-principal authentication: the workspace token from the
// tenant's v2.0 endpoint (client-credentials, scope "{application id}/.default")
// and, with a workspace resource id, a management token from the v1.0
// endpoint sent with the resource id as two extra headers. Without a tenant
// id the tenant is read from the redirect of one probe of "{host}/aad/auth".
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "auth/oauth/m2m.h"
#include "kernel_error/result.h"

namespace boost::urls {
class url_view;
}

namespace quillmarsh::auth::oauth {

// Public Azure AD values.
inline constexpr std::string_view kAzureLoginAuthority = "https://login.microsoftonline.com";
inline constexpr std::string_view kAzureManagementResource = "https://management.core.windows.net/";
inline constexpr std::array<std::string_view, 3> kAzureLoginDomains = {"microsoftonline.com", "microsoftonline.us",
                                                                       "chinacloudapi.cn"};
// The service's own Azure AD applications and domains. The service here is
// fictional, so these are placeholders of our own.
inline constexpr std::string_view kAzureAppIdProduction = "00000000-0000-0000-0000-000000000001";
inline constexpr std::string_view kAzureAppIdDevelopment = "00000000-0000-0000-0000-000000000002";
inline constexpr std::string_view kAzureAppIdStaging = "00000000-0000-0000-0000-000000000003";
inline constexpr std::string_view kAzureDevelopmentDomain = ".dev.azure-quillmarsh.invalid";
inline constexpr std::string_view kAzureStagingDomain = ".staging.azure-quillmarsh.invalid";

inline constexpr std::string_view kAzureManagementTokenHeader = "X-Quillmarsh-Azure-SP-Management-Token";
inline constexpr std::string_view kAzureWorkspaceResourceHeader = "X-Quillmarsh-Azure-Workspace-Resource-Id";

class AzureServicePrincipalProvider final : public AuthProvider {
 public:
  // An absent or empty tenant id is discovered with the probe; a given one is
  // percent-encoded into the token URL path.
  static boost::asio::awaitable<Result<std::shared_ptr<AzureServicePrincipalProvider>>> create(
      std::string host, std::string client_id, std::string client_secret, std::optional<std::string> tenant_id,
      std::optional<std::string> workspace_resource_id, HttpClientPtr http_client);

  // The same with the v2.0 token URL given (the v1.0 URL follows from it).
  static boost::asio::awaitable<Result<std::shared_ptr<AzureServicePrincipalProvider>>> new_with_token_url(
      std::string host, std::string client_id, std::string client_secret, std::string token_url,
      std::optional<std::string> workspace_resource_id, HttpClientPtr http_client);

  std::string debug_string() const override;
  boost::asio::awaitable<Result<std::string>> get_auth_header() override;
  // Management token (without "Bearer ") and resource id, or none.
  boost::asio::awaitable<Result<HeaderList>> extra_headers() override;

  const ClientCredentialsProvider& data() const noexcept { return *data_; }
  const ClientCredentialsProvider* management() const noexcept { return management_.get(); }

  AzureServicePrincipalProvider(std::shared_ptr<ClientCredentialsProvider> data,
                                std::shared_ptr<ClientCredentialsProvider> management,
                                std::optional<std::string> workspace_resource_id)
      : data_(std::move(data)),
        management_(std::move(management)),
        workspace_resource_id_(std::move(workspace_resource_id)) {}

 private:
  std::shared_ptr<ClientCredentialsProvider> data_;
  std::shared_ptr<ClientCredentialsProvider> management_;
  std::optional<std::string> workspace_resource_id_;
};

// The raw first Location header of one GET without redirects, sent on a
// short-lived stack client of the session client's settings: no header of
// the request loop, one attempt. A Location with bytes outside 32..126 and
// tab counts as none. Send failure: NetworkError (retryable) "Redirect-probe
// request to {url} failed: ...".
boost::asio::awaitable<Result<std::optional<std::string>>> first_redirect_location(HttpClientPtr http_client,
                                                                                   std::string url);

boost::asio::awaitable<Result<std::string>> discover_tenant(std::string host, HttpClientPtr http_client);

Result<std::string> tenant_from_login_url(const boost::urls::url_view& url);

std::string sp_m2m_scope(std::string_view host);
// "{authority}/{tenant}/oauth2/v2.0/token"; the tenant is percent-encoded
// as one path segment.
std::string sp_m2m_token_url(std::string_view tenant);
std::string management_token_url_from(std::string_view v2_token_url);

}  // namespace quillmarsh::auth::oauth
