// The browser login end to end: the library launches `xdg-open` (a stub first
// on PATH) which drives Debian's headless Chromium through Playwright to the
// Authlib consent page; the redirect reaches the loopback listener and the
// code is exchanged with PKCE. Error paths drive the redirect with libcurl.
#include "auth/oauth/u2m.h"

#include <curl/curl.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auth/oauth/cache.h"
#include "auth/oauth/oidc.h"
#include "auth/oauth/expect_error.h"
#include "support/oauth_peers.h"
#include "support/log_capture.h"

namespace quillmarsh::auth::oauth {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;

// GET with redirects followed (the browser's part, without a browser).
long follow(const std::string& url) {
  // Returns the status of the last response after redirects, or 0 when the transfer fails. The
  // call blocks, so the flow that answers the redirect has to be running on another thread.
  CURL* h = curl_easy_init();
  long status = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  // The body is discarded, but the callback must still report every byte as consumed, or libcurl
  // aborts the transfer with a write error. The unary plus turns the lambda into a plain function
  // pointer, which the variadic curl_easy_setopt needs.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}

// The authorization URL the flow logged, once it has.
std::string wait_for_url(const LogCapture& log, std::string_view marker) {
  // The flow logs from the runtime's thread, so the log is polled until the marker shows up. The
  // earliest matching event wins, which means a capture must not already hold the URL of a
  // previous flow.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : log.events()) {
      const size_t at = e.message.find(marker);
      if (at != std::string::npos) {
        std::string rest = e.message.substr(at + marker.size());
        // The URL ends at the first space. A dot alone does not end it: find(' ') then gives npos
        // and substr keeps the whole rest.
        return rest.substr(0, rest.find_first_of(" .") == std::string::npos ? rest.size() : rest.find(' '));
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  // ADD_FAILURE records the failure and carries on, which a function returning a value needs; the
  // fatal gtest macros only compile in void functions.
  ADD_FAILURE() << "no authorization URL logged";
  return "";
}

// Splits the query at '&' and then at the first '=', without decoding, so callers compare against
// percent-encoded text. For example, "a=1&b" gives a with "1" and b with an empty value. A
// repeated key keeps its last value.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string q = url.substr(url.find('?') + 1);
  size_t start = 0;
  while (start <= q.size()) {
    const size_t amp = q.find('&', start);
    const std::string piece = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const size_t eq = piece.find('=');
    out[piece.substr(0, eq)] = eq == std::string::npos ? "" : piece.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Fixture for the login flow. gtest builds a new instance for each test, so each one gets its own
// config directory, OAuth service and redirect port, while providers made within one test share
// them. That sharing is what lets a second provider find the token the first one cached.
class U2MTest : public ::testing::Test {
 protected:
  U2MTest() { svc_.clients(R"([{"client_id":"native app","auth":"none"}])"); }

  // Without a passphrase the token cache is disabled, so tests that reload a token must pass the
  // same passphrase, host, client and scopes each time. The port is the only one offered, which
  // lets tests predict the redirect URI.
  std::shared_ptr<AuthorizationCodeProvider> provider(bool open_browser, std::optional<std::string> passphrase,
                                                      std::vector<std::string> scopes = {"sql", "offline_access"},
                                                      std::chrono::nanoseconds timeout = 60s) {
    auto p = run(*rt_, AuthorizationCodeProvider::new_with_full_config(svc_.host(), "native app", std::move(scopes),
                                                                       {port_}, timeout, open_browser, std::nullopt,
                                                                       std::move(passphrase), client_));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    return *p;
  }

  // Starts the flow on the runtime and returns at once, leaving the test thread free to play the
  // browser. The provider is held by reference and must outlive the flow, so wait on the future
  // before dropping it.
  std::future<Result<std::string>> start(AuthorizationCodeProvider& p) {
    return asio::co_spawn(rt_->executor(), p.get_auth_header(), asio::use_future);
  }

  // Runs a flow whose browser part is done by `follow`.
  Result<std::string> manual_flow(AuthorizationCodeProvider& p) {
    // The capture has to exist before the flow starts, or the logged URL could be missed.
    LogCapture log;
    auto pending = start(p);
    const std::string url = wait_for_url(log, "authorization URL: ");
    follow(url);
    return pending.get();
  }

  // Members are built from top to bottom: the directory comes first because xdg_ takes its path,
  // and the environment is set before the service and the client are created. Destruction runs in
  // reverse, so the directory goes last.
  TempDir home_;
  ScopedEnv env_ = no_proxy_env();
  ScopedEnv xdg_{{{"XDG_CONFIG_HOME", home_.path().string()}, {"QMK_BROWSER_LOG", (home_ / "browser").string()}}};
  std::shared_ptr<util::runtime::Runtime> rt_ = test_runtime();
  OAuthService svc_;
  std::shared_ptr<client::http::QuillmarshHttpClient> client_ = make_client();
  uint16_t port_ = free_port();
};

// xdg-open resolves to the stub, which starts Chromium.
ScopedEnv browser_on_path() {
  require_program({"chromium", "/usr/bin/chromium"});
  require_program({"node"});
  const char* path = std::getenv("PATH");
  // The stub directory goes in front, so its xdg-open is found before one installed on the system,
  // while the rest of PATH stays usable. The caller must keep the returned object in a named
  // variable, since the setting is tied to its lifetime.
  return ScopedEnv({{"PATH", std::string(QMK_SOURCE_DIR) + "/tests/warehouse/browser:" + (path ? path : "/usr/bin")}});
}

TEST_F(U2MTest, BrowserLoginThenSilentRefreshFromTheCache) {
  ScopedEnv path = browser_on_path();
  // A lifetime of 30 seconds is below the 40-second expiry margin, so the token counts as expired
  // as soon as it is issued. The second provider must therefore refresh, with no waiting in the
  // test.
  svc_.config(R"({"authorize":{"page":"consent"},"token":{"expires_in":30,"rotate_refresh":false}})");
  auto p = provider(true, std::string("cache pass"));
  auto h = start(*p).get();
  ASSERT_TRUE(h.has_value()) << h.error().message << "\nbrowser: " << read_text(home_ / "browser");
  EXPECT_EQ(h->rfind("Bearer at-", 0), 0u);
  // The browser saw the listener's page (it reports after the flow ended).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read_text(home_ / "browser").find("\"ok\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(read_text(home_ / "browser").find("\"heading\":\"Authentication Successful\""), std::string::npos)
      << read_text(home_ / "browser");
  EXPECT_EQ(svc_.count("approve"), 1);
  EXPECT_EQ(svc_.count("token:authorization_code"), 1);
  const auto exchange = svc_.requests("/oidc/v1/token")[0].as_object().at("form").as_object();
  EXPECT_EQ(exchange.at("redirect_uri").as_string(), "http://localhost:" + std::to_string(port_));
  // 43 characters is the shortest code verifier that PKCE allows.
  EXPECT_EQ(exchange.at("code_verifier").as_string().size(), 43u);
  // The client is registered with auth "none", so it has no secret to send and the verifier ties
  // the exchange to this login.
  EXPECT_FALSE(exchange.contains("client_secret"));

  // A new session finds the cached token (expired, with a refresh token):
  // its first request renews through the refresh grant, no browser.
  LogCapture log;
  auto again = provider(true, std::string("cache pass"));
  // The cache is read while the provider is being created, before a header is asked for, so the
  // capture is set up ahead of that call.
  EXPECT_EQ(log.matching("Loaded cached token with refresh_token for U2M flow").size(), 1u);
  auto renewed = start(*again).get();
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message;
  EXPECT_NE(*renewed, *h);
  EXPECT_EQ(svc_.count("token:refresh_token"), 1);
  EXPECT_EQ(svc_.count("authorize"), 1);
  // The server did not rotate the refresh token: the cache keeps the old one.
  auto cached = TokenCache::load(svc_.host(), "native app", {"sql", "offline_access"}, "cache pass");
  ASSERT_TRUE(cached && cached->refresh_token);
  // substr(7) drops "Bearer " to leave the bare access token.
  EXPECT_EQ(cached->access_token, renewed->substr(7));
  EXPECT_EQ(*cached->refresh_token, *again->token_store().current()->refresh_token);
}

TEST_F(U2MTest, AnIdleConnectionOpenedFirstDoesNotHoldOffTheLogin) {
  ScopedEnv path = browser_on_path();
  ScopedEnv idle({{"QMK_IDLE_PORT", std::to_string(port_)}});
  svc_.config(R"({"authorize":{"page":"consent"}})");
  auto p = provider(true, std::nullopt, {"sql"}, 90s);
  const auto started = std::chrono::steady_clock::now();
  auto h = start(*p).get();
  ASSERT_TRUE(h.has_value()) << h.error().message << "\nbrowser: " << read_text(home_ / "browser");
  // The bound is lower than the 90-second flow timeout, so a login held up until that timeout
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(svc_.count("token:authorization_code"), 1);
}

TEST_F(U2MTest, AuthorizationUrlShape) {
  // The endpoint already carries a query, so the flow has to append its parameters with '&' and
  // keep tenant=t1, not add a second '?'.
  svc_.config(R"({"discovery":{"authorization_endpoint":")" + svc_.url("/oidc/v1/authorize?tenant=t1") + R"("}})");
  auto p = provider(false, std::nullopt);
  LogCapture log;
  auto pending = start(*p);
  const std::string url = wait_for_url(log, "Browser opening suppressed, authorization URL: ");
  EXPECT_EQ(url.rfind(svc_.url("/oidc/v1/authorize?tenant=t1&response_type=code&client_id=native+app&state="), 0), 0u)
      << url;
  const auto q = query_of(url);
  EXPECT_EQ(q.at("state").size(), 22u);
  // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url: 256 bits at 6 per
  // character round up to 43.
  EXPECT_EQ(q.at("code_challenge").size(), 43u);
  EXPECT_EQ(q.at("code_challenge_method"), "S256");
  EXPECT_EQ(q.at("redirect_uri"), "http%3A%2F%2Flocalhost%3A" + std::to_string(port_));
  EXPECT_EQ(q.at("scope"), "sql+offline_access");
  EXPECT_NE(url.find("&redirect_uri=" + q.at("redirect_uri") + "&scope="), std::string::npos);
  follow(url);
  ASSERT_TRUE(pending.get().has_value());
  EXPECT_EQ(log.matching("Token cache disabled; not persisting token to disk").size(), 1u);

  auto unscoped = provider(false, std::nullopt, {});
  // A fresh capture is needed because the first one still holds the earlier URL, which
  // wait_for_url would return.
  LogCapture log2;
  auto pending2 = start(*unscoped);
  const std::string url2 = wait_for_url(log2, "authorization URL: ");
  // With no scopes the parameter is left out altogether, not sent empty.
  EXPECT_EQ(url2.find("scope="), std::string::npos);
  follow(url2);
  EXPECT_TRUE(pending2.get().has_value());
}

TEST_F(U2MTest, RedirectErrorsAndStateMismatch) {
  struct Case {
    std::string mode;
    std::string message;
  } cases[] = {
      {"deny", "could not OAuth authorization: OAuth authorization failed: access_denied - User denied"},
      {"error_only", "could not OAuth authorization: OAuth authorization failed: server_error"},
      {"error_and_code", "could not OAuth authorization: OAuth authorization failed: access_denied"},
      {"wrong_state", "could not OAuth callback validation: OAuth state mismatch (CSRF protection). Expected '"},
  };
  // An error in the redirect wins even when a code comes with it, as error_and_code shows. Every
  // case ends before the token endpoint is called, which the count after the loop confirms.
  for (const auto& c : cases) {
    svc_.config(R"({"authorize":{"mode":")" + c.mode + R"("}})");
    auto p = provider(false, std::nullopt);
    auto h = manual_flow(*p);
    ASSERT_FALSE(h.has_value()) << c.mode;
    EXPECT_EQ(h.error().code, ErrorCode::Internal);
    EXPECT_TRUE(fails_starting(h, c.message)) << c.mode;
  }
  EXPECT_EQ(svc_.count("token"), 0);  // no code was exchanged
}

TEST_F(U2MTest, ARejectedRefreshTokenNeverOpensTheBrowser) {
  svc_.config(R"({"token":{"expires_in":30}})");
  auto first = provider(false, std::string("pw"));
  ASSERT_TRUE(manual_flow(*first).has_value());
  const auto cached = TokenCache::load(svc_.host(), "native app", {"sql", "offline_access"}, "pw");
  ASSERT_TRUE(cached && cached->refresh_token);
  svc_.revoke(*cached->refresh_token);
  // This provider may open a browser, so a fallback to a new login would show up in the log and in
  // the authorize count. That count stays at 1, from the first login.
  auto second = provider(true, std::string("pw"));
  LogCapture log;
  auto h = run(*rt_, second->get_auth_header());
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().code, ErrorCode::Unauthenticated);
  EXPECT_TRUE(fails_starting(h,
                             "OAuth token refresh failed (refresh token expired or revoked); re-authentication "
                             "required: Server returned error response: invalid_grant"));
  EXPECT_EQ(log.matching("Opening browser").size(), 0u);
  EXPECT_EQ(log.matching("OAuth token refresh failed: ").size(), 1u);
  EXPECT_EQ(svc_.count("authorize"), 1);
}

TEST_F(U2MTest, AnEmptyAccessTokenIsRefusedByBothGrants) {
  svc_.config(R"({"token":{"expires_in":30}})");
  const std::string_view kEmpty = R"([{"pass":true,"set":{"access_token":""}}])";
  // The altered response applies to one token request, so the exchange below uses it up and the
  // next login succeeds.
  svc_.faults(std::string(kEmpty));
  auto first = provider(false, std::string("pw"));
  auto exchanged = manual_flow(*first);
  // The streamed dereference runs only when the assertion fails, which is exactly when a value is
  // present.
  ASSERT_FALSE(exchanged.has_value()) << *exchanged;
  EXPECT_EQ(exchanged.error().code, ErrorCode::Unauthenticated);
  EXPECT_EQ(exchanged.error().message,
            "could not authorization code grant: U2M authorization code exchange failed: Failed to parse server "
            "response");
  // A refused exchange must leave nothing in the cache, or a later session would load it.
  EXPECT_FALSE(TokenCache::load(svc_.host(), "native app", {"sql", "offline_access"}, "pw"));

  // A usable login, then a refresh answered with an empty token.
  ASSERT_TRUE(manual_flow(*first).has_value());
  auto second = provider(true, std::string("pw"));
  // Set only after the second provider has loaded the cached token, so that it hits the refresh
  // request. The count of 1 at the end shows that the refused refresh is not repeated.
  svc_.faults(std::string(kEmpty));
  LogCapture log;
  auto refreshed = run(*rt_, second->get_auth_header());
  ASSERT_FALSE(refreshed.has_value()) << *refreshed;
  EXPECT_EQ(refreshed.error().code, ErrorCode::Unauthenticated);
  EXPECT_EQ(refreshed.error().message,
            "OAuth token refresh failed (refresh token expired or revoked); re-authentication required: Failed to "
            "parse server response");
  EXPECT_EQ(log.matching("Opening browser").size(), 0u);
  EXPECT_EQ(svc_.count("token:refresh_token"), 1);
}

TEST_F(U2MTest, ABrowserThatCannotStartLeavesTheUrlToTheUser) {
  TempDir empty;
  // With PATH pointing at an empty directory xdg-open cannot be found. The flow logs the URL and
  // keeps listening, so following it by hand still completes the login.
  ScopedEnv path({{"PATH", empty.path().string()}});
  auto p = provider(true, std::nullopt);
  LogCapture log;
  auto pending = start(*p);
  const std::string url = wait_for_url(log, "Please manually navigate to: ");
  EXPECT_EQ(log.matching("Failed to automatically open browser: could not start xdg-open").size(), 1u);
  follow(url);
  EXPECT_TRUE(pending.get().has_value());
  // Only http and https URLs are ever handed to the launcher.
  EXPECT_FALSE(launch_browser("javascript:alert(1)").has_value());
  EXPECT_FALSE(launch_browser("file:///etc/passwd").has_value());
}

TEST_F(U2MTest, TimeoutAndPrint) {
  auto p = provider(false, std::string("the-passphrase"), {"sql"}, 1s);
  // Nobody follows the URL, so the one-second limit passes and the flow fails by itself.
  auto h = run(*rt_, p->get_auth_header());
  EXPECT_TRUE(fails_starting(h, "could not OAuth callback server: OAuth callback timeout after 1 seconds."));
  const std::string printed = p->debug_string();
  EXPECT_EQ(printed.find("the-passphrase"), std::string::npos) << printed;
  EXPECT_NE(printed.find("cache_passphrase: Some(\"<redacted>\")"), std::string::npos) << printed;
}

}  // namespace
}  // namespace quillmarsh::auth::oauth
