#include "client/http/quillmarsh_http_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/peers.h"
#include "client/http/tls_material.h"
#include "config/tls_config.h"
#include "support/log_capture.h"
#include "util/logging/klog.h"

namespace quillmarsh::client::http {
namespace {

using namespace std::chrono_literals;
using retry::RetryCategory;

RetryConfigs four_configs() {
  RetryConfigs r;
  for (size_t i = 0; i < r.size(); ++i) {
    r[i].min_wait = std::chrono::milliseconds(100 * (i + 1));
    r[i].max_retries = static_cast<uint32_t>(i);
  }
  return r;
}

HttpClientConfig base() {
  HttpClientConfig c;
  c.user_agent = "QuillmarshJDBCDriverOSS/1.0.0";
  return c;
}

Result<std::shared_ptr<QuillmarshHttpClient>> build(HttpClientConfig c) {
  return QuillmarshHttpClient::create(std::move(c), four_configs());
}

std::string error_of(HttpClientConfig c) {
  auto r = build(std::move(c));
  if (r.has_value()) return "(built)";
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
  EXPECT_FALSE(r.error().retryable);
  return r.error().message;
}

TEST(HttpClientConstructionTest, CallerUserAgent) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected_agent;
  };
  const std::string long_agent(1100, 'a');
  // "é" (2 bytes) spanning bytes 1024-1025.
  const std::string spanning = std::string(1023, 'b') + "\xC3\xA9" + "tail";
  const Case cases[] = {
      {{{"User-Agent", "a"}, {"X-Keep", "1"}, {"user-agent", "b"}}, "b"},
      {{{"USER-AGENT", "   "}, {"X-Keep", "1"}}, "QuillmarshJDBCDriverOSS/1.0.0"},
      {{{"User-Agent", " \u00a0padded\t"}, {"X-Keep", "1"}}, "padded"},
      {{{"User-Agent", long_agent}, {"X-Keep", "1"}}, std::string(1024, 'a')},
      {{{"User-Agent", spanning}, {"X-Keep", "1"}}, std::string(1023, 'b')},
  };
  for (const auto& c : cases) {
    HttpClientConfig cfg = base();
    cfg.custom_headers = c.headers;
    auto client = build(cfg);
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    EXPECT_EQ((*client)->config().user_agent, c.expected_agent);
    EXPECT_EQ((*client)->stack_client().settings().user_agent, c.expected_agent);
    EXPECT_EQ((*client)->config().custom_headers, (std::vector<std::pair<std::string, std::string>>{{"X-Keep", "1"}}));
  }
  quillmarsh::testing::LogCapture cap;
  HttpClientConfig cfg = base();
  cfg.custom_headers = {{"User-Agent", long_agent}};
  ASSERT_TRUE(build(cfg).has_value());
  const auto warn = cap.matching("caller User-Agent exceeds 1024 bytes; truncating");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, klog::Level::Warn);
  EXPECT_EQ(*warn[0].field("len"), "1100");
}

