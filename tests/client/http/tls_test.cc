// TLS against real listeners of the local service, with certificates made at
// test time. Failures here are deterministic, so nothing is retried.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client/http/curl_loop.h"
#include "support/peers.h"
#include "support/tls_front.h"
#include "client/http/quillmarsh_http_client.h"

namespace quillmarsh::client::http {
namespace {

using namespace std::chrono_literals;
using retry::RequestType;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    material_ = new testing::TlsMaterial();
    const auto& m = *material_;
    svc_ = new testing::WarehouseService({{"good", m.good_cert, m.good_key, std::nullopt},
                                          {"wrong", m.wrong_name_cert, m.wrong_name_key, std::nullopt},
                                          {"self", m.self_signed_cert, m.self_signed_key, std::nullopt},
                                          {"mtls", m.good_cert, m.good_key, m.ca_cert}});
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete material_;
  }

  // One attempt through the request loop to /echo on a listener; the echoed
  // client subject on success, the error text otherwise.
  Result<std::string> fetch(const TlsConfig& tls, const std::string& listener, const std::string& host = "127.0.0.1") {
    HttpClientConfig cfg;
    cfg.connect_timeout = 5s;
    cfg.read_timeout = 10s;
    cfg.user_agent = "qmk-test";
    cfg.tls = tls;
    RetryConfigs none;  // max_retries 0 everywhere
    KERNEL_ASSIGN_OR_RETURN(auto client, QuillmarshHttpClient::create(cfg, none));
    const std::string url = "https://" + host + ":" + std::to_string(svc_->tls_port(listener)) + "/echo";
    KERNEL_ASSIGN_OR_RETURN(auto resp, util::runtime::block_on_in_runtime(
                                           *rt_, client->execute_without_auth(HttpRequest{Method::Get, url, {}, {}},
                                                                              RequestType::GetStatementStatus)));
    const auto echoed = boost::json::parse(resp.body).as_object();
    const auto& subject = echoed.at("tls_client_subject");
    return subject.is_null() ? std::string("-") : std::string(subject.as_string());
  }

  static TlsConfig with_ca_bytes() {
    TlsConfig t;
    t.trusted_certificate_pem = testing::read_file(material_->ca_cert);
    return t;
  }

  static testing::TlsMaterial* material_;
  static testing::WarehouseService* svc_;
  testing::ScopedEnv env_ = testing::no_proxy_env();
  std::shared_ptr<util::runtime::Runtime> rt_ = testing::test_runtime();
};
testing::TlsMaterial* TlsTest::material_ = nullptr;
testing::WarehouseService* TlsTest::svc_ = nullptr;

TEST_F(TlsTest, CustomRootsBesideTheSystemBundle) {
  const auto untrusted = fetch({}, "good");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().code, ErrorCode::NetworkError);
  EXPECT_TRUE(untrusted.error().message.starts_with("HTTP request failed after 1 attempts: "))
      << untrusted.error().message;

  EXPECT_TRUE(fetch(with_ca_bytes(), "good").has_value());
  EXPECT_TRUE(fetch(with_ca_bytes(), "good", "localhost").has_value());
  TlsConfig from_file;
  from_file.trusted_certificate_path = material_->ca_cert.string();
  EXPECT_TRUE(fetch(from_file, "good").has_value());
  // TLS "disabled" only warns: https still uses TLS and still verifies.
  TlsConfig off = with_ca_bytes();
  off.enabled = false;
  EXPECT_TRUE(fetch(off, "good").has_value());
  off.trusted_certificate_pem.reset();
  EXPECT_FALSE(fetch(off, "good").has_value());
}

TEST_F(TlsTest, EachSwitchDoesExactlyWhatItSays) {
  struct Case {
    const char* what;
    const char* listener;
    bool trust_ca, allow_self_signed, allow_mismatch;
    bool connects;
  };
  const Case cases[] = {
      {"wrong name", "wrong", true, false, false, false},
      {"wrong name, host check off", "wrong", true, false, true, true},
      {"wrong name, untrusted, host check off", "wrong", false, false, true, false},
      {"wrong name, any certificate", "wrong", false, true, false, true},
      {"self-signed", "self", true, false, false, false},
      {"self-signed, host check off", "self", true, false, true, false},
      {"self-signed, any certificate", "self", false, true, false, true},
  };
  for (const auto& c : cases) {
    TlsConfig t = c.trust_ca ? with_ca_bytes() : TlsConfig{};
    if (c.allow_self_signed) t.allow_self_signed = true;
    if (c.allow_mismatch) t.allow_hostname_mismatch = true;
    const auto r = fetch(t, c.listener);
    EXPECT_EQ(r.has_value(), c.connects) << c.what << ": " << (r ? *r : r.error().message);
  }
}

