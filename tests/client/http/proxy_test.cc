// Proxy settings against a real forward proxy (tinyproxy with basic
// authentication). tinyproxy adds a Via header to what it forwards, which
// tells proxied requests from direct ones.
#include <gtest/gtest.h>

#include "support/peers.h"
#include "client/http/quillmarsh_http_client.h"
#include "support/log_capture.h"

namespace quillmarsh::client::http {
namespace {

using namespace std::chrono_literals;
using retry::RequestType;

class ProxyTest : public ::testing::Test {
 protected:
  enum class Route { Proxied, Direct };

  // One attempt to the service's echo endpoint: how it travelled, or the
  // status / error that stopped it.
  Result<Route> fetch(const ProxyConfig& proxy, const std::string& url) {
    HttpClientConfig cfg;
    cfg.connect_timeout = 5s;
    cfg.read_timeout = 10s;
    cfg.user_agent = "qmk-test";
    cfg.proxy = proxy;
    cfg.tls.trusted_certificate_pem = tls_ ? std::optional(testing::read_file(tls_->ca_cert)) : std::nullopt;
    RetryConfigs none;
    KERNEL_ASSIGN_OR_RETURN(auto client, QuillmarshHttpClient::create(cfg, none));
    KERNEL_ASSIGN_OR_RETURN(auto resp, util::runtime::block_on_in_runtime(
                                           *rt_, client->execute_without_auth(HttpRequest{Method::Get, url, {}, {}},
                                                                              RequestType::GetStatementStatus)));
    const auto echoed = boost::json::parse(resp.body).as_object();
    for (const auto& h : echoed.at("headers").as_array()) {
      if (util_iequals(h.as_array()[0].as_string(), "via")) return Route::Proxied;
    }
    return Route::Direct;
  }
  static bool util_iequals(boost::json::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }
  std::string echo() const { return svc_.url("/echo"); }
  std::string with_creds(const std::string& user, const std::string& password) const {
    return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(proxy_.port());
  }