TEST(HttpClientConstructionTest, CustomHeaderChecksAndTheirOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;
  };
  const Case cases[] = {
      {{{"X Space", "v"}}, "invalid custom HTTP header name \"X Space\": invalid HTTP header name"},
      {{{"", "v"}}, "invalid custom HTTP header name \"\": invalid HTTP header name"},
      {{{"X-Ok", "tab\tok"}, {"X-Lf", "a\nb"}},
       "invalid custom HTTP header value for \"X-Lf\": failed to parse header value"},
      {{{"X-Del", "a\x7f"}}, "invalid custom HTTP header value for \"X-Del\": failed to parse header value"},
      // A bad name is found before a bad value that comes later.
      {{{"Bad Name", "a\nb"}}, "invalid custom HTTP header name \"Bad Name\": invalid HTTP header name"},
      // A line feed inside the caller's User-Agent survives trimming and fails last.
      {{{"User-Agent", "a\nb"}}, "Failed to create HTTP client: builder error"},
  };
  for (const auto& c : cases) {
    HttpClientConfig cfg = base();
    cfg.custom_headers = c.headers;
    EXPECT_EQ(error_of(cfg), c.message);
  }
  // High bytes are allowed in values.
  HttpClientConfig cfg = base();
  cfg.custom_headers = {{"X-Utf8", "caf\xC3\xA9"}};
  EXPECT_TRUE(build(cfg).has_value());
  // A bad header is reported before a TLS fault, a bad User-Agent after a proxy fault.
  cfg.custom_headers = {{"X Y", "v"}};
  cfg.tls.client_cert_pem = "x";
  EXPECT_EQ(error_of(cfg), "invalid custom HTTP header name \"X Y\": invalid HTTP header name");
  cfg = base();
  cfg.user_agent = "bad\r\nagent";
  cfg.proxy.url = "socks5://127.0.0.1:1";
  EXPECT_EQ(error_of(cfg), "Proxy URL must use http:// or https:// scheme, got: 'socks5://127.0.0.1:1'");
}

TEST(HttpClientConstructionTest, ProviderSlotAndRetryConfigs) {
  auto client = build(base());
  ASSERT_TRUE(client.has_value());
  auto& c = **client;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.retry_config(static_cast<RetryCategory>(i)), four_configs()[i]);
  }
  struct Named : auth::AuthProvider {
    explicit Named(std::string n) : name(std::move(n)) {}
    std::string debug_string() const override { return name; }
    boost::asio::awaitable<Result<std::string>> get_auth_header() override { co_return "Bearer " + name; }
    std::string name;
  };
  EXPECT_NE(c.debug_string().find("auth_provider: None"), std::string::npos);
  ASSERT_TRUE(c.set_auth_provider(std::make_shared<Named>("first")).has_value());
  const auto again = c.set_auth_provider(std::make_shared<Named>("second"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, ErrorCode::Internal);
  EXPECT_EQ(again.error().message, "Auth provider can only be set once");
  auto rt = testing::test_runtime();
  EXPECT_EQ(*util::runtime::block_on_in_runtime(*rt, c.auth_header()), "Bearer first");
  EXPECT_TRUE(util::runtime::block_on_in_runtime(*rt, c.auth_extra_headers())->empty());
  EXPECT_NE(c.debug_string().find("auth_provider: first"), std::string::npos);
}

