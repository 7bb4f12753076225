// The federation provider against the service's JWT bearer grant (Authlib):
// foreign-issuer JWTs are exchanged once and cached, everything else passes
// through, failures fall back to the original token.
#include "auth/oauth/federation.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auth/oauth/jwt_key.h"
#include "support/oauth_peers.h"
#include "util/base64.h"
#include "support/log_capture.h"

namespace quillmarsh::auth::oauth {
namespace {

namespace asio = boost::asio;
using namespace testing;

// The host in this URL differs from the service's own, which is what makes a token foreign.
constexpr std::string_view kForeignIssuer = "https://idp.foreign.example/tenant";

// A base provider with a fixed Authorization value.
class FixedProvider final : public AuthProvider {
 public:
  explicit FixedProvider(std::string value) : value_(std::move(value)) {}
  // The marker text lets a test check that the federation provider's debug output does not include
  // its inner provider's.
  std::string debug_string() const override { return "FixedProvider { secret-inner }"; }
  asio::awaitable<Result<std::string>> get_auth_header() override { co_return value_; }
  asio::awaitable<Result<HeaderList>> extra_headers() override { co_return HeaderList{{"X-Extra", "1"}}; }

 private:
  std::string value_;
};

// Has the three dotted parts of a JWT, but the last is no real signature. It serves the cases that
// must be settled from the issuer alone, before any exchange.
std::string unsigned_jwt(const std::string& payload) {
  return util::encode_base64url(R"({"alg":"none"})") + "." + util::encode_base64url(payload) + ".sig";
}

class FederationTest : public ::testing::Test {
 protected:
  // Registers the foreign issuer with the service. Key id and RSA key must match those used in
  // foreign_jwt(), or the service would refuse each exchange. The js() result is inserted without
  // quotes around it, so it has to bring its own.
  FederationTest() {
    const auto& k = keys();
    svc_.issuers(R"([{"issuer":")" + std::string(kForeignIssuer) + R"(","kid":"idp-1","pem":)" +
                 js(k.public_pem(k.rsa)) + "}]");
  }

  // The audience is the service's token endpoint and the lifetime is 600 seconds from now. Passing
  // another subject gives a different token, which keeps the scenarios within one test apart.
  std::string foreign_jwt(const std::string& subject = "user@foreign") {
    auto key = JwtSigningKey::load(keys().rsa.string(), std::nullopt, "RS256");
    AssertionClaims claims;
    claims.iss = std::string(kForeignIssuer);
    claims.sub = subject;
    claims.aud = svc_.url("/oidc/v1/token");
    claims.jti = "j";
    claims.iat = std::time(nullptr);
    claims.exp = claims.iat + 600;
    return (*key)->sign("idp-1", claims).value();
  }

  // The host is given a trailing slash on purpose: the endpoint checked later must come out
  // without a doubled one. The provider does not keep the client alive, so client_ has to stay set
  // for as long as exchanges are expected to work.
  std::shared_ptr<FederationProvider> federation(std::string inner_value,
                                                 std::optional<std::string> federation_client_id = std::nullopt) {
    return std::make_shared<FederationProvider>(std::make_shared<FixedProvider>(std::move(inner_value)),
                                                svc_.host() + "/", std::move(federation_client_id), client_);
  }

  Result<std::string> header(FederationProvider& p) { return run(*rt_, p.get_auth_header()); }