  testing::ScopedEnv env_ = testing::no_proxy_env();
  std::shared_ptr<util::runtime::Runtime> rt_ = testing::test_runtime();
  std::unique_ptr<testing::TlsMaterial> tls_;
  testing::WarehouseService svc_;
  testing::TinyProxy proxy_{"quser", "qpass"};
};

TEST_F(ProxyTest, CredentialsAndBypassList) {
  struct Case {
    const char* what;
    ProxyConfig proxy;
    std::optional<Route> route;  // nullopt: refused by the proxy
  };
  const Case cases[] = {
      {"explicit credentials", {proxy_.url(), "quser", "qpass", std::nullopt}, Route::Proxied},
      {"credentials in the URL",
       {with_creds("quser", "qpass"), std::nullopt, std::nullopt, std::nullopt},
       Route::Proxied},
      {"explicit username overrides the URL's",
       {with_creds("quser", "wrong"), "quser", "qpass", std::nullopt},
       Route::Proxied},
      {"URL credentials overridden by wrong explicit ones",
       {with_creds("quser", "qpass"), "quser", "nope", std::nullopt},
       std::nullopt},
      {"wrong credentials", {proxy_.url(), "quser", "nope", std::nullopt}, std::nullopt},
      {"no credentials", {proxy_.url(), std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"bypassed host goes direct", {proxy_.url(), "quser", "nope", "localhost, 127.0.0.1 "}, Route::Direct},
      {"bypass list for other hosts", {proxy_.url(), "quser", "qpass", "example.invalid"}, Route::Proxied},
  };
  for (const auto& c : cases) {
    const auto r = fetch(c.proxy, echo());
    if (c.route) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.route) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      // tinyproxy answers missing credentials with 407 and wrong ones with 401.
      EXPECT_TRUE(r.error().http_status == 407 || r.error().http_status == 401)
          << c.what << ": " << r.error().to_string();
    }
  }
}

TEST_F(ProxyTest, EnvironmentOnlyWithoutAConfiguredProxy) {
  {
    testing::ScopedEnv env({{"http_proxy", with_creds("quser", "qpass")}});
    EXPECT_EQ(fetch({}, echo()).value(), Route::Proxied);
    // A configured proxy wins, and NO_PROXY from the environment does not
    // bypass it.
    testing::ScopedEnv more({{"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "127.0.0.1,localhost"}});
    EXPECT_EQ(fetch({proxy_.url(), "quser", "qpass", std::nullopt}, echo()).value(), Route::Proxied);
    // Without a configured proxy NO_PROXY applies.
    EXPECT_EQ(fetch({}, echo()).value(), Route::Direct);
  }
  {
    // Upper-case HTTP_PROXY can be set from outside in CGI-like hosts.
    testing::ScopedEnv env({{"HTTP_PROXY", with_creds("quser", "qpass")}});
    EXPECT_EQ(fetch({}, echo()).value(), Route::Direct);
  }
  {
    testing::ScopedEnv env({{"http_proxy", "http://127.0.0.1:" + std::to_string(testing::closed_port())}});
    EXPECT_EQ(fetch({proxy_.url(), "quser", "qpass", std::nullopt}, echo()).value(), Route::Proxied);
  }
}

// libcurl quotes a proxy URL it cannot use, credentials included, in its
// error text; a proxy from the environment reaches only libcurl.
TEST_F(ProxyTest, ProxyUrlsInLibcurlErrorsAreMasked) {
  const std::string bad = "http://alice:s3cr3t-PW@127.0.0.1:99999";
  testing::ScopedEnv env({{"http_proxy", bad}});
  quillmarsh::testing::LogCapture cap;
  const auto r = fetch({}, echo());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::NetworkError);
  // libcurl's own words around the URL vary from release to release; the
  // URL is there, masked.
  EXPECT_EQ(r.error().message.rfind("HTTP request failed after 1 attempts: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("'http://alice:[REDACTED]@127.0.0.1:99999'"), std::string::npos)
      << r.error().message;
  // Checked with libcurl's parser when the client is built, and reported masked.
  const auto warned = cap.matching("Proxy URL in environment variable http_proxy cannot be parsed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("proxy"), "http://alice:[REDACTED]@127.0.0.1:99999");
  for (const auto& e : cap.events()) {
    EXPECT_EQ(e.message.find("s3cr3t"), std::string::npos) << e.message;
    for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << value;
  }
  // Upper case: libcurl reads HTTPS_PROXY for https.
  testing::ScopedEnv upper({{"HTTPS_PROXY", std::string("alice:s3cr3t-PW@127.0.0.1:99999")}});
  const auto https = fetch({}, "https://127.0.0.1:1/echo");
  ASSERT_FALSE(https.has_value());
  EXPECT_EQ(https.error().message.find("s3cr3t"), std::string::npos) << https.error().message;
}

// A scheme in upper case is http all the same, through a real proxy.
TEST_F(ProxyTest, UpperCaseSchemeIsHttp) {
  const std::string url = "HTTP://quser:qpass@127.0.0.1:" + std::to_string(proxy_.port());
  const auto r = fetch({url, std::nullopt, std::nullopt, std::nullopt}, echo());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, Route::Proxied);
}

TEST_F(ProxyTest, HttpsThroughTheProxyTunnel) {
  tls_ = std::make_unique<testing::TlsMaterial>();
  testing::WarehouseService tls_svc({{"good", tls_->good_cert, tls_->good_key, std::nullopt}});
  const std::string url = "https://127.0.0.1:" + std::to_string(tls_svc.tls_port("good")) + "/echo";
  // Through the tunnel the proxy cannot add Via; it worked if it connected.
  EXPECT_TRUE(fetch({proxy_.url(), "quser", "qpass", std::nullopt}, url).has_value());
  // A refused CONNECT is a connect failure, not a status.
  const auto refused = fetch({proxy_.url(), "quser", "nope", std::nullopt}, url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::NetworkError);
  // https_proxy from the environment is used for https when nothing is configured.
  testing::ScopedEnv env({{"https_proxy", with_creds("quser", "nope")}});
  const auto via_env = fetch({}, url);
  ASSERT_FALSE(via_env.has_value());
  EXPECT_EQ(via_env.error().code, ErrorCode::NetworkError);
  testing::ScopedEnv good({{"https_proxy", with_creds("quser", "qpass")}});
  EXPECT_TRUE(fetch({}, url).has_value());
}

}  // namespace
}  // namespace quillmarsh::client::http