TEST_F(TlsTest, ClientCertificates) {
  const auto without = fetch(with_ca_bytes(), "mtls");
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().code, ErrorCode::NetworkError);

  TlsConfig t = with_ca_bytes();
  t.client_cert_pem = testing::read_file(material_->client_cert);
  t.client_key_pem = testing::read_file(material_->client_key);
  const auto with = fetch(t, "mtls");
  ASSERT_TRUE(with.has_value()) << with.error().to_string();
  EXPECT_NE(with->find("qmk test client"), std::string::npos) << *with;
  // The identity is offered to servers that do not ask for it without harm.
  EXPECT_TRUE(fetch(t, "good").has_value());
}

// A redirect never downgrades: from https a 307 to plain http would re-send
// the POST body, the organisation header and the caller's headers in clear.
TEST_F(TlsTest, RedirectsNeverLeaveHttps) {
  HttpClientConfig cfg;
  cfg.connect_timeout = 5s;
  cfg.read_timeout = 10s;
  cfg.user_agent = "qmk-test";
  cfg.tls = with_ca_bytes();
  cfg.org_id = "org-secret";
  cfg.custom_headers = {{"X-Api-Key", "key-secret"}};
  RetryConfigs none;
  auto client = QuillmarshHttpClient::create(cfg, none);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  const std::string https = "https://127.0.0.1:" + std::to_string(svc_->tls_port("good"));
  const auto post = [&](const std::string& url) {
    return util::runtime::block_on_in_runtime(
        *rt_, (*client)->execute_without_auth(HttpRequest{Method::Post, url, {}, std::string(R"({"sql":"secret"})")},
                                              RequestType::ExecuteStatement));
  };
  const auto redirect_to = [&](const std::string& id, const std::string& location) {
    svc_->set_script(id, R"([{"status": 307, "headers": [["Location", ")" + location + R"("]]}])");
  };
  svc_->set_script("landed", R"([{"status": 200, "body": "landed"}])");

  redirect_to("down", svc_->url("/s/landed"));
  const auto down = post(https + "/s/down");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code, ErrorCode::NetworkError);
  EXPECT_EQ(down.error().message, "HTTP request failed after 1 attempts: redirect from https to http refused");
  EXPECT_EQ(svc_->calls("down").size(), 1u);
  EXPECT_TRUE(svc_->calls("landed").empty()) << boost::json::serialize(svc_->calls("landed"));

  // Same scheme and upgrades keep working, the POST body going along (307).
  for (const auto& [from, to] :
       {std::pair{https + "/s/hop", https + "/s/landed"}, std::pair{svc_->url("/s/up"), https + "/s/landed"},
        std::pair{svc_->url("/s/plain"), svc_->url("/s/landed")}}) {
    svc_->set_script("landed", R"([{"status": 200, "body": "landed"}])");
    const std::string id = from.substr(from.rfind('/') + 1);
    redirect_to(id, to);
    const auto r = post(from);
    ASSERT_TRUE(r.has_value()) << from << ": " << r.error().to_string();
    EXPECT_EQ(r->body, "landed");
    const auto landed = svc_->calls("landed");
    ASSERT_EQ(landed.size(), 1u) << from;
    EXPECT_EQ(landed[0].at("body_length").as_int64(), 16);
  }
}

// A server's message after the handshake that meets an upload midway, cut
// in two records, the second some time after the first: the client's TLS
// writes nothing more until it has read the whole message, and the upload
// goes on once the rest has arrived (the loop waits for it on the socket
// instead of trying the write again and again), every byte of it.
TEST_F(TlsTest, AnUploadGoesOnOnceTheRestOfAMessageItMetHasArrived) {
  using testing::TlsFront;
  struct Case {
    const char* what;
    TlsFront::AfterAnswer message;
    size_t first_bytes;
  };
  const Case cases[] = {
      {"a session ticket cut after its head", TlsFront::AfterAnswer::SessionTicket, 4},
      {"a session ticket cut in half", TlsFront::AfterAnswer::SessionTicket, TlsFront::Split::kHalf},
      {"a certificate request cut in half", TlsFront::AfterAnswer::CertificateRequest, TlsFront::Split::kHalf},
  };
  // Far longer than the client can write before the message's first part
  // arrives.
  const std::string body(size_t{16} << 20, 'x');
  HttpClientConfig cfg;
  cfg.connect_timeout = 5s;
  cfg.read_timeout = 60s;
  cfg.user_agent = "qmk-test";
  cfg.tls = with_ca_bytes();
  RetryConfigs none;
  auto client = QuillmarshHttpClient::create(cfg, none);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsFront front(svc_->http_port(), *material_, c.message, TlsFront::Split{c.first_bytes, 100ms, true});
    const auto r = util::runtime::block_on_in_runtime(
        *rt_, (*client)->execute_without_auth(HttpRequest{Method::Post, front.url("/echo"), {}, body},
                                              RequestType::ExecuteStatement));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(boost::json::parse(r->body).as_object().at("body_length").as_int64(), static_cast<int64_t>(body.size()));
  }
}