  // Declared first, so the environment is in place before the service and the HTTP client are
  // created.
  ScopedEnv env_ = no_proxy_env();
  std::shared_ptr<util::runtime::Runtime> rt_ = test_runtime();
  OAuthService svc_;
  std::shared_ptr<client::http::QuillmarshHttpClient> client_ = make_client();
};

TEST_F(FederationTest, ValuesThatAreNotForeignJwtsPassThrough) {
  const std::string port = std::to_string(svc_.service().http_port());
  // The second entry is a genuine foreign JWT that passes through only because its scheme is in
  // lower case. The issuers that follow name the service's own host, whatever the scheme's case,
  // the port or a missing scheme, or name no issuer at all.
  const std::string cases[] = {
      "Bearer dapi-plain-token",
      "bearer " + foreign_jwt(),
      "Basic abc",
      "Bearer " + unsigned_jwt(R"({"iss":"HTTP://127.0.0.1:9/x"})"),
      "Bearer " + unsigned_jwt(R"({"iss":"127.0.0.1"})"),
      "Bearer " + unsigned_jwt(R"({"iss":""})"),
      "Bearer " + unsigned_jwt(R"({"sub":"no issuer"})"),
  };
  for (const auto& value : cases) {
    auto p = federation(value);
    EXPECT_EQ(header(*p).value(), value);
  }
  // Equal values alone would not prove a pass-through, since a failed exchange also returns the
  // original; no token request may have been made.
  EXPECT_EQ(svc_.count("token"), 0);
  EXPECT_EQ(federation("x")->token_endpoint(), svc_.url("/oidc/v1/token"));
  EXPECT_EQ(federation("x")->workspace_host(), "127.0.0.1");
}

TEST_F(FederationTest, AForeignJwtIsExchangedOnceAndCached) {
  const std::string jwt = foreign_jwt();
  auto p = federation("Bearer " + jwt);
  auto first = header(*p);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("Bearer at-", 0), 0u) << *first;
  // The same value with the request count still at one shows that the second call was answered
  // from the cache.
  EXPECT_EQ(header(*p).value(), *first);
  EXPECT_EQ(svc_.count("token"), 1);
  const auto form = svc_.requests("/oidc/v1/token")[0].as_object().at("form").as_object();
  // The exact size rules out extra form fields beyond the four checked below.
  EXPECT_EQ(form.size(), 4u);
  EXPECT_EQ(form.at("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  EXPECT_EQ(form.at("assertion").as_string(), jwt);
  EXPECT_EQ(form.at("scope"), "sql");
  EXPECT_EQ(form.at("return_original_token_if_authenticated"), "true");
  // The exchanged token is accepted by the service.
  const auto accepted = svc_.log().at("issued").as_array();
  // Dropping 7 characters removes "Bearer " and leaves the bare token to look up among those the
  // service issued.
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), boost::json::value(first->substr(7))), accepted.end());

