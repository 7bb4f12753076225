/*
 * Fetches the metadata document that names a host's OAuth endpoints and reads it into
 * OidcEndpoints. discover builds and checks the URL, sends the GET through the shared client and
 * hands the body to parse; nothing is cached, so each call starts over.
 */
#include "auth/oauth/oidc.h"

#include <array>

#include <boost/url/parse.hpp>

#include "types/json_reader.h"

namespace quillmarsh::auth::oauth {

namespace asio = boost::asio;
using client::http::HttpRequest;
using client::http::Method;

namespace {

using types::json::field;
constexpr std::array kDiscoveryFields = {
    field<&OidcEndpoints::authorization_endpoint>("authorization_endpoint"),
    field<&OidcEndpoints::token_endpoint>("token_endpoint"),
};
constexpr types::json::RecordSpec kDiscovery =
    types::json::record_spec<OidcEndpoints>("struct OidcDiscoveryResponse", kDiscoveryFields);

}  // namespace

std::string trim_trailing_slashes(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

Result<OidcEndpoints> OidcEndpoints::parse(std::string_view body) {
  auto read = types::json::read_text_as<OidcEndpoints>(body, kDiscovery);
  if (!read) {
    return Error::internal().format("Failed to parse OIDC discovery response as JSON: {}", read.error().message);
  }
  return std::move(read).value();
}

asio::awaitable<Result<OidcEndpoints>> OidcEndpoints::discover(
    std::shared_ptr<client::http::QuillmarshHttpClient> http_client, std::string host) {
  const std::string url = trim_trailing_slashes(host) + std::string(kDiscoveryPath);
  // Parsed only to detect and word a failure; the request carries the url string itself.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    co_return Error::internal().format("Failed to build OIDC discovery request: {}: {}", parsed.error().message(), url);
  }
  HttpRequest request{Method::Get, url, {}, {}};
  // Checked before sending so that a request the client would refuse is reported as a build
  // failure rather than as an error of the retrying loop.
  if (auto checked = http_client->stack_client().check_request(request); !checked) {
    co_return Error::internal().format("Failed to build OIDC discovery request: {}", checked.error().message);
  }
  auto response =
      co_await http_client->execute_without_auth(std::move(request), client::retry::RequestType::AuthDiscovery);
  if (!response) co_return std::move(response).error();
  co_return parse(response->body);
}

}  // namespace quillmarsh::auth::oauth
