// The authentication-provider factory: checks before any file or network
// access, defaults, which requests each method sends while it is built, and
// that providers never keep the session's HTTP client alive.
#include "session/auth_factory/auth_factory.h"

#include <gtest/gtest.h>

#include "auth/oauth/azure.h"
#include "auth/oauth/federation.h"
#include "auth/oauth/jwt_m2m.h"
#include "auth/oauth/m2m.h"
#include "auth/oauth/expect_error.h"
#include "support/oauth_peers.h"
#include "auth/oauth/u2m.h"
#include "auth/pat.h"
#include "support/log_capture.h"

namespace quillmarsh::session::auth_factory {
namespace {

namespace ac = config::auth_config;
using namespace quillmarsh::testing;
using namespace std::chrono_literals;

// Member order matters here. XDG_CONFIG_HOME points into the temporary directory before the
// runtime, the service and the client are built, and since destruction runs in reverse, the client
// goes first and the directory last.
class FactoryTest : public ::testing::Test {
 protected:
  // Registers the credentials that the M2M tests trade for a token. The other tests use ids the
  // service was not given here, which works because they only build providers and ask for no
  // token.
  FactoryTest() { svc_.clients(R"([{"client_id":"m2m","client_secret":"pw","auth":"basic"}])"); }

  // An empty host stands for the local service. The build has finished when this returns, so a
  // request sent while building is already in the service's log and the counts can be checked
  // straight away.
  Result<std::shared_ptr<auth::AuthProvider>> build(config::AuthConfig auth, std::string host = "") {
    if (host.empty()) host = svc_.host();
    return run(*rt_, build_base_auth_provider(std::move(host), std::move(auth), client_));
  }

  // Counts every logged request whatever its kind, so zero rules out discovery, probe and token
  // requests at once, where count(kind) would show only one of them.
  int64_t requests() const {
    const auto all = svc_.log();
    return static_cast<int64_t>(all.at("requests").as_array().size());
  }

