// The Azure service principal: scope and URL rules, the tenant probe against
// the service's /aad/auth, and both token endpoints.
#include "auth/oauth/azure.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "auth/oauth/expect_error.h"
#include "support/oauth_peers.h"
#include "util/base64.h"

namespace quillmarsh::auth::oauth {
namespace {

using namespace testing;

// The host is reduced before its suffix is compared: the second row loses its scheme, path, query
// and fragment and matches in any letter case, the third loses its trailing dots. With ":443" left
// on, the name no longer ends in the dev suffix, so it gets the production scope, which is also
// the fallback for a host that is not Azure's, such as example.com.
TEST(AzureRules, ScopeFollowsTheHost) {
  const std::string prod = std::string(kAzureAppIdProduction) + "/.default";
  const std::string dev = std::string(kAzureAppIdDevelopment) + "/.default";
  const std::string staging = std::string(kAzureAppIdStaging) + "/.default";
  struct Case {
    std::string host, scope;
  } cases[] = {
      {"adb-1.dev.azure-quillmarsh.invalid", dev},
      {"HTTPS://ADB-1.DEV.AZURE-QUILLMARSH.INVALID/path?q#f", dev},
      {"https://adb-1.dev.azure-quillmarsh.invalid..", dev},
      {"adb-1.staging.azure-quillmarsh.invalid", staging},
      {"adb-1.dev.azure-quillmarsh.invalid:443", prod},  // a port stays
      {"adb-1.azure-quillmarsh.invalid", prod},
      {"example.com", prod},
  };
  for (const auto& c : cases) EXPECT_EQ(sp_m2m_scope(c.host), c.scope) << c.host;
}

// The tenant goes in as one percent-encoded path segment: "/" becomes %2F, "?" %3F and "#" %23,
// while dots and hyphens stay as they are.
TEST(AzureRules, TokenUrls) {
  EXPECT_EQ(sp_m2m_token_url("72f988bf-86f1-41af-91ab-2d7cd011db47"),
            "https://login.microsoftonline.com/72f988bf-86f1-41af-91ab-2d7cd011db47/oauth2/v2.0/token");
  EXPECT_EQ(sp_m2m_token_url("contoso.onmicrosoft.com"),
            "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token");
  // A configured tenant cannot change the path or add a query.
  EXPECT_EQ(sp_m2m_token_url("evil/../x?y#z"),
            "https://login.microsoftonline.com/evil%2F..%2Fx%3Fy%23z/oauth2/v2.0/token");
  // The management endpoint is the workspace one without its "v2.0" segment, on the same host and
  // for the same tenant.
  EXPECT_EQ(management_token_url_from("https://login.microsoftonline.com/t/oauth2/v2.0/token"),
            "https://login.microsoftonline.com/t/oauth2/token");
  EXPECT_EQ(kAzureManagementResource.size(), 36u);
}

// The tenant is the first path segment, kept in its encoded form ("t%20x", not "t x"); what
// follows it is dropped. Hosts match in any letter case, but the bare "microsoftonline.com" is
// refused. A URL with no path fails with the same text as one whose path is "/".
TEST(AzureRules, TenantFromLoginUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> tenant;
    std::string error_prefix;
  } cases[] = {
      {"https://login.microsoftonline.com/tenant-1/oauth2/authorize?x=1", "tenant-1", ""},
      {"https://LOGIN.MicrosoftOnline.us/t%20x/", "t%20x", ""},
      {"https://login.chinacloudapi.cn/cn-tenant", "cn-tenant", ""},
      {"https://microsoftonline.com/t", std::nullopt,
       R"(Azure tenant discovery: /aad/auth did not redirect to a Microsoft login host (got "microsoftonline.com"))"},
      {"https://login.evil.example/t", std::nullopt, "Azure tenant discovery: /aad/auth did not redirect"},
      {"https://login.microsoftonline.com/", std::nullopt,
       "Azure tenant discovery: could not parse a tenant id from https://login.microsoftonline.com/;"},
      {"https://login.microsoftonline.com", std::nullopt,
       "Azure tenant discovery: could not parse a tenant id from https://login.microsoftonline.com/;"},
  };
  for (const auto& c : cases) {
    // The parsed URL is a view into c.url, so that string must outlive it.
    auto u = boost::urls::parse_absolute_uri(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    auto t = tenant_from_login_url(*u);
    if (c.tenant) {
      EXPECT_EQ(t.value(), *c.tenant);
    } else {
      EXPECT_TRUE(fails_starting(t, c.error_prefix)) << c.url;
      EXPECT_EQ(t.error().code, ErrorCode::Unauthenticated);
    }
  }
}

class AzureTest : public ::testing::Test {
 protected:
  // The one client the service knows has the id and secret that provider() uses by default.
  AzureTest() { svc_.clients(R"([{"client_id":"sp-id","client_secret":"sp secret","auth":"basic"}])"); }