  // A new provider starts with an empty cache, so the same JWT is exchanged again. With a client
  // id configured, the form carries that id in place of the return_original_token flag.
  auto with_id = federation("Bearer " + jwt, "fed-client");
  ASSERT_TRUE(header(*with_id).has_value());
  const auto second = svc_.requests("/oidc/v1/token")[1].as_object().at("form").as_object();
  EXPECT_EQ(second.at("identity_federation_client_id"), "fed-client");
  EXPECT_FALSE(second.contains("return_original_token_if_authenticated"));
  // Extra headers are the base provider's.
  EXPECT_EQ(run(*rt_, p->extra_headers())->at(0).first, "X-Extra");
  EXPECT_EQ(p->debug_string().find("secret-inner"), std::string::npos);
}

TEST_F(FederationTest, ConcurrentCallersShareOneExchange) {
  auto p = federation("Bearer " + foreign_jwt());
  // The 300 ms delay keeps the first exchange open while the other callers arrive. The reply also
  // lacks its type and lifetime, and must be usable without them.
  svc_.faults(R"([{"pass":true,"delay_ms":300,"strip":["token_type","expires_in"]}])");
  std::vector<std::future<Result<std::string>>> callers;
  for (int i = 0; i < 16; ++i) {
    // All 16 calls are started before the first result is awaited; getting each one in turn here
    // would test only the cache.
    callers.push_back(asio::co_spawn(rt_->executor(), p->get_auth_header(), asio::use_future));
  }
  std::set<std::string> values;
  for (auto& f : callers) values.insert(f.get().value());
  // A set collapses equal strings, so one element means that the callers all received the same
  // token.
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(values.begin()->rfind("Bearer at-", 0), 0u);
  EXPECT_EQ(svc_.count("token"), 1);
}

TEST_F(FederationTest, FailuresFallBackToTheOriginalToken) {
  const std::string jwt = foreign_jwt();
  auto p = federation("Bearer " + jwt);
  svc_.faults(R"([{"status":401,"body":{"error":"invalid_grant"}}])");
  LogCapture log;
  // A refused exchange is not an error to the caller: the original header comes back and the
  // reason goes to the log.
  EXPECT_EQ(header(*p).value(), "Bearer " + jwt);
  EXPECT_EQ(log.matching("Token federation: exchange failed, falling back to original token: ").size(), 1u);
  // The fallback is cached: no new attempt within its window.
  EXPECT_EQ(header(*p).value(), "Bearer " + jwt);
  EXPECT_EQ(svc_.count("token"), 1);

  // An exchange answered with an empty token: the same fallback, never a
  // bare "Bearer ".
  const std::string other = foreign_jwt("empty-reply");
  // A different subject and a fresh provider, so the fallback cached above plays no part.
  auto empty = federation("Bearer " + other);
  svc_.faults(R"([{"pass":true,"set":{"access_token":""}}])");
  log.clear();
  EXPECT_EQ(header(*empty).value(), "Bearer " + other);
  EXPECT_EQ(log.matching("Failed to parse token-exchange response: invalid value: string \"\", expected a non-empty "
                         "`access_token`")
                .size(),
            1u);
  // One request from each of the two providers so far.
  EXPECT_EQ(svc_.count("token"), 2);

  // An unknown issuer key is refused by the server: same fallback.
  auto unknown = federation("Bearer " + foreign_jwt("someone-else"));
  // The service now holds a P-256 key under the same key id, so the RSA signature on the token
  // can't be verified.
  svc_.issuers(R"([{"issuer":")" + std::string(kForeignIssuer) + R"(","kid":"idp-1","pem":)" +
               js(keys().public_pem(keys().p256)) + "}]");
  // JWT headers begin with the JSON text {", which base64url encodes as "eyJ". The prefix
  // therefore identifies the original token, where an exchanged one would start with "at-".
  EXPECT_EQ(header(*unknown).value().rfind("Bearer eyJ", 0), 0u);

  // The session's client is gone.
  auto orphan = federation("Bearer " + foreign_jwt("third"));
  // Dropping the only strong reference the fixture holds leaves the provider with no client to
  // use; it must log that and fall back instead of failing.
  client_.reset();
  log.clear();
  EXPECT_EQ(header(*orphan).value().rfind("Bearer eyJ", 0), 0u);
  ASSERT_EQ(log.matching("Token federation HTTP client is no longer available").size(), 1u);
}

// An exchange the parent has under way at a fork ends only in the parent: a
// child that needs the token exchanges for itself at once instead of
// waiting, as a follower would, for an end that never comes there.
TEST_F(FederationTest, AForkedChildExchangesForItselfWhileItsParentsExchangeRuns) {
  QMK_SKIP_UNDER_TSAN();
  auto p = federation("Bearer " + foreign_jwt());
  svc_.faults(R"([{"pass":true,"delay_ms":3000}])");
  auto parent = asio::co_spawn(rt_->executor(), p->get_auth_header(), asio::use_future);
  // The fork may happen only once the service has received the request, so that the exchange is
  // certainly under way in the parent.
  ASSERT_TRUE(wait_until([&] { return svc_.count("token") == 1; }));

  // Well below the follower's wait.
  const int status = run_forked(
      [&] {
        // The child works on its own copy of the provider, in which the exchange is still marked
        // as running. Only an exchanged token counts as success; the fallback to the original
        // would begin with "eyJ" and fail the check.
        auto value = header(*p);
        return value.has_value() && value->rfind("Bearer at-", 0) == 0;
      },
      30);
  EXPECT_TRUE(exited_cleanly(status)) << "child wait status " << status;
  // One request from the parent and one from the child.
  EXPECT_EQ(svc_.count("token"), 2);

  auto mine = parent.get();
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->rfind("Bearer at-", 0), 0u) << *mine;
  // The child's result stayed in its own memory, so the parent's cache holds the token from the
  // parent's exchange and no third request is made.
  EXPECT_EQ(header(*p).value(), *mine);
  EXPECT_EQ(svc_.count("token"), 2);
}

}  // namespace
}  // namespace quillmarsh::auth::oauth
