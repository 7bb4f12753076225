/*
 * Authenticates an Azure service principal with up to two client-credentials providers, one for
 * the workspace token and one for the management token. Creation settles the v2.0 token URL first,
 * from the given tenant or from the tenant found by following the probe's Location through
 * discover_tenant and tenant_from_login_url. The host then picks the scope, and the v1.0 URL is
 * rewritten from the v2.0 one. After creation the provider holds no token itself: each header call
 * is passed on to the provider concerned.
 */
#include "auth/oauth/azure.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "auth/oauth/oidc.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace asio = boost::asio;
using client::http::HttpRequest;
using client::http::HttpStackClient;
using client::http::Method;
using client::http::QuillmarshHttpClient;
using client::http::RedirectPolicy;

namespace {

bool ends_with_ascii(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Tab and bytes 32..126 pass; CR, LF, DEL and UTF-8 bytes do not. An empty value passes too, so an
// empty Location is reported later as an invalid URL rather than as a missing redirect.
bool usable_header_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> first_redirect_location(HttpClientPtr http_client,
                                                                            std::string url) {
  auto stack = QuillmarshHttpClient::build_http_stack_client(http_client->config(), RedirectPolicy::none());
  if (!stack) co_return std::move(stack).error();
  // The session client was needed for its settings alone, so this coroutine gives up its share
  // before the network wait.
  http_client.reset();
  // The probe client lives only in this frame; the handles it leaves on
  // this loop go when the loop next starts a request.
  std::optional<HttpStackClient> probe(std::move(*stack));
  // The url is copied into the request because the failure message below still needs it.
  HttpRequest request{Method::Get, url, {}, {}};
  auto sent = co_await probe->send_once(std::move(request));
  if (!sent) {
    co_return Error::network_error().format("Redirect-probe request to {} failed: {}", url, sent.error().message);
  }
  std::optional<std::string> location;
  // The search ends at the first Location header, usable or not: if that one has a bad byte, the
  // result is none even when a later one would pass.
  for (const auto& [name, value] : sent->headers) {
    if (!util::iequals_ascii(name, "location")) continue;
    if (usable_header_value(value)) location = value;
    break;
  }
  co_return location;
}

Result<std::string> tenant_from_login_url(const boost::urls::url_view& url) {
  const std::string host = util::ascii_lower(url.host());
  bool login_host = false;
  for (std::string_view domain : kAzureLoginDomains) {
    // The host must be a proper subdomain. For "login.microsoftonline.com" (25 characters) and a
    // 19-character domain, the character at 25 - 19 - 1 = 5 is the dot, so it matches.
    // "notmicrosoftonline.com" has a 't' in that place and fails, and the bare domain fails on
    // length.
    if (host.size() > domain.size() + 1 && ends_with_ascii(host, domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      login_host = true;
    }
  }
  if (!login_host) {
    return Error::unauthenticated().format(
        "Azure tenant discovery: /aad/auth did not redirect to a Microsoft login host (got {}); pass azure_tenant_id "
        "explicitly",
        util::quote(host));
  }
  // The path stays percent-encoded, because create puts the segment into the token URL without
  // encoding it again. "/contoso.com/oauth2/authorize" gives "contoso.com"; "/" and "//x" give an
  // empty segment and so the error below.
  std::string_view path = url.encoded_path();
  std::string_view segment;
  if (path.starts_with("/")) {
    path.remove_prefix(1);
    segment = path.substr(0, path.find('/'));
  }
  if (segment.empty()) {
    // The normalised form prints an empty path as "/".
    std::string printed(url.buffer());
    if (url.encoded_path().empty()) {
      printed = std::string(url.scheme()) + "://" + std::string(url.encoded_authority()) + "/";
      if (url.has_query()) printed += "?" + std::string(url.encoded_query());
      if (url.has_fragment()) printed += "#" + std::string(url.encoded_fragment());
    }
    return Error::unauthenticated().format(
        "Azure tenant discovery: could not parse a tenant id from {}; pass azure_tenant_id explicitly", printed);
  }
  // Copied out, since the view points into the buffer behind the caller's URL.
  return std::string(segment);
}

asio::awaitable<Result<std::string>> discover_tenant(std::string host, HttpClientPtr http_client) {
  const std::string probe_url = trim_trailing_slashes(host) + "/aad/auth";
  auto location = co_await first_redirect_location(std::move(http_client), probe_url);
  if (!location) co_return std::move(location).error();
  if (!*location) {
    co_return Error::unauthenticated().format(
        "Azure tenant discovery: {} did not return a redirect Location; pass azure_tenant_id explicitly", probe_url);
  }
  // This grammar wants a scheme and takes no fragment, so a relative Location such as "/login"
  // ends in the error below. The parsed view refers to the characters held by location, which must
  // therefore outlive it.
  auto parsed = boost::urls::parse_absolute_uri(**location);
  if (!parsed) {
    co_return Error::unauthenticated().format(
        "Azure tenant discovery: {} redirect Location {} is not a valid URL ({}); pass azure_tenant_id explicitly",
        probe_url, util::quote(**location), parsed.error().message());
  }
  co_return tenant_from_login_url(*parsed);
}

std::string sp_m2m_scope(std::string_view host) {
  std::string text = util::ascii_lower(host);
  if (const size_t sep = text.find("://"); sep != std::string::npos) text.erase(0, sep + 3);
  if (const size_t cut = text.find_first_of("/?#"); cut != std::string::npos) text.resize(cut);
  while (!text.empty() && text.back() == '.') text.pop_back();
  std::string_view app = kAzureAppIdProduction;
  // Both suffixes begin with a dot, so they match at a label boundary and need at least that dot
  // in front of the domain.
  if (ends_with_ascii(text, kAzureDevelopmentDomain)) {
    app = kAzureAppIdDevelopment;
  } else if (ends_with_ascii(text, kAzureStagingDomain)) {
    app = kAzureAppIdStaging;
  }
  return std::string(app) + "/.default";
}

std::string sp_m2m_token_url(std::string_view tenant) {
  boost::urls::encoding_opts opts;
  // In a path '+' is a literal plus, so a space has to become "%20".
  opts.space_as_plus = false;
  // A tenant is a GUID or a domain name; anything else must not be able to
  // change the path or add a query.
  auto segment_chars = boost::urls::pchars - '%';
  // With '%' taken out of the allowed set, a percent sign is escaped as well: "a/b" becomes
  // "a%2Fb" and "%2F" becomes "%252F".
  const std::string encoded = boost::urls::encode(tenant, segment_chars, opts);
  return fmt::format("{}/{}/oauth2/v2.0/token", kAzureLoginAuthority, encoded);
}

// Rewrites ".../contoso.com/oauth2/v2.0/token" to ".../contoso.com/oauth2/token". A URL without
// the v2.0 path comes back unchanged, which matters to callers of new_with_token_url that pass a
// URL of their own.
std::string management_token_url_from(std::string_view v2_token_url) {
  std::string out(v2_token_url);
  constexpr std::string_view from = "/oauth2/v2.0/token";
  constexpr std::string_view to = "/oauth2/token";
  size_t pos = 0;
  while ((pos = out.find(from, pos)) != std::string::npos) {
    out.replace(pos, from.size(), to);
    // Moves past the inserted text so that the search resumes behind it.
    pos += to.size();
  }
  return out;
}

asio::awaitable<Result<std::shared_ptr<AzureServicePrincipalProvider>>> AzureServicePrincipalProvider::create(
    std::string host, std::string client_id, std::string client_secret, std::optional<std::string> tenant_id,
    std::optional<std::string> workspace_resource_id, HttpClientPtr http_client) {
  std::string token_url;
  if (tenant_id && !tenant_id->empty()) {
    token_url = sp_m2m_token_url(*tenant_id);
  } else {
    // The probe's tenant is already one encoded path segment.
    auto tenant = co_await discover_tenant(host, http_client);
    if (!tenant) co_return std::move(tenant).error();
    token_url = fmt::format("{}/{}/oauth2/v2.0/token", kAzureLoginAuthority, *tenant);
  }
  co_return co_await new_with_token_url(std::move(host), std::move(client_id), std::move(client_secret),
                                        std::move(token_url), std::move(workspace_resource_id), std::move(http_client));
}

asio::awaitable<Result<std::shared_ptr<AzureServicePrincipalProvider>>>
AzureServicePrincipalProvider::new_with_token_url(std::string host, std::string client_id, std::string client_secret,
                                                  std::string token_url,
                                                  std::optional<std::string> workspace_resource_id,
                                                  HttpClientPtr http_client) {
  std::vector<std::string> scopes = {sp_m2m_scope(host)};
  // A copy, because the management URL is still derived from token_url further down.
  std::optional<std::string> explicit_url = token_url;
  auto data = co_await ClientCredentialsProvider::new_with_full_config(host, client_id, client_secret, http_client,
                                                                       std::move(scopes), std::move(explicit_url));
  if (!data) co_return std::move(data).error();
  std::shared_ptr<ClientCredentialsProvider> management;
  // The resource id alone decides whether the second provider exists, so on this path the two are
  // either both set or both absent.
  if (workspace_resource_id) {
    management =
        ClientCredentialsProvider::new_with_resource_v1(management_token_url_from(token_url), client_id, client_secret,
                                                        std::string(kAzureManagementResource), http_client);
  }
  co_return std::make_shared<AzureServicePrincipalProvider>(std::move(*data), std::move(management),
                                                            std::move(workspace_resource_id));
}

std::string AzureServicePrincipalProvider::debug_string() const {
  return fmt::format(
      "AzureServicePrincipalProvider {{ data: {}, management: {}, workspace_resource_id: {} }}", data_->debug_string(),
      management_ ? fmt::format("Some({})", management_->debug_string()) : std::string("None"),
      workspace_resource_id_ ? fmt::format("Some({})", util::quote(*workspace_resource_id_)) : std::string("None"));
}

asio::awaitable<Result<std::string>> AzureServicePrincipalProvider::get_auth_header() {
  co_return co_await data_->get_auth_header();
}

asio::awaitable<Result<HeaderList>> AzureServicePrincipalProvider::extra_headers() {
  // The constructor is public and accepts one without the other, hence the test of both.
  if (!management_ || !workspace_resource_id_) co_return HeaderList{};
  auto header = co_await management_->get_auth_header();
  // A failed management token fails the whole call, so the two headers are returned together or
  // not at all.
  if (!header) co_return std::move(header).error();
  std::string token = std::move(*header);
  // The header carries the bare token: "Bearer abc" loses its first 7 characters, the space
  // included, and becomes "abc".
  if (token.size() >= 7 && token.starts_with("Bearer ")) token.erase(0, 7);
  HeaderList out;
  out.emplace_back(std::string(kAzureManagementTokenHeader), std::move(token));
  out.emplace_back(std::string(kAzureWorkspaceResourceHeader), *workspace_resource_id_);
  co_return out;
}

}  // namespace quillmarsh::auth::oauth
