/*
 * Wraps another AuthProvider and swaps its bearer token for one issued by the workspace when the
 * token's issuer is a different host. get_auth_header passes other headers through unchanged and
 * sends foreign tokens to exchanged_or_original, which consults a one-entry cache and otherwise
 * lets a single caller, the leader, run exchange while followers wait on an event. Cache and
 * in-flight marker live in Shared under one lock, and ExchangeGuard clears the marker however the
 * leader ends. A failed exchange is not an error for the caller: the original token is used
 * instead.
 */
#include "auth/oauth/federation.h"

#include <array>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth/oauth/jwt.h"
#include "auth/oauth/oauth_client.h"
#include "auth/oauth/oidc.h"
#include "types/json_reader.h"
#include "util/async_event.h"
#include "util/at_fork.h"
#include "util/form_encoding.h"
#include "util/logging/klog.h"
#include "util/runtime/runtime.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using client::http::HttpRequest;
using client::http::Method;

namespace {

// The members of the reply that are used; the initialisers stand for a bearer token valid for one
// hour.
struct ExchangeResponse {
  std::string access_token;
  std::string token_type = "Bearer";
  int64_t expires_in = 3600;
};

using types::json::field;
using types::json::Presence;
// Only access_token is mandatory; the other two are marked as defaulted.
constexpr std::array kExchangeFields = {
    field<&ExchangeResponse::access_token>("access_token"),
    field<&ExchangeResponse::token_type>("token_type", Presence::Defaulted),
    field<&ExchangeResponse::expires_in>("expires_in", Presence::Defaulted),
};
constexpr types::json::RecordSpec kExchange =
    types::json::record_spec<ExchangeResponse>("struct ExchangeResponse", kExchangeFields);

// A reply that parses can still be refused here, when its access token fails check_access_token.
Result<ExchangeResponse> read_exchange_response(std::string_view body) {
  KERNEL_ASSIGN_OR_RETURN(ExchangeResponse reply, types::json::read_text_as<ExchangeResponse>(body, kExchange));
  KERNEL_TRY(check_access_token(reply.access_token));
  return reply;
}

}  // namespace

// Held by shared_ptr, so a coroutine or guard still in progress can use it after the provider is
// gone.
struct FederationProvider::Shared {
  std::string token_endpoint;
  std::string workspace_host;
  std::optional<std::string> identity_federation_client_id;
  // Weak, so the provider does not keep the client alive; exchange() locks it just for the
  // request.
  WeakHttpClient http_client;

  // Remembers which source token the stored one was obtained for, so a renewed source token does
  // not match an older entry.
  struct Entry {
    std::string source_token;
    OAuthToken token;
  };
  // Taken by the fork handler, as the token store's.
  mutable util::at_fork::SharedObjectLock mu;
  // One entry only: storing the token for another source replaces it.
  std::optional<Entry> cache;
  // Non-null while one exchange runs (latched when it ends) or, in a forked
  // child, while the one the parent had under way at the fork is recorded.
  std::shared_ptr<util::AsyncEvent> exchanging;
  // The process the recorded exchange runs in: only its threads can end it.
  util::runtime::Origin exchange_origin;

  // The access token for exactly this source, or nullopt if the entry is absent, belongs to
  // another source or has expired. It takes the lock itself, so callers must not hold mu.
  std::optional<std::string> cached_for(const std::string& source) const {
    std::shared_lock lock(mu);
    if (cache && cache->source_token == source && !cache->token.is_expired()) return cache->token.access_token;
    return std::nullopt;
  }
};

// Endpoint and workspace host both derive from the trimmed host, so a trailing slash does not
// double the one before "oidc".
FederationProvider::FederationProvider(std::shared_ptr<AuthProvider> inner, const std::string& host,
                                       std::optional<std::string> identity_federation_client_id,
                                       const HttpClientPtr& http_client)
    : inner_(std::move(inner)), shared_(std::make_shared<Shared>()) {
  const std::string trimmed = trim_trailing_slashes(host);
  shared_->token_endpoint = trimmed + "/oidc/v1/token";
  shared_->workspace_host = host_of(trimmed).value_or("");
  shared_->identity_federation_client_id = std::move(identity_federation_client_id);
  shared_->http_client = http_client;
}

