// Discovery and the client-credentials provider against the service's
// Authlib authorization server.
#include "auth/oauth/m2m.h"

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auth/oauth/expect_error.h"
#include "support/oauth_peers.h"
#include "auth/oauth/oidc.h"
#include "util/base64.h"
#include "util/form_encoding.h"

namespace quillmarsh::auth::oauth {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;

// Polls every millisecond for up to 30 seconds and returns false on a timeout instead of hanging.
// The condition is tested before the clock, so it runs at least once.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class M2MTest : public ::testing::Test {
 protected:
  // The first client's id and secret hold a colon, blanks, plus signs, an ampersand and an equals
  // sign. A colon separates id from secret in Basic credentials and the others have a meaning in
  // form encoding, so a missed encoding step makes the login fail.
  M2MTest() {
    svc_.clients(R"([{"client_id":"svc id:1+x","client_secret":"s3cr:t +&=","auth":"basic"},
                     {"client_id":"plain","client_secret":"pw","auth":"basic"}])");
  }

  // Without a token_url the endpoints come from discovery on the service, so a test that changes
  // the discovery reply must do so before calling this.
  std::shared_ptr<ClientCredentialsProvider> provider(const std::string& id, const std::string& secret,
                                                      std::vector<std::string> scopes,
                                                      std::optional<std::string> token_url = std::nullopt) {
    auto p = run(*rt_, ClientCredentialsProvider::new_with_full_config(svc_.host(), id, secret, client_, scopes,
                                                                       std::move(token_url)));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void; a failed construction is recorded and yields nullptr.
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    return p ? *p : nullptr;
  }

  Result<std::string> header(AuthProvider& p) { return run(*rt_, p.get_auth_header()); }

  ScopedEnv env_ = no_proxy_env();
  std::shared_ptr<util::runtime::Runtime> rt_ = test_runtime();
  OAuthService svc_;
  std::shared_ptr<client::http::QuillmarshHttpClient> client_ = make_client();
};

