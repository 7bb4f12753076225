/*
 * Sends one form-encoded token request and turns the reply into a TokenResponse or an
 * Unauthenticated error whose text says what went wrong. request_token accepts a reply only when
 * its status, content type, body and parsing all pass; whatever fails goes to
 * describe_failed_reply, which repeats those tests to choose the text. The scope and URL helpers
 * stand apart from that path, and no state is kept between calls.
 */
#include "auth/oauth/oauth_client.h"

#include <array>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "types/json_reader.h"
#include "util/base64.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace asio = boost::asio;
using client::http::HttpRequest;
using client::http::Method;

namespace {

using types::json::field;

// expires_in, refresh_token and scope land in optionals, so a missing lifetime stays distinct from
// a lifetime of 0.
constexpr std::array kTokenResponseFields = {
    field<&TokenResponse::access_token>("access_token"),
    field<&TokenResponse::token_type>("token_type"),
    field<&TokenResponse::expires_in>("expires_in"),
    field<&TokenResponse::refresh_token>("refresh_token"),
    field<&TokenResponse::scope>("scope"),
};
constexpr types::json::RecordSpec kTokenResponse =
    types::json::record_spec<TokenResponse>("struct StandardTokenResponse", kTokenResponseFields);

constexpr std::array kErrorResponseFields = {
    field<&ErrorResponse::error>("error"),
    field<&ErrorResponse::error_description>("error_description"),
    field<&ErrorResponse::error_uri>("error_uri"),
};
constexpr types::json::RecordSpec kErrorResponse =
    types::json::record_spec<ErrorResponse>("struct StandardErrorResponse", kErrorResponseFields);

}  // namespace

Result<TokenResponse> parse_token_response(std::string_view body) {
  KERNEL_ASSIGN_OR_RETURN(TokenResponse token, types::json::read_text_as<TokenResponse>(body, kTokenResponse));
  // The field table settles names and types only; an empty string is still a string, so it has to
  // be refused separately.
  KERNEL_TRY(check_access_token(token.access_token));
  return token;
}

Result<void> check_access_token(std::string_view access_token) {
  if (access_token.empty()) {
    return Error::internal().with_message("invalid value: string \"\", expected a non-empty `access_token`");
  }
  return ok();
}

Result<ErrorResponse> parse_error_response(std::string_view body) {
  return types::json::read_text_as<ErrorResponse>(body, kErrorResponse);
}

// Each half is form-encoded before joining, so a ":" inside the id cannot be taken for the
// separator: id "a:b" and secret "c" give "a%3Ab:c" before Base64.
std::string basic_authorization(const BasicCredentials& c) {
  return "Basic " + util::encode_base64(util::form_encode(c.client_id) + ":" + util::form_encode(c.client_secret));
}

std::string describe_failed_reply(uint16_t status, std::optional<std::string_view> content_type,
                                  std::string_view body) {
  // Anything but 200, other 2xx codes included, is read as an error document, whatever its content
  // type.
  if (status != 200) {
    if (body.empty()) return "Other error: server returned empty error response";
    auto err = parse_error_response(body);
    if (!err) return "Failed to parse server response";
    // With error "invalid_client", description "bad secret" and uri "u" the text is "Server
    // returned error response: invalid_client: bad secret (see u)".
    std::string text = "Server returned error response: " + err->error;
    if (err->error_description) text += ": " + *err->error_description;
    if (err->error_uri) text += " (see " + *err->error_uri + ")";
    return text;
  }
  // A prefix match, so "application/json; charset=utf-8" passes. A missing header passes too, as
  // in request_token; the two tests must stay in step or the text will name the wrong cause.
  if (content_type && !util::starts_with_ascii_ci(*content_type, "application/json")) {
    return fmt::format("Other error: unexpected response Content-Type: {}, should be `application/json`",
                       *content_type);
  }
  if (body.empty()) return "Other error: server returned empty response body";
  // Left for a 200 reply with a body that parse_token_response refused; the reader's own message
  // is not passed on.
  return "Failed to parse server response";
}

// The parameters are taken by value so that the coroutine frame owns them while the request is
// suspended.
asio::awaitable<Result<TokenResponse>> request_token(client::http::HttpStackClient client, std::string url,
                                                     std::optional<BasicCredentials> credentials,
                                                     util::FormPairs form) {
  HttpRequest request{Method::Post, std::move(url), {}, util::form_body(form)};
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (credentials) request.headers.emplace_back("Authorization", basic_authorization(*credentials));
  auto sent = co_await client.send_once(std::move(request));
  if (!sent) co_return Error::unauthenticated().with_message("Request failed");
  const client::http::HttpResponse& response = *sent;
  const auto content_type = response.header("content-type");
  if (response.status == 200 && (!content_type || util::starts_with_ascii_ci(*content_type, "application/json")) &&
      !response.body.empty()) {
    auto token = parse_token_response(response.body);
    // A refused body does not return here: it falls through to the shared error below.
    if (token) co_return std::move(token).value();
  }
  co_return Error::unauthenticated().with_message(describe_failed_reply(response.status, content_type, response.body));
}

// Only the space character separates. For " a  b" the pieces at 0 and 3 are empty and skipped, "a"
// and "b" are kept, and i ends at 6, past the size of 5, which stops the loop.
std::vector<std::string> split_scopes(std::string_view scope) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < scope.size()) {
    const size_t next = scope.find(' ', i);
    const size_t end = next == std::string_view::npos ? scope.size() : next;
    if (end > i) out.emplace_back(scope.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

Result<void> check_endpoint_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // parse_uri demands a scheme, so a relative reference such as "/token" already fails here.
  if (!parsed) return Error::invalid_argument().with_message(parsed.error().message());
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return Error::invalid_argument().with_message("the URL scheme must be http or https");
  }
  if (parsed->encoded_host().empty()) return Error::invalid_argument().with_message("the URL has no host");
  return ok();
}

}  // namespace quillmarsh::auth::oauth