const std::string& FederationProvider::token_endpoint() const noexcept { return shared_->token_endpoint; }
const std::string& FederationProvider::workspace_host() const noexcept { return shared_->workspace_host; }

// Shows neither the inner provider nor any token. An exchange inherited through a fork is reported
// as not running, matching how exchanged_or_original treats it.
std::string FederationProvider::debug_string() const {
  bool exchanging = false;
  {
    std::shared_lock lock(shared_->mu);
    exchanging = shared_->exchanging != nullptr && !shared_->exchange_origin.inherited();
  }
  return fmt::format(
      "FederationProvider {{ inner: \"<redacted>\", token_endpoint: {}, workspace_host: {}, "
      "identity_federation_client_id: {}, http_client: <weak>, cache: \"<redacted>\", exchanging: {} }}",
      util::quote(shared_->token_endpoint), util::quote(shared_->workspace_host),
      shared_->identity_federation_client_id
          ? fmt::format("Some({})", util::quote(*shared_->identity_federation_client_id))
          : std::string("None"),
      exchanging);
}

asio::awaitable<Result<HeaderList>> FederationProvider::extra_headers() { co_return co_await inner_->extra_headers(); }

// Takes its arguments by value, so the coroutine owns them across its suspensions. It touches
// neither the cache nor the in-flight marker; those are the leader's job.
asio::awaitable<Result<OAuthToken>> FederationProvider::exchange(
    WeakHttpClient http_client, std::string token_endpoint, std::optional<std::string> identity_federation_client_id,
    std::string source_token) {
  // The strong reference keeps the client alive during the request. If the client is already gone
  // this is an error, which the leader turns into a fallback to the original token.
  auto client = http_client.lock();
  if (!client) co_return Error::invalid_argument().with_message("Token federation HTTP client is no longer available");
  util::FormPairs form = {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                          {"assertion", std::move(source_token)},
                          {"scope", "sql"}};
  // The form either names the federation client or asks for the original token back if that
  // already authenticates, never both.
  if (identity_federation_client_id) {
    form.emplace_back("identity_federation_client_id", *identity_federation_client_id);
  } else {
    form.emplace_back("return_original_token_if_authenticated", "true");
  }
  HttpRequest request{Method::Post, token_endpoint, {}, util::form_body(form)};
  request.headers.emplace_back("Accept", "*/*");
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Checked up front so that a request that cannot be built is reported as an invalid argument and
  // never sent.
  if (auto checked = client->stack_client().check_request(request); !checked) {
    co_return Error::invalid_argument().format("Failed to build token-exchange request: {}", checked.error().message);
  }
  auto response =
      co_await client->execute_without_auth(std::move(request), client::retry::RequestType::AuthTokenRequest);
  // Gives up the strong reference as soon as the response is in; parsing does not need the client.
  client.reset();
  if (!response) co_return std::move(response).error();
  auto reply = read_exchange_response(response->body);
  if (!reply) {
    co_return Error::unauthenticated().format("Failed to parse token-exchange response: {}", reply.error().message);
  }
  co_return OAuthToken::make(std::move(reply->access_token), std::move(reply->token_type), reply->expires_in,
                             std::nullopt, {"sql"});
}

namespace {

// Ends the caller's exchange however the leader's coroutine ends: the entry
// is stored before the flag clears, so a follower that sees it clear finds
// the entry.
class ExchangeGuard {
 public:
  ExchangeGuard(std::shared_ptr<FederationProvider::Shared> shared, std::shared_ptr<util::AsyncEvent> event)
      : shared_(std::move(shared)), event_(std::move(event)) {}
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;
  // Covers exits without an explicit finish, such as an exception or a cache hit: followers are
  // released and no entry is stored.
  ~ExchangeGuard() { finish(std::nullopt); }

  // Acts once: event_ is reset at the end, so the destructor's call after an explicit finish
  // returns immediately.
  void finish(std::optional<std::pair<std::string, OAuthToken>> entry) {
    if (!event_) return;
    {
      std::unique_lock lock(shared_->mu);
      if (entry) shared_->cache = FederationProvider::Shared::Entry{std::move(entry->first), std::move(entry->second)};
      // Only its own: the slot may hold a forked child's exchange instead.
      if (shared_->exchanging == event_) shared_->exchanging.reset();
    }
    // Set after the lock is released and the entry stored, so woken followers can take the lock
    // and look it up.
    event_->set();
    event_.reset();
  }

