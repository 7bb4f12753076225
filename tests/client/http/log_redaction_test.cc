// Secrets never reach the log, diagnostic forms or error texts: a run of the
// HTTP layer with a bearer token, a proxy password (explicit and inside the
// proxy URL), a presigned download URL and a caller-supplied Authorization
// header, with every event captured at every level.
#include <gtest/gtest.h>

#include "auth/pat.h"
#include "support/peers.h"
#include "client/http/quillmarsh_http_client.h"
#include "support/log_capture.h"
#include "util/logging/klog.h"

namespace quillmarsh::client::http {
namespace {

using namespace std::chrono_literals;
using retry::RequestType;

constexpr const char* kSecrets[] = {"tok-SECRET-1", "proxy-pass-SECRET-2", "url-pass-SECRET-3", "presign-SECRET-4",
                                    "custom-SECRET-5"};

void expect_clean(std::string_view where, std::string_view text) {
  for (const char* s : kSecrets) {
    EXPECT_EQ(text.find(s), std::string_view::npos) << where << " shows " << s << ": " << text;
  }
}

TEST(LogRedactionTest, DebugRunShowsNoSecret) {
  testing::ScopedEnv env = testing::no_proxy_env();
  auto rt = testing::test_runtime();
  testing::WarehouseService svc;
  testing::TinyProxy proxy("quser", "proxy-pass-SECRET-2");
  quillmarsh::testing::LogCapture capture;

  HttpClientConfig cfg;
  cfg.connect_timeout = 5s;
  cfg.read_timeout = 10s;
  cfg.user_agent = "qmk-test";
  // The explicit password wins over the one in the URL; both are secrets.
  cfg.proxy = ProxyConfig{"http://quser:url-pass-SECRET-3@127.0.0.1:" + std::to_string(proxy.port()), "quser",
                          "proxy-pass-SECRET-2", std::nullopt};
  cfg.custom_headers = {{"Authorization", "Bearer custom-SECRET-5"}};
  RetryConfigs retries;
  for (auto& r : retries) {
    r.min_wait = 1ms;
    r.max_wait = 1ms;
    r.max_retries = 1;
  }
  auto client = QuillmarshHttpClient::create(cfg, retries);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  auto c = *client;
  ASSERT_TRUE(c->set_auth_provider(std::make_shared<auth::pat::PersonalAccessToken>("tok-SECRET-1")).has_value());

  std::vector<std::string> error_texts;
  auto run = [&](HttpRequest req, RequestType type, bool with_auth) {
    auto r = util::runtime::block_on_in_runtime(
        *rt, with_auth ? c->execute(std::move(req), type) : c->execute_without_auth(std::move(req), type));
    if (!r.has_value()) error_texts.push_back(r.error().to_string() + " | " + r.error().message);
    return r.has_value();
  };

  // An authenticated call through the proxy succeeds and really carried the token.
  ASSERT_TRUE(run(HttpRequest{Method::Get, svc.url("/echo"), {}, {}}, RequestType::ExecuteStatement, true));
  // Presigned downloads: a retried failure, then a transport failure.
  svc.set_script("dl", R"([{"status":503,"body":"busy"},{"status":503,"body":"busy"}])");
  EXPECT_FALSE(run(HttpRequest{Method::Get, svc.url("/s/dl?sig=presign-SECRET-4&expires=1"), {}, {}},
                   RequestType::TarnwickDownload, false));
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/chunk?X-Sig=presign-SECRET-4";
  EXPECT_FALSE(run(HttpRequest{Method::Get, dead, {}, {}}, RequestType::TarnwickDownload, false));
  ASSERT_EQ(error_texts.size(), 2u);

  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  bool saw_download_line = false;
  bool saw_masked_proxy = false;
  for (const auto& e : events) {
    if (e.message.find("HTTP client configured with proxy") != std::string::npos &&
        e.message.find("[REDACTED]") != std::string::npos) {
      saw_masked_proxy = true;
    }
    expect_clean("log message", e.message);
    for (const auto& [name, value] : e.fields) expect_clean("log field " + name, value);
    if (e.message.find("TarnwickDownload: GET") != std::string::npos) saw_download_line = true;
  }
  EXPECT_TRUE(saw_download_line) << "the download attempt line is logged, without its query";
  EXPECT_TRUE(saw_masked_proxy) << "the proxy line is logged with its password masked";
  for (const auto& t : error_texts) expect_clean("error", t);
  expect_clean("client debug form", c->debug_string());
  expect_clean("config debug form", c->config().to_string());
}

}  // namespace
}  // namespace quillmarsh::client::http
