// Discovery of a workspace's OAuth endpoints from its authorization-server
// metadata document (RFC 8414) at "/oidc/.well-known/oauth-authorization-server".
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/http/quillmarsh_http_client.h"
#include "kernel_error/result.h"

namespace quillmarsh::auth::oauth {

inline constexpr std::string_view kDiscoveryPath = "/oidc/.well-known/oauth-authorization-server";

// Both kept exactly as the document gives them; the providers check them
// (http or https only) where they use them.
struct OidcEndpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;

  // One GET through the client's retrying loop, unauthenticated. Failures:
  // Internal "Failed to build OIDC discovery request: ..." (no absolute URL),
  // the loop's error unchanged, or Internal "Failed to parse OIDC discovery
  // response as JSON: ..." (strict: both members required strings).
  static boost::asio::awaitable<Result<OidcEndpoints>> discover(
      std::shared_ptr<client::http::QuillmarshHttpClient> http_client, std::string host);

  // The strict reading of a metadata document.
  static Result<OidcEndpoints> parse(std::string_view body);
};

// Every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view host);

}  // namespace quillmarsh::auth::oauth