 private:
  std::shared_ptr<FederationProvider::Shared> shared_;
  std::shared_ptr<util::AsyncEvent> event_;
};

// Returns the exchanged token or, on any failure or timeout, the source itself, so the caller
// always gets a token to send. Each caller becomes either leader, holding guard, or follower,
// holding running.
asio::awaitable<std::string> exchanged_or_original(std::shared_ptr<FederationProvider::Shared> shared,
                                                   std::string source) {
  if (auto hit = shared->cached_for(source)) co_return *hit;
  std::shared_ptr<util::AsyncEvent> running;
  std::optional<ExchangeGuard> guard;
  {
    // Testing and claiming the slot happen under one exclusive lock, so two callers of the same
    // process cannot both become leader.
    std::unique_lock lock(shared->mu);
    // An exchange the parent had under way at a fork never ends in the
    // child: the child exchanges for itself.
    if (shared->exchanging && !shared->exchange_origin.inherited()) {
      running = shared->exchanging;
    } else {
      shared->exchanging = std::make_shared<util::AsyncEvent>();
      // Recorded along with the event, so that a later fork's child can tell that this exchange is
      // not its own.
      shared->exchange_origin = util::runtime::Origin();
      guard.emplace(shared, shared->exchanging);
    }
  }

  if (running) {
    // Follower: await the leader, at most a minute; never exchange itself.
    asio::steady_timer timer(co_await asio::this_coro::executor, FederationProvider::kFollowerWait);
    // Index 0 means the leader has finished, index 1 that the wait ran out.
    auto raced = co_await (running->wait() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      klog::warn("Token federation: timed out waiting for in-flight exchange; using original token");
      co_return source;
    }
    // The leader may have exchanged a different source token; then the lookup misses and this
    // caller sends its own original token.
    co_return shared->cached_for(source).value_or(source);
  }

  // Leader.
  if (auto hit = shared->cached_for(source)) co_return *hit;
  auto exchanged = co_await FederationProvider::exchange(shared->http_client, shared->token_endpoint,
                                                         shared->identity_federation_client_id, source);
  if (exchanged) {
    // Copied before the token is moved into the cache, since it is also the return value.
    std::string access = exchanged->access_token;
    guard->finish(std::make_pair(source, std::move(*exchanged)));
    klog::debug("Token federation: exchanged foreign-issuer token for in-house token");
    co_return access;
  }
  klog::warn(klog::format("Token federation: exchange failed, falling back to original token: {}",
                          exchanged.error().to_string()));
  // The original token is cached as its own replacement for a limited time, so a failing endpoint
  // is not asked again on every call. Once the entry expires, the next caller tries the exchange
  // anew.
  OAuthToken fallback =
      OAuthToken::make(source, "Bearer", FederationProvider::kFallbackLifetimeSeconds, std::nullopt, {});
  guard->finish(std::make_pair(source, std::move(fallback)));
  co_return source;
}

}  // namespace

// Errors come only from the inner provider. A header passes through untouched if it lacks the
// exact "Bearer " prefix, if no issuer or issuer host can be read from its token, or if that host
// is the workspace's own.
asio::awaitable<Result<std::string>> FederationProvider::get_auth_header() {
  auto header = co_await inner_->get_auth_header();
  if (!header) co_return std::move(header).error();
  constexpr std::string_view kBearer = "Bearer ";
  if (!std::string_view(*header).starts_with(kBearer)) co_return std::move(header).value();
  std::string source = header->substr(kBearer.size());
  auto issuer = jwt_issuer(source);
  if (!issuer) co_return std::move(header).value();
  auto issuer_host = host_of(*issuer);
  if (!issuer_host) co_return std::move(header).value();
  // Host names are case-insensitive, so an issuer that differs from the workspace only in case
  // needs no exchange.
  if (util::iequals_ascii(*issuer_host, shared_->workspace_host)) co_return std::move(header).value();
  std::string token = co_await exchanged_or_original(shared_, std::move(source));
  co_return "Bearer " + token;
}

}  // namespace quillmarsh::auth::oauth
