#include "config/auth_config.h"

#include <gtest/gtest.h>

namespace quillmarsh::config {
namespace {

using Opt = std::optional<std::string>;

void expect_invalid(const Result<AuthConfig>& r, std::string_view message) {
  ASSERT_FALSE(r.has_value()) << message;
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
  EXPECT_FALSE(r.error().retryable);
  EXPECT_EQ(r.error().message, message);
}

TEST(AuthConfigTest, RequiredArgumentsInOrder) {
  struct Case {
    const char* what;
    Result<AuthConfig> result;
    const char* message;
  };
  const Case cases[] = {
      {"pat absent", auth_config::pat(std::nullopt, std::nullopt), "PAT auth requires a non-empty access token"},
      {"pat empty", auth_config::pat("", "fed"), "PAT auth requires a non-empty access token"},
      {"m2m both empty", auth_config::oauth_m2m("", "", std::nullopt, std::nullopt, std::nullopt),
       "OAuth M2M auth requires a non-empty client_id"},
      {"m2m no secret", auth_config::oauth_m2m("id", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       "OAuth M2M auth requires a non-empty client_secret"},
      {"azure no id", auth_config::azure_service_principal(std::nullopt, "s", "t", "w", std::nullopt),
       "Azure SP auth requires a non-empty azure_client_id"},
      {"azure no secret", auth_config::azure_service_principal("id", "", "t", "w", std::nullopt),
       "Azure SP auth requires a non-empty azure_client_secret"},
      {"pk nothing",
       auth_config::oauth_m2m_private_key(std::nullopt, std::nullopt, std::nullopt, "p", "RS256", std::nullopt,
                                          std::nullopt),
       "OAuth M2M private-key auth requires a non-empty client_id"},
      {"pk no file",
       auth_config::oauth_m2m_private_key("id", "", "kid", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       "OAuth M2M private-key auth requires a non-empty jwt_key_file"},
      {"pk no kid",
       auth_config::oauth_m2m_private_key("id", "/k.pem", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt),
       "OAuth M2M private-key auth requires a non-empty jwt_kid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_invalid(c.result, c.message);
  }
}

TEST(AuthConfigTest, ValuesMovedInUnchanged) {
  // Blanks are not trimmed: a token of one blank is a token.
  auto pat = auth_config::pat(" ", "");
  ASSERT_TRUE(pat.has_value());
  ASSERT_EQ(pat->index(), 0u);
  EXPECT_EQ(std::get<auth_config::Pat>(*pat).token, " ");
  EXPECT_EQ(std::get<auth_config::Pat>(*pat).identity_federation_client_id, Opt(""));

  auto m2m = auth_config::oauth_m2m("id", "secret", std::vector<std::string>{"sql", ""}, "", std::nullopt);
  ASSERT_TRUE(m2m.has_value());
  ASSERT_EQ(m2m->index(), 1u);
  const auto& m = std::get<auth_config::OAuthM2M>(*m2m);
  EXPECT_EQ(m.client_id, "id");
  EXPECT_EQ(m.client_secret, "secret");
  EXPECT_EQ(m.scopes, (std::vector<std::string>{"sql", ""}));
  EXPECT_EQ(m.token_url, Opt(""));
  EXPECT_EQ(m.identity_federation_client_id, std::nullopt);

  auto pk = auth_config::oauth_m2m_private_key("id", "/k.pem", "kid", "", "ES256", std::nullopt, "u");
  ASSERT_TRUE(pk.has_value());
  ASSERT_EQ(pk->index(), 4u);
  const auto& k = std::get<auth_config::OAuthM2MPrivateKey>(*pk);
  EXPECT_EQ(k.jwt_key_file, "/k.pem");
  EXPECT_EQ(k.jwt_passphrase, Opt(""));
  EXPECT_EQ(k.jwt_algorithm, Opt("ES256"));
  EXPECT_EQ(k.token_url, Opt("u"));
}

TEST(AuthConfigTest, AzureEmptyOptionalIdsBecomeAbsent) {
  auto r = auth_config::azure_service_principal("id", "secret", "", "", "");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->index(), 3u);
  const auto& a = std::get<auth_config::AzureServicePrincipal>(*r);
  EXPECT_EQ(a.azure_tenant_id, std::nullopt);
  EXPECT_EQ(a.azure_workspace_resource_id, std::nullopt);
  // Only those two: the federation client id is stored as given.
  EXPECT_EQ(a.identity_federation_client_id, Opt(""));

  r = auth_config::azure_service_principal("id", "secret", "tenant", "/ws", std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<auth_config::AzureServicePrincipal>(*r).azure_tenant_id, Opt("tenant"));
  EXPECT_EQ(std::get<auth_config::AzureServicePrincipal>(*r).azure_workspace_resource_id, Opt("/ws"));
}

TEST(AuthConfigTest, DiagnosticFormsMaskSecrets) {
  const std::string secret = "s3cr3t-value";
  auth_config::OAuthU2M u2m;
  u2m.client_id = "cli";
  u2m.redirect_ports = std::vector<uint16_t>{8030, 8031};
  u2m.callback_timeout = std::chrono::seconds(120);
  u2m.token_cache = TokenCacheConfig{secret, true};
  const AuthConfig configs[] = {
      auth_config::Pat{secret, std::nullopt},
      auth_config::OAuthM2M{"cli", secret, std::nullopt, std::nullopt, std::nullopt},
      u2m,
      auth_config::AzureServicePrincipal{"cli", secret, std::nullopt, std::nullopt, std::nullopt},
      auth_config::OAuthM2MPrivateKey{"cli", "/k.pem", "kid", secret, std::nullopt, std::nullopt, std::nullopt},
      auth_config::OAuthFederation{"cli", secret, "urn:type"},
      auth_config::External{std::make_shared<int>(1)},
  };
  for (const auto& c : configs) {
    const std::string text = auth_config::debug_string(c);
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("AuthConfig::")) << text;
    if (c.index() < 6) {
      EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(auth_config::debug_string(configs[0]),
            R"(AuthConfig::Pat { token: "[REDACTED]", identity_federation_client_id: None })");
  EXPECT_NE(auth_config::debug_string(configs[2])
                .find("redirect_ports: Some([8030, 8031]), scopes: None, "
                      "callback_timeout: Some(120s)"),
            std::string::npos);
  EXPECT_EQ(TokenCacheConfig{}.debug_string(), "TokenCacheConfig { passphrase: None, enabled: false }");
}

}  // namespace
}  // namespace quillmarsh::config