TEST(FormEncoding, KeepsTheUnreservedSetAndWritesBlanksAsPlus) {
  // A blank becomes "+", so a literal plus must become %2B to stay distinct. The tilde is escaped
  // as well, and the two UTF-8 bytes of the last character are escaped one by one.
  EXPECT_EQ(util::form_encode("aZ09*-._ ~:/+&=%\xc3\xa9"), "aZ09*-._+%7E%3A%2F%2B%26%3D%25%C3%A9");
  // A field with an empty value keeps its equals sign.
  EXPECT_EQ(util::form_body({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e=");
  EXPECT_EQ(util::encode_base64("ab"), "YWI=");
  // The bits of FB FF split into 62, 63 and 60, which the URL alphabet writes as "-", "_" and "8".
  // No padding is added, unlike the standard form above.
  EXPECT_EQ(util::encode_base64url("\xfb\xff"), "-_8");
}

TEST_F(M2MTest, DiscoveryReadsTheTwoEndpoints) {
  // Trailing slashes on the host must be dropped: both spellings have to arrive at the same path,
  // which the count of two below confirms.
  for (const std::string& host : std::vector<std::string>{svc_.host(), svc_.host() + "///"}) {
    auto e = run(*rt_, OidcEndpoints::discover(client_, host));
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(e->token_endpoint, svc_.url("/oidc/v1/token"));
    EXPECT_EQ(e->authorization_endpoint, svc_.url("/oidc/v1/authorize"));
  }
  const auto sent = svc_.requests("/oidc/.well-known/oauth-authorization-server");
  ASSERT_EQ(sent.size(), 2u);
  // Discovery happens before any login, so neither request may carry credentials.
  for (const auto& r : sent) {
    for (const auto& h : r.as_object().at("headers").as_array()) {
      EXPECT_NE(h.as_array()[0].as_string(), "Authorization");
    }
  }
}

TEST_F(M2MTest, DiscoveryFailures) {
  // The mode selects how the service spoils its reply. Only the fixed start of the message is
  // compared, and the 404 row checks the code alone.
  struct Case {
    std::string mode;
    ErrorCode code;
    std::string prefix;
  } cases[] = {
      {"404", ErrorCode::NotFound, ""},
      {"html", ErrorCode::Internal, "Failed to parse OIDC discovery response as JSON: "},
      {"missing_token", ErrorCode::Internal, "Failed to parse OIDC discovery response as JSON: missing field"},
      {"numeric_authorization", ErrorCode::Internal, "Failed to parse OIDC discovery response as JSON: invalid type"},
      {"duplicate", ErrorCode::Internal, "Failed to parse OIDC discovery response as JSON: duplicate field"},
  };
  for (const auto& c : cases) {
    svc_.config(R"({"discovery":{"mode":")" + c.mode + R"("}})");
    auto e = run(*rt_, OidcEndpoints::discover(client_, svc_.host()));
    ASSERT_FALSE(e.has_value()) << c.mode;
    EXPECT_EQ(e.error().code, c.code) << c.mode << ": " << e.error().message;
    EXPECT_TRUE(fails_starting(e, c.prefix)) << c.mode;
  }
  // A 503 is retried by the loop.
  svc_.reset();
  svc_.config(R"({"discovery":{"mode":"503_then_200"}})");
  EXPECT_TRUE(run(*rt_, OidcEndpoints::discover(client_, svc_.host())).has_value());
  // The reset above cleared the requests of the failing modes, so the two counted here are the 503
  // and its retry.
  EXPECT_EQ(svc_.count("discovery"), 2);
  // No absolute URL: nothing is sent.
  auto empty = run(*rt_, OidcEndpoints::discover(client_, ""));
  EXPECT_TRUE(fails_starting(empty, "Failed to build OIDC discovery request: "));
}

TEST_F(M2MTest, ConstructionWithATokenUrlSendsNothing) {
  auto p = provider("plain", "pw", {}, svc_.url("/oidc/v1/token"));
  // With only a token URL known, the authorization endpoint takes the same value.
  EXPECT_EQ(p->auth_endpoint(), p->token_endpoint());
  const auto all = svc_.log();
  // The whole log is examined, not just the token path, so a discovery request would be noticed
  // too.
  EXPECT_EQ(all.at("requests").as_array().size(), 0u);
}

TEST_F(M2MTest, BasicCredentialsAreFormEncodedAndTheGrantSucceeds) {
  auto p = provider("svc id:1+x", "s3cr:t +&=", {"a", "b"});
  auto h = header(*p);
  ASSERT_TRUE(h.has_value()) << h.error().message;
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(h->rfind("Bearer at-", 0), 0u);
  const auto sent = svc_.requests("/oidc/v1/token");
  ASSERT_EQ(sent.size(), 1u);
  const auto& form = sent[0].as_object().at("form").as_object();
  EXPECT_EQ(form.at("grant_type"), "client_credentials");
  EXPECT_EQ(form.at("scope"), "a b");
  // The credentials travel in the Authorization header alone. That the grant succeeded shows the
  // server decoded the awkward id and secret back to the registered values.
  EXPECT_FALSE(form.contains("client_id"));
  EXPECT_FALSE(form.contains("client_secret"));
  const auto token = p->token_store().current();
  EXPECT_EQ(token->token_type, "bearer");  // the server said "Bearer"
  EXPECT_EQ(token->scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(token->refresh_token);
  // The token is used while fresh: no second request.
  ASSERT_TRUE(header(*p).has_value());
  EXPECT_EQ(svc_.count("token"), 1);
}

TEST_F(M2MTest, EmptyScopeListSendsNoScope) {
  auto p = provider("plain", "pw", {});
  ASSERT_TRUE(header(*p).has_value());
  const auto form = svc_.requests("/oidc/v1/token")[0].as_object().at("form").as_object();
  // The field is left out entirely, not sent with an empty value.
  EXPECT_FALSE(form.contains("scope"));
}

TEST_F(M2MTest, TokenReplyRules) {
  // No expires_in: 3600. A refresh token is dropped. "MAC" is kept lower-cased.
  svc_.faults(R"([{"pass":true,"strip":["expires_in"],"set":{"refresh_token":"r","token_type":"MAC"}}])");
  auto p = provider("plain", "pw", {"x"});
  ASSERT_TRUE(header(*p).has_value());
  // Copied out of the store so that the checks below work on one fixed token.
  const auto t = *p->token_store().current();
  EXPECT_NEAR(static_cast<double>(t.remaining_seconds()), 3600.0, 5.0);
  EXPECT_FALSE(t.refresh_token);
  EXPECT_EQ(t.token_type, "mac");
}

TEST_F(M2MTest, FailedGrantsAreDescribed) {
  const std::string prefix = "could not client credentials grant: M2M token exchange failed: ";
  // The whole message is compared here, unlike in the discovery cases. A description from the
  // server is built from the fields present: code, then text, then the URI in brackets. A 200
  // needs a JSON content type, and a 201 is not accepted even with a valid token.
  struct Case {
    std::string fault;
    std::string description;
  } cases[] = {
      {R"({"status":400,"body":{"error":"invalid_scope","error_description":"no such scope","error_uri":"https://e/x"}})",
       "Server returned error response: invalid_scope: no such scope (see https://e/x)"},
      {R"({"status":401,"body":{"error":"custom_code"}})", "Server returned error response: custom_code"},
      {R"({"status":400,"body":""})", "Other error: server returned empty error response"},
      {R"({"status":500,"body":"<html>oops</html>","content_type":"text/html"})", "Failed to parse server response"},
      {R"({"status":200,"body":{"access_token":"x","token_type":"bearer"},"content_type":"text/plain"})",
       "Other error: unexpected response Content-Type: text/plain, should be `application/json`"},
      {R"({"status":200,"body":""})", "Other error: server returned empty response body"},
      {R"({"status":201,"body":{"access_token":"x","token_type":"bearer"}})", "Failed to parse server response"},
      {R"({"status":200,"body":{"token_type":"bearer"}})", "Failed to parse server response"},
      {R"({"pass":true,"set":{"access_token":""}})", "Failed to parse server response"},
  };
  // One provider serves all rows because none of them leaves a token in its store.
  auto p = provider("plain", "pw", {});
  for (const auto& c : cases) {
    // One fault covers one request. A retry would reach the working server and succeed, so the
    // failure below also shows that a grant is not sent again, even after a 500.
    svc_.faults("[" + c.fault + "]");
    auto h = header(*p);
    ASSERT_FALSE(h.has_value()) << c.fault;
    // The code is the same for refusals and for malformed replies; only the message tells them
    // apart.
    EXPECT_EQ(h.error().code, ErrorCode::Unauthenticated);
    EXPECT_EQ(h.error().message, prefix + c.description);
  }
  // Wrong secret: Authlib's own refusal.
  auto wrong = provider("plain", "nope", {});
  auto h = header(*wrong);
  EXPECT_TRUE(fails_starting(h, prefix + "Server returned error response: invalid_client"));
  // The error must not repeat the secret that was tried.
  EXPECT_EQ(h.error().message.find("nope"), std::string::npos);
  // A dead endpoint.
  auto dead = provider("plain", "pw", {}, "http://127.0.0.1:" + std::to_string(closed_port()) + "/token");
  // Nothing listens on the port, so the connection itself fails, and the text ends there without
  // naming the address.
  EXPECT_EQ(header(*dead).error().message, prefix + "Request failed");
}

TEST_F(M2MTest, DiscoveredEndpointsMustBeHttp) {
  svc_.config(R"({"discovery":{"token_endpoint":"file:///etc/passwd"}})");
  // Construction accepts the file URL. The scheme is checked when a header is asked for, before
  // any token request goes out, hence the count of 0.
  auto p = provider("plain", "pw", {});
  auto h = header(*p);
  EXPECT_TRUE(fails_starting(h, "Invalid token endpoint URL: ")) << h.error().message;
  EXPECT_EQ(svc_.count("token"), 0);
}

TEST_F(M2MTest, SixteenCallersOnAnExpiredTokenCauseOneTokenRequest) {
  svc_.config(R"({"token":{"expires_in":30}})");  // expired on arrival
  auto p = provider("plain", "pw", {});
  ASSERT_TRUE(header(*p).has_value());
  ASSERT_TRUE(p->token_store().current()->is_expired());
  svc_.config(R"({"token":{"expires_in":3600}})");
  // The delay keeps the second token request under way long enough for the other callers to queue
  // up behind it.
  svc_.faults(R"([{"pass":true,"delay_ms":1500}])");
  std::vector<std::future<Result<std::string>>> callers;
  for (int i = 0; i < 16; ++i) {
    callers.push_back(asio::co_spawn(rt_->executor(), p->get_auth_header(), asio::use_future));
  }
  // All but the one sending the request are parked behind it.
  EXPECT_TRUE(eventually([&] { return p->token_store().waiting() == 15; }));
  std::set<std::string> headers;
  for (auto& f : callers) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    headers.insert(*r);
  }
  // One request for the short-lived token and one shared by all sixteen callers.
  EXPECT_EQ(svc_.count("token"), 2);
  EXPECT_EQ(headers.size(), 1u);  // all got the new token
}

TEST_F(M2MTest, SixteenCallersOnAnEmptyStoreAllSeeTheFailure) {
  auto p = provider("plain", "pw", {});
  svc_.faults(R"([{"status":503,"body":"","delay_ms":1500}])");
  std::vector<std::future<Result<std::string>>> callers;
  for (int i = 0; i < 16; ++i) {
    callers.push_back(asio::co_spawn(rt_->executor(), p->get_auth_header(), asio::use_future));
  }
  EXPECT_TRUE(eventually([&] { return p->token_store().waiting() == 15; }));
  for (auto& f : callers) {
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    // The caller that sent the request gets the grant error itself, while the fifteen waiters get
    // a wrapper with that error as its cause. Unwrapping lets all sixteen be compared with the
    // same text.
    const Error& e = r.error().cause ? *r.error().cause : r.error();
    EXPECT_EQ(e.message,
              "could not client credentials grant: M2M token exchange failed: Other error: server "
              "returned empty error response");
  }
  // The waiters take over the failure instead of each trying in turn, and the 503 is not retried,
  // unlike during discovery.
  EXPECT_EQ(svc_.count("token"), 1);
}

TEST_F(M2MTest, APrintNeverShowsTheSecretOrTokens) {
  auto p = provider("plain", "pw-very-secret", {});
  // Registering the client after the provider was built is enough, because the secret is first
  // used by the token request below.
  svc_.clients(R"([{"client_id":"plain","client_secret":"pw-very-secret","auth":"basic"}])");
  ASSERT_TRUE(header(*p).has_value());
  const std::string printed = p->debug_string();
  EXPECT_EQ(printed.find("pw-very-secret"), std::string::npos) << printed;
  // Issued tokens start with "at-", as the Bearer check in the grant test shows, so the prefix
  // alone reveals a printed one.
  EXPECT_EQ(printed.find("at-"), std::string::npos) << printed;
}

TEST_F(M2MTest, AProviderOutlivingItsClientFailsCleanly) {
  auto p = provider("plain", "pw", {});
  // The provider does not keep the HTTP client alive. Once the owner lets go, a request must end
  // in an error rather than touch a destroyed client.
  client_.reset();
  auto h = header(*p);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message, "HTTP client is no longer available");
}

}  // namespace
}  // namespace quillmarsh::auth::oauth
