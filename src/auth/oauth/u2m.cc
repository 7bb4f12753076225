/*
 * Logs a user in and keeps the resulting bearer token usable. A request for the header goes to the
 * provider's TokenStore, which runs renew_authorization when it needs a new token; that picks the
 * refresh-token grant if the encrypted cache holds a refresh token, and the browser login
 * otherwise. Both paths end in the same way: the reply becomes an OAuthToken, is written to the
 * cache when a passphrase is set, and is returned to the store. The settings are filled in once by
 * new_with_full_config and then shared read-only, so a renewal can go on after the provider itself
 * is gone.
 */
#include "auth/oauth/u2m.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "auth/oauth/cache.h"
#include "auth/oauth/callback.h"
#include "auth/oauth/oauth_client.h"
#include "auth/oauth/oidc.h"
#include "util/base64.h"
#include "util/form_encoding.h"
#include "util/logging/klog.h"
#include "util/text.h"

// POSIX leaves this declaration to the program. launch_browser passes it on so that xdg-open sees
// the user's desktop session variables.
extern char** environ;

namespace quillmarsh::auth::oauth {

namespace asio = boost::asio;
using Settings = AuthorizationCodeProvider::Settings;

namespace {

// The argument counts random bytes, not characters: base64url carries 6 bits per character, so 32
// bytes need 43 characters and 16 bytes need 22.
std::string random_base64url(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return util::encode_base64url(raw);
}

// Returns the raw digest, 32 bytes that may include zeros, not hex text. The PKCE challenge is
// defined over these raw bytes, so a hex form would not match what the server computes from the
// verifier.
std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// Gives a token that is already at hand the awaitable shape a RefreshFn must return. The parameter
// is taken by value so that it lives in the coroutine frame and not in the lambda that made the
// call.
asio::awaitable<Result<OAuthToken>> cached_copy(OAuthToken token) { co_return token; }

// The authorization endpoint is checked first, so its error is the one reported when both are bad.
// Both flows call this before they send a code or a refresh token anywhere.
Result<void> check_endpoints(const Settings& s) {
  if (auto c = check_endpoint_url(s.auth_endpoint); !c) {
    return Error::invalid_argument().format("Invalid authorization endpoint URL: {}", c.error().message);
  }
  if (auto c = check_endpoint_url(s.token_endpoint); !c) {
    return Error::invalid_argument().format("Invalid token endpoint URL: {}", c.error().message);
  }
  return ok();
}

// Fills the gaps a token reply may leave: a missing lifetime counts as 3600 seconds, and a missing
// scope means the requested scopes were granted. The type is lowered because servers differ in its
// case, so "Bearer" becomes "bearer". The refresh token is a separate argument because the two
// grants choose it differently.
OAuthToken token_from(TokenResponse r, std::optional<std::string> refresh_token, const Settings& s) {
  return OAuthToken::make(std::move(r.access_token), util::ascii_lower(r.token_type), r.expires_in.value_or(3600),
                          std::move(refresh_token), r.scope ? split_scopes(*r.scope) : s.scopes);
}

asio::awaitable<Result<OAuthToken>> refresh_grant(std::shared_ptr<const Settings> s, std::string refresh_token) {
  klog::debug("Attempting to refresh token via refresh_token");
  KERNEL_CO_TRY(check_endpoints(*s));
  // The settings hold the client weakly, so it may be gone by now. The locked pointer stays in
  // this frame and keeps the client alive until the request has ended.
  auto client = s->http_client.lock();
  if (!client) co_return client_gone();
  util::FormPairs form = {
      {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", s->client_id}};
  client::http::HttpStackClient stack = client->stack_client();
  std::string url = s->token_endpoint;
  std::optional<BasicCredentials> no_credentials;
  auto reply = co_await request_token(std::move(stack), std::move(url), std::move(no_credentials), std::move(form));
  if (!reply) {
    klog::warn(klog::format("OAuth token refresh failed: {}", reply.error().message));
    co_return Error::unauthenticated().format(
        "OAuth token refresh failed (refresh token expired or revoked); re-authentication required: {}",
        reply.error().message);
  }
  klog::debug("Token refresh successful");
  // A server may leave the refresh token out of its reply, which means the old one stays valid. It
  // is carried over here; otherwise the cache entry would lose it and the next renewal would have
  // to open the browser. This must come before the reply is moved from on the next line.
  std::optional<std::string> kept = reply->refresh_token ? reply->refresh_token : std::optional(refresh_token);
  OAuthToken token = token_from(std::move(*reply), std::move(kept), *s);
  // Saved under the requested scopes, not the granted ones in the token: load looks the entry up
  // with the same requested scopes and would miss it if the server had granted a different set.
  save_to_cache(s->cache_passphrase, s->host, s->client_id, s->scopes, token);
  co_return token;
}

std::string authorization_url(const Settings& s, const std::string& state, const std::string& challenge,
                              const std::string& redirect_uri) {
  util::FormPairs pairs = {
      {"response_type", "code"},     {"client_id", s.client_id},        {"state", state},
      {"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"redirect_uri", redirect_uri}};
  if (!s.scopes.empty()) pairs.emplace_back("scope", join_scopes(s.scopes));
  std::string url = s.auth_endpoint;
  // The endpoint may already carry a query. "/auth" gets a "?", "/auth?p=1" gets an "&", and
  // "/auth?" or "/auth?p=1&" is extended as it is.
  const size_t q = url.find('?');
  if (q == std::string::npos) {
    url += '?';
  } else if (url.back() != '?' && url.back() != '&') {
    url += '&';
  }
  return url + util::form_body(pairs);
}

asio::awaitable<Result<OAuthToken>> browser_flow(std::shared_ptr<const Settings> s) {
  klog::debug("Initiating browser-based authorization code flow");
  // The verifier stays in this frame until the code exchange; the browser sees only its hash. A
  // code caught on the way is useless without it.
  const std::string verifier = random_base64url(32);
  const std::string challenge = util::encode_base64url(sha256(verifier));

  std::vector<uint16_t> ports = s->callback_ports;
  auto server = co_await CallbackServer::new_first_free(std::move(ports));
  if (!server) co_return std::move(server).error();
  // The listener has to exist first, since which of the candidate ports it got is known only now.
  // The same string goes into the authorization URL and the code exchange, because the server
  // compares the two.
  const std::string redirect_uri = fmt::format("http://localhost:{}", (*server)->port());
  // A failure here releases the listener with the frame.
  KERNEL_CO_TRY(check_endpoints(*s));

  const std::string state = random_base64url(16);
  const std::string url = authorization_url(*s, state, challenge, redirect_uri);
  if (s->open_browser) {
    klog::info(klog::format("Opening browser for OAuth authorization: {}", url));
    if (auto launched = launch_browser(url); !launched) {
      // Not fatal: the listener is already waiting, so the user can still finish the login by
      // opening the logged URL by hand.
      klog::warn(klog::format("Failed to automatically open browser: {}. Please manually navigate to: {}",
                              launched.error().message, url));
    }
  } else {
    klog::debug(klog::format("Browser opening suppressed, authorization URL: {}", url));
  }

  Result<CallbackResult> outcome = co_await (*server)->wait_for_code(s->callback_timeout);
  server->reset();  // the port is released before anything else happens
  if (!outcome) co_return std::move(outcome).error();
  KERNEL_CO_ASSIGN_OR_RETURN(std::string code, authorization_code(*outcome, state));

  // Locked only after the wait for the user, which can last as long as callback_timeout, so a
  // pending login does not keep the client alive. If the client went away meanwhile, the code is
  // dropped unused.
  auto client = s->http_client.lock();
  if (!client) co_return client_gone();
  util::FormPairs form = {{"grant_type", "authorization_code"},
                          {"code", std::move(code)},
                          {"redirect_uri", redirect_uri},
                          {"client_id", s->client_id},
                          {"code_verifier", verifier}};
  client::http::HttpStackClient stack = client->stack_client();
  std::string token_url = s->token_endpoint;
  std::optional<BasicCredentials> no_credentials;
  auto reply =
      co_await request_token(std::move(stack), std::move(token_url), std::move(no_credentials), std::move(form));
  if (!reply) {
    co_return Error::unauthenticated()
        .format("U2M authorization code exchange failed: {}", reply.error().message)
        .context("authorization code grant");
  }
  // Unlike in refresh_grant there is no earlier refresh token to fall back on. Without one in the
  // reply, the cached entry has none either and the next renewal logs in through the browser
  // again.
  std::optional<std::string> refresh = reply->refresh_token;
  OAuthToken token = token_from(std::move(*reply), std::move(refresh), *s);
  save_to_cache(s->cache_passphrase, s->host, s->client_id, s->scopes, token);
  co_return token;
}

}  // namespace

Result<void> launch_browser(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  // The URL stems from a discovered endpoint, and xdg-open would pass other schemes, such as file,
  // to whatever handler the desktop has for them.
  if (!parsed ||
      (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https)) {
    return Error::invalid_argument().with_message("refusing to open a URL that is not http or https");
  }
  std::string program = "xdg-open";
  // posix_spawnp wants mutable strings, hence the copies. The URL is one argument of its own, so
  // characters like "&" in it have no special meaning.
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself and does not promise to set errno. Success means
  // that the program was started, not that a page was shown.
  if (rc != 0) return Error::internal().format("could not start xdg-open: {}", std::strerror(rc));
  // Reaped without making anyone wait for the browser.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait before the child has ended; stopping there would leave a
    // zombie process behind.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

void save_to_cache(const std::optional<std::string>& passphrase, const std::string& host, const std::string& client_id,
                   const std::vector<std::string>& scopes, const OAuthToken& token) {
  if (!passphrase) {
    klog::debug("Token cache disabled; not persisting token to disk");
    return;
  }
  TokenCache::save(host, client_id, scopes, token, *passphrase);
}

asio::awaitable<Result<OAuthToken>> renew_authorization(std::shared_ptr<const Settings> settings) {
  std::optional<OAuthToken> cached;
  if (settings->cache_passphrase) {
    cached = TokenCache::load(settings->host, settings->client_id, settings->scopes, *settings->cache_passphrase);
  }
  // The refresh token is read from the cache at every renewal, so one saved by an earlier renewal
  // or another process is picked up. If the grant then fails, its error is the result; the browser
  // flow is not tried in the same renewal.
  if (cached && cached->refresh_token) {
    std::string refresh_token = *cached->refresh_token;
    co_return co_await refresh_grant(settings, std::move(refresh_token));
  }
  co_return co_await browser_flow(settings);
}

asio::awaitable<Result<std::shared_ptr<AuthorizationCodeProvider>>> AuthorizationCodeProvider::new_with_full_config(
    std::string host, std::string client_id, std::vector<std::string> scopes, std::vector<uint16_t> callback_ports,
    std::chrono::nanoseconds callback_timeout, bool open_browser, std::optional<std::string> token_endpoint,
    std::optional<std::string> cache_passphrase, HttpClientPtr http_client) {
  auto endpoints = co_await OidcEndpoints::discover(http_client, host);
  if (!endpoints) co_return std::move(endpoints).error();
  auto s = std::make_shared<Settings>();
  s->auth_endpoint = std::move(endpoints->authorization_endpoint);
  // A configured token endpoint wins over the discovered one. The authorization endpoint has no
  // such override.
  s->token_endpoint = token_endpoint ? std::move(*token_endpoint) : std::move(endpoints->token_endpoint);
  s->host = std::move(host);
  s->client_id = std::move(client_id);
  s->scopes = std::move(scopes);
  s->callback_ports = std::move(callback_ports);
  s->callback_timeout = callback_timeout;
  s->open_browser = open_browser;
  s->cache_passphrase = std::move(cache_passphrase);
  s->http_client = http_client;
  auto provider = std::make_shared<AuthorizationCodeProvider>(s);

  constexpr std::string_view kNoCachedToken =
      "No cached token found for U2M flow, will trigger browser flow on first auth";
  std::optional<OAuthToken> cached;
  if (s->cache_passphrase) cached = TokenCache::load(s->host, s->client_id, s->scopes, *s->cache_passphrase);
  if (!cached) {
    klog::debug(kNoCachedToken);
  } else if (!cached->refresh_token) {
    klog::debug("Cached token has no refresh_token, will trigger browser flow");
  } else {
    klog::debug("Loaded cached token with refresh_token for U2M flow");
    OAuthToken seed = std::move(*cached);
    // Seeds the empty store through its ordinary refresh path, with a refresh that merely returns
    // the cached token. The lambda owns its copy, as RefreshFn demands.
    RefreshFn install = [seed]() { return cached_copy(seed); };
    (void)co_await provider->store_.get_or_refresh(std::move(install));
  }
  co_return provider;
}

std::string AuthorizationCodeProvider::debug_string() const {
  const Settings& s = *settings_;
  std::string scope_list;
  for (const auto& sc : s.scopes) scope_list += (scope_list.empty() ? "" : ", ") + util::quote(sc);
  std::string ports;
  for (uint16_t p : s.callback_ports) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
  return fmt::format(
      "AuthorizationCodeProvider {{ host: {}, client_id: {}, token_endpoint: {}, auth_endpoint: {}, token_store: {}, "
      "http_client: <weak>, scopes: [{}], callback_ports: [{}], callback_timeout: {}s, open_browser: {}, "
      "cache_passphrase: {}, runtime_handle: <runtime> }}",
      util::quote(s.host), util::quote(s.client_id), util::quote(s.token_endpoint), util::quote(s.auth_endpoint),
      store_.debug_string(), scope_list, ports,
      std::chrono::duration_cast<std::chrono::seconds>(s.callback_timeout).count(), s.open_browser,
      s.cache_passphrase ? "Some(\"<redacted>\")" : "None");
}

asio::awaitable<Result<std::string>> AuthorizationCodeProvider::get_auth_header() {
  std::shared_ptr<const Settings> settings = settings_;
  // Captures the shared settings and not this, because a background refresh may outlive the
  // provider. The lambda is no coroutine itself: it passes the pointer by value into the frame of
  // renew_authorization, so destroying the lambda does no harm.
  RefreshFn refresh = [settings]() { return renew_authorization(settings); };
  auto token = co_await store_.get_or_refresh(std::move(refresh));
  if (!token) co_return std::move(token).error();
  co_return "Bearer " + token->access_token;
}

}  // namespace quillmarsh::auth::oauth