  TempDir config_home_;
  ScopedEnv env_ = no_proxy_env();
  ScopedEnv xdg_{{{"XDG_CONFIG_HOME", config_home_.path().string()}}};
  std::shared_ptr<util::runtime::Runtime> rt_ = test_runtime();
  OAuthService svc_;
  std::shared_ptr<client::http::QuillmarshHttpClient> client_ = make_client();
};

TEST_F(FactoryTest, ChecksComeBeforeAnyRequest) {
  // Nothing listens on this port, so a check placed after the first connection would surface as a
  // connection error instead of the InvalidArgument and exact text expected below.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    config::AuthConfig auth;
    std::string message;
  } cases[] = {
      {ac::Pat{"", std::nullopt}, "AuthConfig::Pat token must not be empty"},
      {ac::OAuthM2M{"id", "", {}, {}, {}}, "AuthConfig::OAuthM2M requires non-empty client_id and client_secret"},
      {ac::AzureServicePrincipal{"", "s", {}, {}, {}},
       "AuthConfig::AzureServicePrincipal requires non-empty azure_client_id and azure_client_secret"},
      {ac::OAuthM2MPrivateKey{"id", "/k.pem", "", {}, {}, {}, {}},
       "AuthConfig::OAuthM2MPrivateKey requires non-empty client_id, jwt_key_file, and jwt_kid"},
      {ac::OAuthFederation{}, "AuthConfig::OAuthFederation is reserved for v0.1; not yet wired"},
      {ac::External{}, "AuthConfig::External is reserved; v0 wires PAT + OAuthM2M + OAuthU2M only"},
  };
  // The loop variable is a non-const reference because each config is moved into the build; the
  // message stays in the case for the comparison.
  for (auto& c : cases) {
    auto p = build(std::move(c.auth), dead);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(p.error().message, c.message);
  }
  // A missing key file fails before discovery is attempted.
  auto jwt = build(ac::OAuthM2MPrivateKey{"id", "/no/such/key.pem", "kid", {}, {}, {}, {}});
  EXPECT_TRUE(fails_starting(jwt, "Failed to parse private key: "));
  // The key-file build went to the live service, not the dead port, so an early discovery request
  // would have been logged and made this count non-zero.
  EXPECT_EQ(requests(), 0);
  // One blank is a token: only length 0 is refused.
  auto pat = build(ac::Pat{" ", std::nullopt});
  ASSERT_TRUE(pat.has_value());
  // A pointer dynamic_cast gives null for another provider type, so this checks which class was
  // built and not merely that something was.
  EXPECT_NE(dynamic_cast<auth::pat::PersonalAccessToken*>(pat->get()), nullptr);
}

TEST_F(FactoryTest, U2MDefaults) {
  const U2MBundle d = resolve_u2m_bundle(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(d.client_id, "quillmarsh-sql-connector");
  EXPECT_EQ(d.callback_ports, (std::vector<uint16_t>{8030, 8031, 8032, 8033, 8034}));
  EXPECT_EQ(d.scopes, (std::vector<std::string>{"sql", "offline_access"}));
  // Present but empty is not treated alike for the three values: the client id stays empty and the
  // scopes stay an empty list, while an empty port list falls back to the same five defaults, 8030
  // to 8034.
  const U2MBundle e = resolve_u2m_bundle(std::string(), std::vector<uint16_t>{}, std::vector<std::string>{});
  EXPECT_EQ(e.client_id, "");
  EXPECT_EQ(e.callback_ports.size(), 5u);
  EXPECT_TRUE(e.scopes.empty());

  // The capture has to exist before the build, because the message checked below is logged while
  // the provider is being built.
  LogCapture log;
  auto p = build(ac::OAuthU2M{});
  ASSERT_TRUE(p.has_value()) << p.error().message;
  // The reference form of dynamic_cast throws std::bad_cast on a different provider type, which
  // fails the test without a separate check.
  const auto& s = dynamic_cast<auth::oauth::AuthorizationCodeProvider&>(**p).settings();
  EXPECT_EQ(s.callback_timeout, 120s);
  EXPECT_TRUE(s.open_browser);
  ASSERT_TRUE(s.cache_passphrase);  // cache on, derived passphrase
  // Searching backwards from position 0 can match only at index 0, so this is a prefix test. What
  // follows the \x1f byte is left unchecked.
  EXPECT_EQ(s.cache_passphrase->rfind("quillmarsh-sql-kernel/token-cache/v1\x1f", 0), 0u);
  EXPECT_EQ(log.matching("No cached token found for U2M flow, will trigger browser flow on first auth").size(), 1u);
  // Building costs one discovery request and no token request; with nothing cached, the token
  // waits for the first authentication.
  EXPECT_EQ(svc_.count("discovery"), 1);
  EXPECT_EQ(svc_.count("token"), 0);

  // With a token URL discovery still runs; the URL overrides the token endpoint.
  ac::OAuthU2M custom;
  custom.token_url = svc_.url("/custom/token");
  // The false turns the cache off, which shows up below as settings without a passphrase.
  custom.token_cache = config::TokenCacheConfig{std::nullopt, false};
  auto q = build(custom);
  const auto& t = dynamic_cast<auth::oauth::AuthorizationCodeProvider&>(**q).settings();
  EXPECT_EQ(t.token_endpoint, svc_.url("/custom/token"));
  EXPECT_EQ(t.auth_endpoint, svc_.url("/oidc/v1/authorize"));
  EXPECT_FALSE(t.cache_passphrase);
  // The counter runs on through the whole test: one discovery for the default provider above and
  // one for this provider.
  EXPECT_EQ(svc_.count("discovery"), 2);
}

TEST_F(FactoryTest, M2MScopesAndDiscovery) {
  // With the token URL given there is nothing left to discover, so the build sends no request at
  // all. The first request comes from get_auth_header().
  auto with_url = build(ac::OAuthM2M{"m2m", "pw", std::nullopt, svc_.url("/oidc/v1/token"), std::nullopt});
  ASSERT_TRUE(with_url.has_value());
  EXPECT_EQ(requests(), 0);
  ASSERT_TRUE(run(*rt_, (*with_url)->get_auth_header()).has_value());
  // Absent scopes become "all-apis" in the token form, unlike the empty list further down.
  EXPECT_EQ(svc_.requests("/oidc/v1/token")[0].as_object().at("form").as_object().at("scope"), "all-apis");

  auto empty = build(ac::OAuthM2M{"m2m", "pw", std::vector<std::string>{}, std::nullopt, std::nullopt});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(svc_.count("discovery"), 1);
  ASSERT_TRUE(run(*rt_, (*empty)->get_auth_header()).has_value());
  // Index 1 is this provider's request, as the first provider's token request is entry 0. An
  // explicitly empty scope list drops the form field altogether instead of sending the default or
  // an empty value.
  EXPECT_FALSE(svc_.requests("/oidc/v1/token")[1].as_object().at("form").as_object().contains("scope"));
}

TEST_F(FactoryTest, PrivateKeyAndAzure) {
  auto jwt = build(ac::OAuthM2MPrivateKey{"id", keys().rsa.string(), "kid", {}, {}, {}, {}});
  ASSERT_TRUE(jwt.has_value()) << jwt.error().message;
  const auto& s = dynamic_cast<auth::oauth::JwtClientCredentialsProvider&>(**jwt).settings();
  // No token URL was configured, so this endpoint came from the discovery request made during the
  // build.
  EXPECT_EQ(s.token_endpoint, svc_.url("/oidc/v1/token"));
  EXPECT_EQ(s.scopes, std::vector<std::string>{"all-apis"});

  // An empty tenant probes the workspace, exactly like an absent one.
  svc_.config(R"({"azure_probe":{"status":302,"location":"https://login.microsoftonline.com/t-9/x"}})");
  auto azure = build(ac::AzureServicePrincipal{"sp", "secret", std::string(), std::nullopt, std::nullopt});
  ASSERT_TRUE(azure.has_value()) << azure.error().message;
  // The tenant is taken from the redirect's path: /t-9/x gives t-9, which then forms the token
  // endpoint. The rest of the redirect path is dropped.
  EXPECT_EQ(dynamic_cast<auth::oauth::AzureServicePrincipalProvider&>(**azure).data().token_endpoint(),
            "https://login.microsoftonline.com/t-9/oauth2/v2.0/token");
  EXPECT_EQ(svc_.count("azure_probe"), 1);
  EXPECT_EQ(svc_.count("discovery"), 1);  // only the key provider's
}

TEST_F(FactoryTest, FederationWrapperAndLifetimes) {
  config::AuthConfig auth = ac::OAuthM2M{"m2m", "pw", std::nullopt, svc_.url("/oidc/v1/token"), "fed-id"};
  EXPECT_EQ(identity_federation_client_id(auth), "fed-id");
  EXPECT_EQ(identity_federation_client_id(ac::OAuthM2MPrivateKey{}), std::nullopt);
  auto base = build(auth);
  ASSERT_TRUE(base.has_value());
  // Weak pointers observe the providers without adding an owner, so they can show when the last
  // strong reference goes.
  std::weak_ptr<auth::AuthProvider> watch_base = *base;
  auto session_provider = wrap_with_federation(*base, svc_.host(), auth, client_);
  std::weak_ptr<auth::AuthProvider> watch = session_provider;
  ASSERT_TRUE(client_->set_auth_provider(session_provider).has_value());
  // This empties the shared_ptr held inside the Result, not the Result itself. After the next line
  // the test owns neither provider, so the header request below works only if the client keeps
  // them alive.
  base->reset();
  session_provider.reset();
  ASSERT_TRUE(run(*rt_, client_->auth_header()).has_value());
  EXPECT_FALSE(watch.expired());
  // Closing the session frees the client, which frees the providers: no
  // provider keeps the client alive.
  std::weak_ptr<client::http::QuillmarshHttpClient> watch_client = client_;
  // This drops the fixture's reference, which must be the last strong one. Were a provider to hold
  // the client strongly, the two would form a cycle and the three checks below would find them
  // still alive.
  client_.reset();
  EXPECT_TRUE(watch_client.expired());
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(watch_base.expired());
}

}  // namespace
}  // namespace quillmarsh::session::auth_factory