  // The host is passed with a trailing slash, yet TenantProbe expects error texts naming the URL
  // with a single one before "aad".
  Result<std::string> probe() { return run(*rt_, discover_tenant(svc_.host() + "/", client_)); }

  // A provider whose workspace token URL is given outright, so no test that uses it depends on the
  // tenant probe. The management URL follows from it: /tenant-1/oauth2/token on the same service.
  // Without a resource id no management token is requested.
  std::shared_ptr<AzureServicePrincipalProvider> provider(std::optional<std::string> resource_id,
                                                          std::string secret = "sp secret") {
    auto p = run(*rt_, AzureServicePrincipalProvider::new_with_token_url(svc_.host(), "sp-id", secret,
                                                                         svc_.url("/tenant-1/oauth2/v2.0/token"),
                                                                         std::move(resource_id), client_));
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  // Members are built in this order and destroyed in reverse, so the environment is set before the
  // runtime, service and client exist and outlasts them.
  ScopedEnv env_ = no_proxy_env();
  std::shared_ptr<util::runtime::Runtime> rt_ = test_runtime();
  OAuthService svc_;
  std::shared_ptr<client::http::QuillmarshHttpClient> client_ = make_client();
};

TEST_F(AzureTest, TenantProbe) {
  const std::string probe_url = svc_.url("/aad/auth");
  // The Location decides, not the status: a 200 that carries one still yields its tenant. The
  // relative path's expected text stops at an opening parenthesis, since the reason it did not
  // parse follows. A Location with a control byte, sent as base64 to get through the JSON, is
  // reported as if there were none.
  struct Case {
    std::string config;
    std::optional<std::string> tenant;
    std::string error_prefix;
  } cases[] = {
      {R"({"status":302,"location":"https://login.microsoftonline.com/abc-tenant/oauth2/authorize"})", "abc-tenant",
       ""},
      {R"({"status":200,"location":"https://login.microsoftonline.us/gov-tenant"})", "gov-tenant", ""},
      {R"({"status":302,"location":null})", std::nullopt,
       "Azure tenant discovery: " + probe_url + " did not return a redirect Location; pass azure_tenant_id explicitly"},
      {R"({"status":302,"location":"/relative/path"})", std::nullopt,
       "Azure tenant discovery: " + probe_url + R"( redirect Location "/relative/path" is not a valid URL ()"},
      {R"({"status":302,"location_b64":")" + util::encode_base64("https://login.microsoftonline.com/t\x01x") + R"("})",
       std::nullopt, "Azure tenant discovery: " + probe_url + " did not return a redirect Location"},
      {R"({"status":302,"location":"https://evil.example/t"})", std::nullopt,
       "Azure tenant discovery: /aad/auth did not redirect to a Microsoft login host"},
  };
  for (const auto& c : cases) {
    svc_.config(R"({"azure_probe":)" + c.config + "}");
    auto t = probe();
    if (c.tenant) {
      ASSERT_TRUE(t.has_value()) << c.config << ": " << t.error().message;
      EXPECT_EQ(*t, *c.tenant);
    } else {
      EXPECT_TRUE(fails_starting(t, c.error_prefix)) << c.config;
    }
  }
  // Nothing of the request loop: no retries, one request per probe.
  EXPECT_EQ(svc_.count("azure_probe"), 6);
  // A dead host: NetworkError, retryable.
  auto dead = run(*rt_, discover_tenant("http://127.0.0.1:" + std::to_string(closed_port()), client_));
  ASSERT_FALSE(dead.has_value());
  EXPECT_EQ(dead.error().code, ErrorCode::NetworkError);
  EXPECT_TRUE(dead.error().retryable);
  // The prefix stops before the port, which is only known at run time.
  EXPECT_TRUE(fails_starting(dead, "Redirect-probe request to http://127.0.0.1:"));
}

TEST_F(AzureTest, WorkspaceTokenWithoutResourceIdSendsNoExtraHeaders) {
  auto p = provider(std::nullopt);
  auto h = run(*rt_, p->get_auth_header());
  ASSERT_TRUE(h.has_value()) << h.error().message;
  // rfind with position 0 can match only at the start, so this asks whether the header begins with
  // the prefix.
  EXPECT_EQ(h->rfind("Bearer az-", 0), 0u);
  auto extra = run(*rt_, p->extra_headers());
  EXPECT_TRUE(extra->empty());
  EXPECT_EQ(svc_.count("azure_v1"), 0);
  const auto sent = svc_.requests("/tenant-1/oauth2/v2.0/token");
  ASSERT_EQ(sent.size(), 1u);
  // The test service's host has neither the dev nor the staging suffix, so the scope is the
  // production one.
  EXPECT_EQ(sent[0].as_object().at("form").as_object().at("scope").as_string(),
            std::string(kAzureAppIdProduction) + "/.default");
}

TEST_F(AzureTest, ManagementTokenAndResourceIdGoAsExtraHeaders) {
  auto p = provider("/subscriptions/s/resourceGroups/g/providers/W/workspaces/w");
  // The management token is fetched by this call itself; get_auth_header() need not come first.
  auto extra = run(*rt_, p->extra_headers());
  ASSERT_TRUE(extra.has_value()) << extra.error().message;
  ASSERT_EQ(extra->size(), 2u);
  // The headers are checked by position: the token first, then the resource id.
  EXPECT_EQ((*extra)[0].first, kAzureManagementTokenHeader);
  EXPECT_EQ((*extra)[0].second.rfind("mgmt-", 0), 0u);  // no "Bearer "
  EXPECT_EQ((*extra)[1].first, kAzureWorkspaceResourceHeader);
  EXPECT_EQ((*extra)[1].second, "/subscriptions/s/resourceGroups/g/providers/W/workspaces/w");
  const auto sent = svc_.requests("/tenant-1/oauth2/token");
  ASSERT_EQ(sent.size(), 1u);
  const auto& form = sent[0].as_object().at("form").as_object();
  EXPECT_EQ(form.at("resource").as_string(), kAzureManagementResource);
  EXPECT_EQ(form.at("client_id"), "sp-id");
  // Read after extra_headers(), whose exchange put the token in the store.
  const auto t = *p->management()->token_store().current();
  // The resource asked for is recorded as the token's only scope.
  EXPECT_EQ(t.scopes, std::vector<std::string>{std::string(kAzureManagementResource)});
  // The five seconds allow for the time between the exchange and this check.
  EXPECT_NEAR(static_cast<double>(t.remaining_seconds()), 3599.0, 5.0);  // from the string "3599"
}

// A whole number counts whether sent as a number or a string, and a negative one is not replaced
// by the default: the headers are still returned for "-5". Text that is no number, an empty
// string, a value too large for 64 bits and an absent field all give 3600 seconds. An absent token
// type gives "Bearer".
TEST_F(AzureTest, ResourceFormReplies) {
  struct Case {
    std::string config;
    int64_t lifetime;
    std::string type;
  } cases[] = {
      {R"({"expires_in":3599})", 3599, "Bearer"},
      {R"({"expires_in":"-5"})", -5, "Bearer"},
      {R"({"expires_in":"abc"})", 3600, "Bearer"},
      {R"({"expires_in":3599.5})", 3600, "Bearer"},
      {R"({"expires_in":""})", 3600, "Bearer"},
      {R"({"expires_in":"99999999999999999999"})", 3600, "Bearer"},
      {R"({"omit_token_type":true,"omit_expires_in":true})", 3600, "Bearer"},
  };
  for (const auto& c : cases) {
    svc_.config(R"({"azure_v1":)" + c.config + "}");
    // A new provider for each row, so that its token store starts without the token of the row
    // before.
    auto p = provider("res");
    ASSERT_TRUE(run(*rt_, p->extra_headers()).has_value()) << c.config;
    const auto t = *p->management()->token_store().current();
    EXPECT_NEAR(static_cast<double>(t.remaining_seconds()), static_cast<double>(c.lifetime), 5.0) << c.config;
    EXPECT_EQ(t.token_type, c.type);
  }
}

TEST_F(AzureTest, ResourceFormFailures) {
  const std::string ctx = "could not client credentials grant: ";
  // A 200 is no success by itself: an access_token that is a number or empty, or a body that is an
  // array, is reported as a missing token. For a body cut short the read error is reported, not
  // the 401 it came with.
  struct Case {
    std::string fault;
    std::string message_prefix;
  } cases[] = {
      {R"({"status":400,"body":"bad request text","content_type":"text/plain"})",
       ctx + "Azure v1.0 resource token exchange failed: HTTP 400: bad request text"},
      {R"({"status":401,"body":"cut","short_body":true})", ctx + "Azure v1.0 resource token: reading response body: "},
      {R"({"status":200,"body":"{not json"})", ctx + "Azure v1.0 resource token: invalid JSON: "},
      {R"({"status":200,"body":{"access_token":5}})", ctx + "Azure v1.0 resource token: response missing access_token"},
      {R"({"status":200,"body":[1]})", ctx + "Azure v1.0 resource token: response missing access_token"},
      {R"({"status":200,"body":{"access_token":""}})",
       ctx + "Azure v1.0 resource token: response missing access_token"},
  };
  for (const auto& c : cases) {
    auto p = provider("res");
    ASSERT_TRUE(run(*rt_, p->get_auth_header()).has_value());  // the workspace token is fine
    // Set only once the workspace token has been fetched, so that the fault meets the management
    // exchange. Set earlier, it could fail the workspace request instead.
    svc_.faults("[" + c.fault + "]");
    auto extra = run(*rt_, p->extra_headers());
    ASSERT_FALSE(extra.has_value()) << c.fault;
    // The code is the same for every row, whether the exchange was refused or its answer could not
    // be used.
    EXPECT_EQ(extra.error().code, ErrorCode::Unauthenticated);
    EXPECT_TRUE(fails_starting(extra, c.message_prefix)) << c.fault;
  }
}

}  // namespace
}  // namespace quillmarsh::auth::oauth