TEST(HttpClientConstructionTest, PrintableFormsHideSecrets) {
  HttpClientConfig cfg = base();
  cfg.proxy.url = "http://puser:ppass@proxy.example:3128";
  cfg.proxy.username = "puser";
  cfg.proxy.password = "explicit-secret";
  cfg.proxy.bypass_hosts = "a,b";
  cfg.tls.trusted_certificate_pem = std::string(12, 'c');
  cfg.tls.client_cert_pem = std::string(7, 'c');
  cfg.tls.client_key_pem = "-----BEGIN PRIVATE KEY-----secret";
  cfg.tls.allow_self_signed = true;
  cfg.org_id = "org-9";
  cfg.custom_headers = {
      {"X-Api-Key", "key-SECRET-8"}, {"authorization", "Bearer hidden"}, {"Proxy-Authorization", "Basic x"}};
  const std::string text = cfg.to_string();
  for (const char* secret :
       {"ppass", "explicit-secret", "Bearer hidden", "Basic x", "BEGIN PRIVATE KEY", "key-SECRET-8"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  for (const char* shown : {"http://puser:[REDACTED]@proxy.example:3128", "password: Some(\"[REDACTED]\")",
                            "trusted_certificate_pem: Some(\"<12 bytes>\")", "client_cert_pem: Some(\"<7 bytes>\")",
                            "client_key_pem: Some(\"<redacted>\")", "allow_self_signed: Some(true)", "enabled: None",
                            "org_id: Some(\"org-9\")", "(\"X-Api-Key\", \"[REDACTED]\")", "bypass_hosts: Some(\"a,b\")",
                            "username: Some(\"puser\")"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " not in " << text;
  }
  EXPECT_TRUE(cfg.tls.to_string().starts_with("TlsConfig {"));
}

TEST(HttpClientConstructionTest, ProxySettings) {
  quillmarsh::testing::LogCapture cap;
  struct Case {
    ProxyConfig proxy;
    std::optional<std::string> url, user, password, no_proxy;
    std::vector<std::string> warnings;
  };
  const std::string embedded_warn =
      "Proxy URL contains embedded credentials, but explicit username/password are also set; explicit credentials take "
      "precedence";
  const std::string password_warn = "Proxy password provided without username; password will be ignored";
  const Case cases[] = {
      {{"http://127.0.0.1:3128", "u", "p", std::nullopt}, "http://127.0.0.1:3128", "u", "p", "", {}},
      {{"http://urlu:urlp@127.0.0.1:3128", "u", std::nullopt, std::nullopt},
       "http://127.0.0.1:3128",
       "u",
       "",
       "",
       {embedded_warn}},
      {{"https://urlu:urlp@127.0.0.1:3128", std::nullopt, std::nullopt, " a.example , ,b.example "},
       "https://urlu:urlp@127.0.0.1:3128",
       std::nullopt,
       std::nullopt,
       "a.example,,b.example",
       {}},
      {{"http://127.0.0.1:3128", std::nullopt, "p", std::nullopt},
       "http://127.0.0.1:3128",
       std::nullopt,
       std::nullopt,
       "",
       {password_warn}},
      {{std::nullopt, "u", "p", "x"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"Proxy credentials provided but no proxy URL set; credentials will be ignored",
        "Proxy bypass_hosts provided but no proxy URL set; bypass list will be ignored (env var NO_PROXY is "
        "unaffected)"}},
  };
  for (const auto& c : cases) {
    cap.clear();
    HttpClientConfig cfg = base();
    cfg.proxy = c.proxy;
    auto client = build(cfg);
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    const StackSettings& s = (*client)->stack_client().settings();
    EXPECT_EQ(s.proxy_url, c.url);
    EXPECT_EQ(s.proxy_username, c.user);
    EXPECT_EQ(s.proxy_password, c.password);
    EXPECT_EQ(s.no_proxy, c.no_proxy);
    std::vector<std::string> warnings;
    for (const auto& e : cap.events()) {
      if (e.level == klog::Level::Warn) warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings, c.warnings);
    if (c.proxy.url) {
      const auto debug = cap.matching("HTTP client configured with proxy: ");
      ASSERT_EQ(debug.size(), 1u);
      EXPECT_EQ(debug[0].message.find("urlp"), std::string::npos) << debug[0].message;
    } else {
      EXPECT_EQ(cap.matching("HTTP client using default proxy behavior (env vars)").size(), 1u);
    }
  }
  cap.clear();
  HttpClientConfig cfg = base();
  cfg.proxy.url = "http://u:secret@127.0.0.1:3128";
  cfg.proxy.bypass_hosts = "localhost";
  ASSERT_TRUE(build(cfg).has_value());
  EXPECT_EQ(cap.matching("HTTP client configured with proxy: http://u:[REDACTED]@127.0.0.1:3128 (bypass_hosts: "
                         "Some(\"localhost\"))")
                .size(),
            1u);

  for (const char* bad : {"socks5://127.0.0.1:1080", "127.0.0.1:3128", "ftp://u@127.0.0.1:3128"}) {
    cfg = base();
    cfg.proxy.url = bad;
    EXPECT_EQ(error_of(cfg), fmt::format("Proxy URL must use http:// or https:// scheme, got: '{}'", bad));
  }
  // A scheme in upper case is the same scheme.
  for (const char* upper : {"HTTP://127.0.0.1:3128", "Https://127.0.0.1:3128"}) {
    cfg = base();
    cfg.proxy.url = upper;
    const auto client = build(cfg);
    ASSERT_TRUE(client.has_value()) << upper << ": " << client.error().to_string();
    EXPECT_EQ((*client)->stack_client().settings().proxy_url, upper);
  }
  cfg = base();
  cfg.proxy.url = "http://";
  EXPECT_EQ(error_of(cfg), "Invalid proxy URL 'http://': builder error");
  cfg.proxy.url = "http://a b:1";
  EXPECT_EQ(error_of(cfg), "Invalid proxy URL 'http://a b:1': builder error");
}

// Whatever a proxy URL looks like, no message, log line or printable form
// shows the password libcurl would send, and libcurl's own reading decides
// which URLs are refused.
TEST(HttpClientConstructionTest, ProxyPasswordsNeverShow) {
  struct Case {
    const char* url;
    std::optional<std::string> error;  // construction refused with this message
    const char* shown;                 // else the URL in the DEBUG line
  };
  const Case cases[] = {
      {"socks5://alice:s3cr3t-PW@proxy.corp:1080",
       "Proxy URL must use http:// or https:// scheme, got: 'socks5://alice:[REDACTED]@proxy.corp:1080'", nullptr},
      {"http:/alice:s3cr3t-PW@127.0.0.1:3128",
       "Proxy URL must use http:// or https:// scheme, got: 'http:/alice:[REDACTED]@127.0.0.1:3128'", nullptr},
      // libcurl refuses these (the "/" or "#" ends the authority at a port
      // "pa"): everything up to the last "@" may be a password.
      {"http://alice:pa/ss-PW@proxy.corp:3128",
       "Invalid proxy URL 'http://alice:[REDACTED]@proxy.corp:3128': builder error", nullptr},
      {"http://alice:pa#ss-PW@proxy.corp:3128",
       "Invalid proxy URL 'http://alice:[REDACTED]@proxy.corp:3128': builder error", nullptr},
      // A port libcurl refuses would otherwise put the URL into its own error.
      {"http://alice:s3cr3t-PW@127.0.0.1:99999",
       "Invalid proxy URL 'http://alice:[REDACTED]@127.0.0.1:99999': builder error", nullptr},
      // libcurl takes three slashes.
      {"http:///alice:s3cr3t-PW@127.0.0.1:3128", std::nullopt, "http:///alice:[REDACTED]@127.0.0.1:3128"},
      {"http://alice:s3cr3t-PW@127.0.0.1:3128", std::nullopt, "http://alice:[REDACTED]@127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    quillmarsh::testing::LogCapture cap;
    HttpClientConfig cfg = base();
    cfg.proxy.url = c.url;
    const auto client = build(cfg);
    if (c.error) {
      ASSERT_FALSE(client.has_value()) << c.url;
      EXPECT_EQ(client.error().message, *c.error) << c.url;
    } else {
      ASSERT_TRUE(client.has_value()) << c.url << ": " << client.error().to_string();
      const auto debug = cap.matching("HTTP client configured with proxy: ");
      ASSERT_EQ(debug.size(), 1u) << c.url;
      EXPECT_EQ(debug[0].message, fmt::format("HTTP client configured with proxy: {} (bypass_hosts: None)", c.shown));
      EXPECT_EQ((*client)->debug_string().find("s3cr3t"), std::string::npos) << (*client)->debug_string();
    }
    for (const auto& e : cap.events()) EXPECT_EQ(e.message.find("s3cr3t"), std::string::npos) << e.message;
    for (const auto& e : cap.events()) EXPECT_EQ(e.message.find("ss-PW"), std::string::npos) << e.message;
    EXPECT_EQ(cfg.to_string().find("s3cr3t"), std::string::npos) << cfg.to_string();
    EXPECT_EQ(cfg.to_string().find("ss-PW"), std::string::npos) << cfg.to_string();
  }
}

TEST(HttpClientConstructionTest, TlsFromPublicOptions) {
  config::TlsConfig pub;
  TlsConfig none = TlsConfig::from_public(pub);
  EXPECT_EQ(none.allow_self_signed, false);  // explicit, not unset
  EXPECT_EQ(none.allow_hostname_mismatch, false);
  EXPECT_FALSE(none.enabled || none.trusted_certificate_path || none.trusted_certificate_pem || none.client_cert_pem ||
               none.client_key_pem);
  pub.custom_ca_cert = std::vector<uint8_t>{'c', 'a'};
  pub.client_cert_pem = std::vector<uint8_t>{'c'};
  pub.client_key_pem = std::vector<uint8_t>{'k', 0, 'k'};
  pub.allow_self_signed = true;
  pub.skip_hostname_verification = true;
  TlsConfig all = TlsConfig::from_public(pub);
  EXPECT_EQ(all.trusted_certificate_pem, "ca");
  EXPECT_EQ(all.client_cert_pem, "c");
  EXPECT_EQ(all.client_key_pem, std::string("k\0k", 3));
  EXPECT_EQ(all.allow_self_signed, true);
  EXPECT_EQ(all.allow_hostname_mismatch, true);
  EXPECT_FALSE(all.enabled.has_value());
  EXPECT_FALSE(all.trusted_certificate_path.has_value());
}

class TlsConstructionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { material_ = new testing::TlsMaterial(); }
  static void TearDownTestSuite() {
    delete material_;
    material_ = nullptr;
  }
  static testing::TlsMaterial* material_;
};
testing::TlsMaterial* TlsConstructionTest::material_ = nullptr;

TEST_F(TlsConstructionTest, TrustedRoots) {
  const auto& m = *material_;
  quillmarsh::testing::LogCapture cap;
  HttpClientConfig cfg = base();
  cfg.tls.trusted_certificate_path = m.ca_cert.string();
  const std::string two = testing::read_file(m.ca_cert) + testing::read_file(m.good_cert);
  cfg.tls.trusted_certificate_pem = two;
  auto client = build(cfg);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  const auto& s = (*client)->stack_client().settings();
  ASSERT_TRUE(s.ca_bundle.has_value());
  // The system's roots come first, then the file's, then the in-memory ones.
  const std::string system = tls::system_ca_bundle();
  ASSERT_FALSE(system.empty());
  EXPECT_TRUE(s.ca_bundle->starts_with(system));
  EXPECT_LT(s.ca_bundle->find(testing::read_file(m.ca_cert)), s.ca_bundle->find(two));
  std::vector<std::string> debug;
  for (const auto& e : cap.events()) {
    if (e.message.starts_with("Added ")) debug.push_back(e.message);
  }
  EXPECT_EQ(debug, (std::vector<std::string>{
                       "Added 1 custom CA certificate(s) from: " + m.ca_cert.string(),
                       fmt::format("Added 2 custom CA certificate(s) from in-memory bytes ({} bytes)", two.size())}));

  // Without extra roots libcurl keeps its own default bundle.
  EXPECT_FALSE(build(base()).value()->stack_client().settings().ca_bundle.has_value());
}

TEST_F(TlsConstructionTest, RootFaults) {
  const auto& m = *material_;
  testing::TempDir dir;
  const auto key_only = dir / "key.pem";
  std::ofstream(key_only) << testing::read_file(m.good_key);
  const auto garbage = dir / "garbage.pem";
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n";
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> pem;
    std::string message;
  };
  const Case cases[] = {
      {"/nonexistent/ca.pem", std::nullopt,
       "Failed to read TLS certificate '/nonexistent/ca.pem': No such file or directory"},
      {key_only.string(), std::nullopt,
       "Invalid PEM certificate '" + key_only.string() + "': no certificates found in file"},
      {garbage.string(), std::nullopt, "Invalid PEM certificate '" + garbage.string() + "': builder error"},
      {std::nullopt, "just text", "Invalid PEM bytes in TlsConfig.custom_ca_cert: no certificates found"},
      {std::nullopt, testing::read_file(garbage), "Invalid PEM bytes in TlsConfig.custom_ca_cert: builder error"},
  };
  for (const auto& c : cases) {
    HttpClientConfig cfg = base();
    cfg.tls.trusted_certificate_path = c.path;
    cfg.tls.trusted_certificate_pem = c.pem;
    EXPECT_EQ(error_of(cfg), c.message);
  }
}

TEST_F(TlsConstructionTest, ClientIdentity) {
  const auto& m = *material_;
  const std::string cert = testing::read_file(m.client_cert);
  std::string key = testing::read_file(m.client_key);
  const std::string both_needed = "; mTLS requires both the client certificate and its private key";
  HttpClientConfig cfg = base();
  cfg.tls.client_cert_pem = cert;
  EXPECT_EQ(error_of(cfg), "TlsConfig.client_cert_pem is set without client_key_pem" + both_needed);
  cfg = base();
  cfg.tls.client_key_pem = key;
  EXPECT_EQ(error_of(cfg), "TlsConfig.client_key_pem is set without client_cert_pem" + both_needed);
  cfg.tls.client_cert_pem = cert;
  cfg.tls.client_key_pem = testing::read_file(m.other_key);
  EXPECT_EQ(error_of(cfg),
            "Invalid mTLS client certificate/key in TlsConfig.client_cert_pem/client_key_pem: builder error");

  // A key without a final line feed still joins cleanly with the certificate.
  while (!key.empty() && key.back() == '\n') key.pop_back();
  cfg.tls.client_key_pem = key;
  quillmarsh::testing::LogCapture cap;
  auto client = build(cfg);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_EQ((*client)->stack_client().settings().client_identity_pem, key + "\n" + cert);
  EXPECT_EQ(cap.matching(fmt::format("Configured mTLS client identity ({} cert bytes)", cert.size())).size(), 1u);
}

TEST_F(TlsConstructionTest, SwitchesAndTheirWarnings) {
  quillmarsh::testing::LogCapture cap;
  HttpClientConfig cfg = base();
  cfg.org_id = "org-3";
  cfg.tls.enabled = false;
  auto plain = build(cfg);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE((*plain)->stack_client().settings().verify_peer);
  EXPECT_TRUE((*plain)->stack_client().settings().verify_host);
  EXPECT_EQ(cap.matching("TLS is disabled \u2014 connections will use plain HTTP").size(), 1u);

  cfg.tls = {};
  cfg.tls.allow_self_signed = true;
  auto any_cert = build(cfg);
  EXPECT_FALSE((*any_cert)->stack_client().settings().verify_peer);
  EXPECT_FALSE((*any_cert)->stack_client().settings().verify_host);
  const auto self = cap.matching(
      "TLS certificate validation is disabled \u2014 this is insecure and should only be used in development.");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(*self[0].field("org_id"), "Some(\"org-3\")");

  cfg.tls = {};
  cfg.tls.allow_hostname_mismatch = true;
  cfg.tls.allow_self_signed = false;
  auto any_name = build(cfg);
  EXPECT_TRUE((*any_name)->stack_client().settings().verify_peer);
  EXPECT_FALSE((*any_name)->stack_client().settings().verify_host);
  const auto host = cap.matching(
      "TLS hostname verification is disabled \u2014 this is insecure and should only be used in development");
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(*host[0].field("org_id"), "Some(\"org-3\")");

  EXPECT_EQ(cap.matching("QuillmarshHttpClient initialised").size(), 3u);
  EXPECT_FALSE(cap.matching("QuillmarshHttpClient initialised")[0].field("tls_backend")->empty());
}

}  // namespace
}  // namespace quillmarsh::client::http
