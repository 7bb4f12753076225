// The OAuth 2.0 client side of the token grants (RFC 6749): one POST of a
// form to a token endpoint over a stack client (one attempt, none of the
// request loop's managed headers), the strict token-response and
// error-response readings, and the descriptions of a failed grant that the
// providers put behind their own prefixes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/http/stack_client.h"
#include "kernel_error/result.h"
#include "util/form_encoding.h"

namespace quillmarsh::auth::oauth {

// A successful token response (RFC 6749 section 5.1).
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<int64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
};

// An error response (RFC 6749 section 5.2).
struct ErrorResponse {
  std::string error;
  std::optional<std::string> error_description;
  std::optional<std::string> error_uri;
};

// The strict reading of a token response. An empty access token is refused
// like a missing one: it would go out as a bare "Bearer ".
Result<TokenResponse> parse_token_response(std::string_view body);
Result<ErrorResponse> parse_error_response(std::string_view body);

// The refusal of an empty access token in a token reply, as the JSON reader
// words an invalid value (Internal); for grants that read their replies in
// a form of their own.
Result<void> check_access_token(std::string_view access_token);

// The client's credentials for HTTP Basic authentication (RFC 6749 2.3.1).
struct BasicCredentials {
  std::string client_id;
  std::string client_secret;
};

// "Basic " + Base64(form(id) ":" form(secret)).
std::string basic_authorization(const BasicCredentials& credentials);

// Sends the grant: POST with Accept "application/json" and a form body,
// Basic authentication when credentials are given. A reply other than a
// status-200 JSON token response is an error whose message is the failure's
// description ("Server returned error response: ...", "Request failed", ...);
// callers add their own prefix, code and context.
boost::asio::awaitable<Result<TokenResponse>> request_token(client::http::HttpStackClient client, std::string url,
                                                            std::optional<BasicCredentials> credentials,
                                                            util::FormPairs form);

// The description of a finished reply that is not a usable token response.
std::string describe_failed_reply(uint16_t status, std::optional<std::string_view> content_type, std::string_view body);

// Scopes split at blanks, empty pieces dropped.
std::vector<std::string> split_scopes(std::string_view scope);
std::string join_scopes(const std::vector<std::string>& scopes);

// Checks a URL the way the grants need it: absolute, http or https, with a
// host. The detail text of a failure.
Result<void> check_endpoint_url(std::string_view url);

}  // namespace quillmarsh::auth::oauth