// A server that sends something right behind an answer (in the same TCP
// segment, so it is on the socket before the client reads a byte of the
// answer) while another request waits inside libcurl for that connection:
// one connection to the host allowed, two requests started together. libcurl
// finishes the first and hands its connection to the second within one call,
// before the pool has let the first transfer go; the connection is checked
// all the same. An answer nobody asked for (the first's again), read as the
// second's, would hand it the first's body as a success; a certificate
// request would be answered after the second request went out on it. Each
// request reads its own answer, the server gets it once, and never on a
// connection after such a message.
TEST_F(TlsTest, AConnectionLibcurlHandsOnWithinOneCallIsCheckedBeforeItsNextRequest) {
  using testing::TlsFront;
  using namespace boost::asio::experimental::awaitable_operators;
  enum class Via { Direct, HttpProxy, HttpsProxy };
  struct Case {
    const char* what;
    TlsFront::AfterAnswer message;
    Via via;
  };
  const Case cases[] = {
      {"the first answer again", TlsFront::AfterAnswer::ExecuteAnswerAgain, Via::Direct},
      {"the first answer again through an http proxy", TlsFront::AfterAnswer::ExecuteAnswerAgain, Via::HttpProxy},
      {"the first answer again through an https proxy", TlsFront::AfterAnswer::ExecuteAnswerAgain, Via::HttpsProxy},
      {"a certificate request", TlsFront::AfterAnswer::CertificateRequest, Via::Direct},
  };
  struct CapReset {
    ~CapReset() { detail::set_host_connection_cap_for_tests(0); }
  } reset;
  detail::set_host_connection_cap_for_tests(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsFront::Split together;
    together.with_answer = true;
    TlsFront front(svc_->http_port(), *material_, c.message, together);
    std::optional<testing::TinyProxy> http_proxy;
    std::unique_ptr<TlsFront> https_proxy;
    HttpClientConfig cfg;
    cfg.connect_timeout = 5s;
    cfg.read_timeout = 20s;
    cfg.user_agent = "qmk-test";
    cfg.tls = with_ca_bytes();
    if (c.via == Via::HttpProxy) {
      http_proxy.emplace("quser", "qpass");
      cfg.proxy = ProxyConfig{http_proxy->url(), "quser", "qpass", std::nullopt};
    } else if (c.via == Via::HttpsProxy) {
      https_proxy = TlsFront::proxy(*material_, TlsFront::AfterAnswer::Nothing);
      cfg.proxy = ProxyConfig{https_proxy->url(""), std::nullopt, std::nullopt, std::nullopt};
    }
    auto client = QuillmarshHttpClient::create(cfg, RetryConfigs{});
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    // One loop, so that both requests are in one pool, whose cap is 1.
    auto loop = util::runtime::Runtime::create("qmk-test-handon", 1);
    for (int round = 1; round <= 3; ++round) {
      const auto request = [&](const std::string& name) {
        // An execute's path: the server sends its answer again.
        return (*client)->execute_without_auth(
            HttpRequest{Method::Post, front.url("/echo/" + name + "/statements"), {}, name},
            RequestType::ExecuteStatement);
      };
      const std::string first = "first" + std::to_string(round), second = "second" + std::to_string(round);
      const auto paths = util::runtime::block_on_in_runtime(
          *loop, [](auto a, auto b) -> boost::asio::awaitable<Result<std::pair<std::string, std::string>>> {
            auto [ra, rb] = co_await (std::move(a) && std::move(b));
            const auto path = [](const Result<HttpResponse>& r) {
              return r ? std::string(boost::json::parse(r->body).as_object().at("path").as_string())
                       : r.error().to_string();
            };
            co_return std::pair{path(ra), path(rb)};
          }(request(first), request(second)));
      ASSERT_TRUE(paths.has_value());
      EXPECT_EQ(paths->first, "/echo/" + first + "/statements");
      EXPECT_EQ(paths->second, "/echo/" + second + "/statements");
    }
    EXPECT_EQ(front.counts().answers, 6u) << front.connections_text();
    EXPECT_EQ(front.counts().requests_on_unusable, 0u) << front.connections_text();
  }
}

}  // namespace
}  // namespace quillmarsh::client::http
