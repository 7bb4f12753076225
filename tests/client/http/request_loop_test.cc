#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/peers.h"
#include "client/http/idle_check.h"
#include "client/http/quillmarsh_http_client.h"
#include "support/log_capture.h"
#include "util/logging/klog.h"

namespace quillmarsh::client::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using retry::RequestType;
using retry::RetryCategory;
using retry::RetryConfig;

class FakeProvider : public auth::AuthProvider {
 public:
  std::string debug_string() const override { return "FakeProvider"; }
  asio::awaitable<Result<std::string>> get_auth_header() override {
    const int n = ++header_calls;
    if (n == fail_on_call) co_return Error::unauthenticated().with_message("token refresh failed");
    co_return token;
  }
  asio::awaitable<Result<auth::HeaderList>> extra_headers() override {
    ++extra_calls;
    co_return extras;
  }

  std::atomic<int> header_calls{0};
  std::atomic<int> extra_calls{0};
  int fail_on_call = 0;
  std::string token = "Bearer tok";
  auth::HeaderList extras;
};

RetryConfig quick_retries(uint32_t max_retries, std::chrono::nanoseconds min_wait = 10ms,
                          std::chrono::nanoseconds max_wait = 200ms, std::chrono::nanoseconds budget = 60s) {
  RetryConfig c;
  c.min_wait = min_wait;
  c.max_wait = max_wait;
  c.overall_timeout = budget;
  c.max_retries = max_retries;
  return c;
}

class RequestLoopTest : public ::testing::Test {
 protected:
  RequestLoopTest() {
    config_.connect_timeout = 2s;
    config_.read_timeout = 20s;
    config_.user_agent = "qmk-test/1.0";
    retries_.fill(quick_retries(3));
    retries_[static_cast<size_t>(RetryCategory::Tarnwick)] = quick_retries(0);
  }

  std::shared_ptr<QuillmarshHttpClient> client() {
    auto c = QuillmarshHttpClient::create(config_, retries_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    return *c;
  }

  Result<HttpResponse> run(const std::shared_ptr<QuillmarshHttpClient>& c, HttpRequest req, RequestType type,
                           bool with_auth = true) {
    return util::runtime::block_on_in_runtime(
        *rt_, with_auth ? c->execute(std::move(req), type) : c->execute_without_auth(std::move(req), type));
  }

  HttpRequest get(const std::string& path) { return HttpRequest{Method::Get, svc_.url(path), {}, {}}; }

  // Seconds between consecutive arrivals of /s/{id}.
  std::vector<double> gaps(const std::string& id) {
    std::vector<double> out;
    const auto calls = svc_.calls(id);
    for (size_t i = 1; i < calls.size(); ++i) {
      out.push_back(calls[i].as_object().at("t").as_double() - calls[i - 1].as_object().at("t").as_double());
    }
    return out;
  }

  static std::vector<std::pair<std::string, std::string>> echoed_headers(const HttpResponse& r) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto echoed = boost::json::parse(r.body).as_object();
    for (const auto& h : echoed.at("headers").as_array()) {
      std::string name(h.as_array()[0].as_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "host" || name == "user-agent" || name == "accept" || name == "content-length") continue;
      out.emplace_back(name, std::string(h.as_array()[1].as_string()));
    }
    return out;
  }

  testing::ScopedEnv env_ = testing::no_proxy_env();
  std::shared_ptr<util::runtime::Runtime> rt_ = testing::test_runtime();
  testing::WarehouseService svc_;
  HttpClientConfig config_;
  RetryConfigs retries_;
};

TEST_F(RequestLoopTest, ManagedHeadersInOrder) {
  config_.custom_headers = {{"X-Custom", "c"}, {"Authorization", "Basic evil"}, {"X-Quillmarsh-Org-Id", "evil"}};
  config_.org_id = "org-1";
  auto c = client();
  auto provider = std::make_shared<FakeProvider>();
  provider->extras = {{"X-Extra", "e"}};
  ASSERT_TRUE(c->set_auth_provider(provider).has_value());

  quillmarsh::testing::LogCapture cap;
  HttpRequest req = get("/echo");
  req.headers = {{"X-Custom", "t"}, {"X-T", "1"}};
  const auto resp = run(c, req, RequestType::GetStatementStatus);
  ASSERT_TRUE(resp.has_value()) << resp.error().to_string();
  EXPECT_EQ(echoed_headers(*resp),
            (std::vector<std::pair<std::string, std::string>>{{"x-custom", "c"},
                                                              {"x-custom", "t"},
                                                              {"x-t", "1"},
                                                              {"authorization", "Bearer tok"},
                                                              {"x-extra", "e"},
                                                              {"x-quillmarsh-org-id", "org-1"}}));
  const auto warnings = cap.matching("ignoring caller-supplied custom header");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, klog::Level::Warn);
  EXPECT_EQ(*warnings[0].field("header"), "Authorization");
  EXPECT_EQ(*warnings[1].field("header"), "X-Quillmarsh-Org-Id");
  EXPECT_EQ(cap.matching("GetStatementStatus: GET " + svc_.url("/echo") + " (attempt 1/4)").size(), 1u);
  EXPECT_TRUE(cap.matching("completed after").empty());

  // Without auth: no Authorization and no provider call; the org header stays.
  const int calls_before = provider->header_calls;
  const auto anon = run(c, get("/echo"), RequestType::AuthDiscovery, false);
  ASSERT_TRUE(anon.has_value());
  EXPECT_EQ(echoed_headers(*anon),
            (std::vector<std::pair<std::string, std::string>>{{"x-custom", "c"}, {"x-quillmarsh-org-id", "org-1"}}));
  EXPECT_EQ(provider->header_calls, calls_before);
  EXPECT_EQ(provider->extra_calls, calls_before);
}

TEST_F(RequestLoopTest, ProviderIsRequiredAndAskedOnEveryAttempt) {
  auto c = client();
  const auto unset = run(c, get("/echo"), RequestType::CreateSession);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(unset.error().message, "Auth provider not set. Call set_auth_provider() first.");

  auto provider = std::make_shared<FakeProvider>();
  provider->fail_on_call = 2;
  ASSERT_TRUE(c->set_auth_provider(provider).has_value());
  svc_.set_script("p", R"([{"status": 500}, {"status": 200}])");
  const auto r = run(c, get("/s/p"), RequestType::CreateSession);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Unauthenticated);
  EXPECT_EQ(r.error().message, "token refresh failed");
  EXPECT_EQ(svc_.calls("p").size(), 1u);
}

TEST_F(RequestLoopTest, RetriesFailedStatusesWithBackoff) {
  auto c = client();
  ASSERT_TRUE(c->set_auth_provider(std::make_shared<FakeProvider>()).has_value());
  quillmarsh::testing::LogCapture cap;
  svc_.set_script("always500", R"([{"status": 500, "body": "boom"}])");
  const auto r = run(c, get("/s/always500"), RequestType::ExecuteMetadataQuery);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http_status, 500);
  EXPECT_TRUE(r.error().message.starts_with("HTTP 500")) << r.error().message;
  EXPECT_EQ(svc_.calls("always500").size(), 4u);
  // Waits of 20, 40, 80 ms base plus at least 50 ms of jitter each.
  const auto g = gaps("always500");
  ASSERT_EQ(g.size(), 3u);
  const double base[] = {0.020, 0.040, 0.080};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(g[i], base[i] + 0.050) << i;
    EXPECT_LT(g[i], 5.0) << i;
  }
  EXPECT_EQ(cap.matching("ExecuteMetadataQuery: HTTP 500 (attempt ").size(), 3u);
  EXPECT_EQ(cap.matching("ExecuteMetadataQuery: HTTP 500 (attempt 3/4), waiting 0.").size(), 1u);
  EXPECT_EQ(cap.matching("ExecuteMetadataQuery: failed after 4 attempts in ").size(), 1u);
  EXPECT_EQ(cap.matching("s \u2014 HTTP 500").size(), 1u);

  // Success on the third attempt logs the completion.
  cap.clear();
  svc_.set_script("third", R"([{"status": 503}, {"status": 429}, {"status": 200, "body": "ok"}])");
  const auto ok = run(c, get("/s/third"), RequestType::GetResultChunks);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "ok");
  const auto done = cap.matching("GetResultChunks: completed after 3 attempts in ");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, klog::Level::Debug);
  EXPECT_TRUE(done[0].message.ends_with("s \u2014 success"));
}

TEST_F(RequestLoopTest, RetryAfterDecidesTheWait) {
  retries_[0] = quick_retries(3, 10ms, 5s);
  auto c = client();
  ASSERT_TRUE(c->set_auth_provider(std::make_shared<FakeProvider>()).has_value());
  svc_.set_script("ra", R"([{"status": 503, "headers": [["Retry-After", "1"]]},
                            {"status": 503, "headers": [["Retry-After", "soon"]]},
                            {"status": 503, "headers": [["Retry-After", "-5"]]},
                            {"status": 200}])");
  ASSERT_TRUE(run(c, get("/s/ra"), RequestType::CreateSession).has_value());
  const auto g = gaps("ra");
  ASSERT_EQ(g.size(), 3u);
  EXPECT_GE(g[0], 1.05);  // the server's second plus jitter
  EXPECT_LT(g[0], 3.0);
  EXPECT_LT(g[1], 0.9);  // unreadable values fall back to 40/80 ms backoff
  EXPECT_LT(g[2], 0.9);
}

TEST_F(RequestLoopTest, ExecuteStatementRetriesOnlyWhatIsSafe) {
  auto c = client();
  ASSERT_TRUE(c->set_auth_provider(std::make_shared<FakeProvider>()).has_value());
  svc_.set_script("busy", R"([{"status": 503, "body": "busy"}, {"status": 200}])");
  const auto no_hint = run(c, HttpRequest{Method::Post, svc_.url("/s/busy"), {}, "{}"}, RequestType::ExecuteStatement);
  ASSERT_FALSE(no_hint.has_value());
  EXPECT_EQ(no_hint.error().code, ErrorCode::Unavailable);
  EXPECT_EQ(svc_.calls("busy").size(), 1u);

  svc_.set_script("hint", R"([{"status": 503, "headers": [["Retry-After", "0"]]}, {"status": 200, "body": "ran"}])");
  const auto hinted = run(c, HttpRequest{Method::Post, svc_.url("/s/hint"), {}, "{}"}, RequestType::ExecuteStatement);
  ASSERT_TRUE(hinted.has_value());
  EXPECT_EQ(hinted->body, "ran");
  EXPECT_EQ(svc_.calls("hint").size(), 2u);

  // A read time-out may mean the statement runs: never resent, and not
  // for the caller to repeat either.
  config_.read_timeout = 500ms;
  c = client();
  ASSERT_TRUE(c->set_auth_provider(std::make_shared<FakeProvider>()).has_value());
  svc_.set_script("slow", R"([{"action": "stall", "limit_s": 10}])");
  const auto timed_out =
      run(c, HttpRequest{Method::Post, svc_.url("/s/slow"), {}, "{}"}, RequestType::ExecuteStatement);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().code, ErrorCode::NetworkError);
  EXPECT_FALSE(timed_out.error().retryable);
  EXPECT_TRUE(timed_out.error().message.starts_with("HTTP request failed after 1 attempts: "))
      << timed_out.error().message;
  EXPECT_EQ(svc_.calls("slow").size(), 1u);
  // The same failure is retried for an idempotent kind.
  svc_.set_script("slow2", R"([{"action": "stall", "limit_s": 10}, {"status": 200}])");
  EXPECT_TRUE(run(c, get("/s/slow2"), RequestType::CreateSession).has_value());
  EXPECT_EQ(svc_.calls("slow2").size(), 2u);
}

TEST_F(RequestLoopTest, SingleAttemptCategory) {
  auto c = client();
  svc_.set_script("t503", R"([{"status": 503, "body": "Service Unavailable"}])");
  const auto r = run(c, get("/s/t503?sig=secret"), RequestType::TarnwickDownload, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "HTTP 503: Service Unavailable");
  EXPECT_EQ(svc_.calls("t503").size(), 1u);

  quillmarsh::testing::LogCapture cap;
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/files/x?sig=secret";
  const auto refused = run(c, HttpRequest{Method::Get, down, {}, {}}, RequestType::TarnwickDownload, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::NetworkError);
  EXPECT_TRUE(refused.error().retryable);
  EXPECT_TRUE(refused.error().message.starts_with("HTTP request failed after 1 attempts: ")) << refused.error().message;
  // Presigned URLs are credentials: logged without their query.
  for (const auto& e : cap.events()) EXPECT_EQ(e.message.find("sig=secret"), std::string::npos) << e.message;
  EXPECT_EQ(cap.matching("TarnwickDownload: GET " + down.substr(0, down.find('?')) + " (attempt 1/1)").size(), 1u);
}

TEST_F(RequestLoopTest, TimeBudget) {
  retries_[0] = quick_retries(5, 1s, 60s, 30s);
  auto c = client();
  ASSERT_TRUE(c->set_auth_provider(std::make_shared<FakeProvider>()).has_value());
  quillmarsh::testing::LogCapture cap;
  svc_.set_script("ra40", R"([{"status": 503, "headers": [["Retry-After", "40"]], "body": "later"}])");
  const auto r = run(c, get("/s/ra40"), RequestType::CreateSession);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Unavailable);
  // (The seconds are those the attempt took: 0.0 unless the machine is slow.)
  const std::regex seconds(R"(\d+\.\d)");
  const auto with_seconds = [&](const std::string& text) { return std::regex_replace(text, seconds, "S"); };
  EXPECT_EQ(with_seconds(r.error().message), "HTTP 503 \u2014 retry timeout exceeded after 1 attempts (Ss): later");
  EXPECT_EQ(svc_.calls("ra40").size(), 1u);
  const auto ended = cap.matching("CreateSession: failed after 1 attempts in ");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(with_seconds(ended[0].message),
            "CreateSession: failed after 1 attempts in Ss \u2014 retry timeout exceeded");

  // The same budget stops transport retries: a connect failure waits 2 s+,
  // which a 1 s budget does not allow.
  retries_[0] = quick_retries(5, 1s, 60s, 1s);
  c = client();
  ASSERT_TRUE(c->set_auth_provider(std::make_shared<FakeProvider>()).has_value());
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  const auto t = run(c, HttpRequest{Method::Get, down, {}, {}}, RequestType::CreateSession);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().code, ErrorCode::NetworkError);
  EXPECT_TRUE(with_seconds(t.error().message)
                  .starts_with("HTTP request failed \u2014 retry timeout exceeded after 1 attempts (Ss): "))
      << t.error().message;
}

TEST_F(RequestLoopTest, BrokenBodies) {
  auto c = client();
  ASSERT_TRUE(c->set_auth_provider(std::make_shared<FakeProvider>()).has_value());
  // A failed status whose body breaks off is decoded with an empty body.
  svc_.set_script("cut400", R"([{"status": 400, "body": "partial", "action": "close_mid_body"}])");
  const auto cut = run(c, get("/s/cut400"), RequestType::CreateSession);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "HTTP 400: ");
  EXPECT_EQ(svc_.calls("cut400").size(), 1u);

  // A success whose body breaks off: a GET is read again under its kind's
  // rules (until its attempts run out); another method is not sent again,
  // as its answer may have told what it did.
  struct Cut {
    const char* what;
    Method method;
    RequestType type;
    const char* script;
    const char* outcome;  // the body, or the start of the error
    size_t calls;
  };
  const Cut cuts[] = {
      {"status read cut once", Method::Get, RequestType::GetStatementStatus,
       R"([{"status": 502}, {"status": 200, "body": "partial", "action": "close_mid_body"}, {"status": 200,
           "body": "whole"}])",
       "whole", 3},
      {"chunk page cut every time", Method::Get, RequestType::GetResultChunks,
       R"([{"status": 200, "body": "partial", "action": "close_mid_body"}])",
       "HTTP request failed after 4 attempts: ", 4},
      {"POST cut after a retried status", Method::Post, RequestType::CreateSession,
       R"([{"status": 502}, {"status": 200, "body": "partial", "action": "close_mid_body"}])",
       "HTTP request failed after 2 attempts: ", 2},
      {"execute cut", Method::Post, RequestType::ExecuteStatement,
       R"([{"status": 200, "body": "partial", "action": "close_mid_body"}, {"status": 200}])",
       "HTTP request failed after 1 attempts: ", 1},
  };
  for (const Cut& k : cuts) {
    SCOPED_TRACE(k.what);
    const std::string id = std::string("cut_") + std::to_string(&k - cuts);
    svc_.set_script(id, k.script);
    HttpRequest req{k.method, svc_.url("/s/" + id), {}, {}};
    if (k.method == Method::Post) req.body = "{}";
    const auto r = run(c, req, k.type);
    if (r.has_value()) {
      EXPECT_EQ(r->body, k.outcome);
    } else {
      EXPECT_EQ(r.error().code, ErrorCode::NetworkError);
      EXPECT_TRUE(r.error().message.starts_with(k.outcome)) << r.error().message;
    }
    EXPECT_EQ(svc_.calls(id).size(), k.calls);
  }

  // Bytes that are not UTF-8 reach the error as replacement characters.
  svc_.set_script("latin1", R"([{"status": 404, "body_b64": "Y2Fm6Q=="}])");
  const auto bad = run(c, get("/s/latin1"), RequestType::CreateSession);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "HTTP 404: caf\xEF\xBF\xBD");

  // Endless redirects end at the limit, unretried.
  const auto loop = run(c, get("/redirect/50"), RequestType::CreateSession);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().code, ErrorCode::NetworkError);
  EXPECT_NE(loop.error().message.find("after 1 attempts"), std::string::npos) << loop.error().message;
}

TEST_F(RequestLoopTest, RequestsThatCannotBeBuiltAreNotSent) {
  auto c = client();
  auto provider = std::make_shared<FakeProvider>();
  provider->token = "Bearer a\r\nX-Injected: 1";
  ASSERT_TRUE(c->set_auth_provider(provider).has_value());
  svc_.set_script("never", R"([{"status": 200}])");
  const auto r = run(c, get("/s/never"), RequestType::CreateSession);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
  EXPECT_FALSE(r.error().retryable);
  EXPECT_EQ(r.error().message,
            "Failed to build request: builder error: invalid HTTP header value for \"Authorization\"");

  HttpRequest bad = get("/s/never");
  bad.headers = {{"X-Bad", "v\n"}};
  EXPECT_EQ(run(c, bad, RequestType::CreateSession, false).error().message,
            "Failed to build request: builder error: invalid HTTP header value for \"X-Bad\"");
  EXPECT_TRUE(run(c, HttpRequest{Method::Get, "file:///etc/passwd", {}, {}}, RequestType::TarnwickDownload, false)
                  .error()
                  .message.starts_with("Failed to build request: builder error"));
  EXPECT_EQ(svc_.calls("never").size(), 0u);
}

// What a request that libcurl sent once more by itself ends with: answered
// where it may go out twice; for an execute, the refused resend, which the
// caller may not repeat (the server may have run it).
void expect_resend_outcome(const Result<HttpResponse>& r, bool answered) {
  if (answered) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->body, "ran");
    return;
  }
  ASSERT_FALSE(r.has_value()) << r->body;
  EXPECT_EQ(r.error().code, ErrorCode::NetworkError);
  EXPECT_EQ(r.error().message,
            "HTTP request failed after 1 attempts: connection lost before an answer; the request is not sent "
            "again, as the server may have received it");
  EXPECT_FALSE(r.error().retryable);
}

// libcurl sends a request once more by itself when the reused connection it
// went out on dies before any answer. That is harmless for a read but not
// for a statement, which the server may have run already: it goes out once
// per attempt and the loop's rules decide (an execute is not sent again).
TEST_F(RequestLoopTest, ARequestThatIsNotIdempotentGoesOutOncePerAttempt) {
  auto c = client();
  ASSERT_TRUE(c->set_auth_provider(std::make_shared<FakeProvider>()).has_value());
  struct Case {
    RequestType type;
    Method method;
    bool answered;
    size_t calls;
  };
  const Case cases[] = {
      {RequestType::ExecuteStatement, Method::Post, false, 1},
      {RequestType::CreateSession, Method::Post, true, 2},
      {RequestType::GetStatementStatus, Method::Get, true, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(retry::request_type_name(k.type));
    // A request first leaves a kept-alive connection behind.
    const auto warm = run(c, get("/echo"), RequestType::GetStatementStatus);
    ASSERT_TRUE(warm.has_value()) << warm.error();
    const std::string id = "reset_" + std::string(retry::request_type_name(k.type));
    svc_.set_script(id, R"([{"action": "reset"}, {"status": 200, "body": "ran"}])");
    quillmarsh::testing::LogCapture cap;
    HttpRequest req{k.method, svc_.url("/s/" + id), {}, {}};
    if (k.method == Method::Post) req.body = "{}";
    const auto r = run(c, req, k.type);

    const auto calls = svc_.calls(id);
    ASSERT_EQ(calls.size(), k.calls);
    // It went out on the kept-alive connection, where libcurl resends.
    EXPECT_EQ(calls[0].at("client_port"), boost::json::parse(warm->body).at("client_port"));
    // One attempt of the loop either way.
    EXPECT_TRUE(cap.matching("(attempt 2/").empty());
    expect_resend_outcome(r, k.answered);
  }
}

// A stream an HTTP/2 server refused (RST_STREAM with REFUSED_STREAM) was by
// the protocol never processed, and libcurl sends its request again on a new
// connection by itself. Nothing libcurl reports tells that resend from the
// one after a kept-alive connection died under the request, which the
// server may have acted on: so an execute whose stream was refused fails
// like that one, not retryable, and is not sent again, though the service
// never saw it. Other requests are sent again, and answered.
TEST_F(RequestLoopTest, AnExecuteWhoseStreamWasRefusedIsNotSentAgain) {
  testing::TlsMaterial tls;
  testing::RefusingHttp2Front front(svc_.http_port(), tls, "/s/refused_");
  config_.tls.trusted_certificate_pem = testing::read_file(tls.ca_cert);
  auto c = client();
  // Known once libcurl is set up, with the first client.
  if (!detail::reads_curl_tls()) GTEST_SKIP() << "this libcurl is held to HTTP/1.1 here";
  ASSERT_TRUE(c->set_auth_provider(std::make_shared<FakeProvider>()).has_value());
  struct Case {
    RequestType type;
    Method method;
    bool answered;
  };
  const Case cases[] = {
      {RequestType::ExecuteStatement, Method::Post, false},
      {RequestType::CreateSession, Method::Post, true},
      {RequestType::GetStatementStatus, Method::Get, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(retry::request_type_name(k.type));
    // A request first leaves an HTTP/2 connection behind, whose next stream
    // the server refuses.
    const auto warm = run(c, HttpRequest{Method::Get, front.url("/echo"), {}, {}}, RequestType::GetStatementStatus);
    ASSERT_TRUE(warm.has_value()) << warm.error();
    const std::string id = "refused_" + std::string(retry::request_type_name(k.type));
    svc_.set_script(id, R"([{"status": 200, "body": "ran"}])");
    quillmarsh::testing::LogCapture cap;
    HttpRequest req{k.method, front.url("/s/" + id), {}, {}};
    if (k.method == Method::Post) req.body = "{}";
    const auto r = run(c, req, k.type);

    ASSERT_FALSE(front.refused().empty());
    EXPECT_EQ(front.refused().back(), "/s/" + id);
    // One attempt of the loop either way.
    EXPECT_TRUE(cap.matching("(attempt 2/").empty());
    expect_resend_outcome(r, k.answered);
    EXPECT_EQ(svc_.calls(id).size(), k.answered ? 1u : 0u);
  }
}

// Whether an execute may be repeated follows from whether its request left.
// Once it went out the service may have run the statement, whatever ended
// the attempt: it is not sent again, and the caller is told it is not
// retryable. One that never left is retried as before and stays retryable.
// Every request here has a connection of its own: libcurl's resend on a
// kept-alive one is the test above.
TEST_F(RequestLoopTest, AnExecuteThatWentOutIsNotRetryable) {
  testing::TlsMaterial tls;
  testing::WarehouseService peer({{"tls", tls.good_cert, tls.good_key, std::nullopt}});
  testing::TinyProxy proxy("quser", "qpass");
  const std::string plain = "http://127.0.0.1:" + std::to_string(peer.http_port());
  const std::string tls_on_plain = "https://127.0.0.1:" + std::to_string(peer.http_port());
  // Signed by the test's own CA, which this client does not trust.
  const std::string untrusted = "https://127.0.0.1:" + std::to_string(peer.tls_port("tls"));
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  const boost::json::array to_closed{boost::json::object{
      {"status", 307}, {"headers", boost::json::array{boost::json::array{"Location", closed + "/"}}}}};
  const ProxyConfig refusing{proxy.url(), "quser", "nope", std::nullopt};

  struct Case {
    const char* what;
    std::string base;   // scheme, host and port of the execute
    std::string steps;  // the service's answer to it, when it arrives
    bool went_out;
    std::chrono::nanoseconds read_timeout = 20s;
    ProxyConfig proxy = {};
    uint64_t max_body = 0;
  };
  const Case cases[] = {
      {"reset after the request was read", plain, R"([{"action": "reset"}])", true},
      {"closed without an answer", plain, R"([{"action": "close"}])", true},
      {"answer cut short", plain, R"([{"status": 200, "body": "{\"statement_id\"", "action": "close_mid_body"}])",
       true},
      {"answer over its ceiling", plain, R"([{"action": "flood", "limit_bytes": 1048576}])", true, 20s, {}, 65536},
      {"time limit while waiting for the answer", plain, R"([{"action": "stall", "limit_s": 10}])", true, 500ms},
      {"redirected to a closed port", plain, boost::json::serialize(to_closed), true},
      {"connection refused", closed, R"([{"status": 200}])", false},
      {"TLS handshake with a plain HTTP peer", tls_on_plain, R"([{"status": 200}])", false},
      {"certificate not trusted", untrusted, R"([{"status": 200}])", false},
      {"proxy refusing the tunnel", untrusted, R"([{"status": 200}])", false, 20s, refusing},
  };
  config_.max_connections_per_host = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    config_.read_timeout = k.read_timeout;
    config_.proxy = k.proxy;
    auto c = client();
    ASSERT_TRUE(c->set_auth_provider(std::make_shared<FakeProvider>()).has_value());
    const std::string id = "exec_" + std::to_string(&k - cases);
    peer.set_script(id, k.steps);
    HttpRequest req{Method::Post, k.base + "/s/" + id, {}, "{\"statement\": \"INSERT\"}"};
    req.max_body_size = k.max_body;
    const auto r = run(c, req, RequestType::ExecuteStatement);

    ASSERT_FALSE(r.has_value()) << r->body;
    EXPECT_EQ(r.error().code, ErrorCode::NetworkError) << r.error();
    EXPECT_EQ(r.error().retryable, !k.went_out) << r.error();
    // Sent once and left at that; one that never left goes through the
    // loop's attempts.
    EXPECT_TRUE(r.error().message.starts_with(k.went_out ? "HTTP request failed after 1 attempts: "
                                                         : "HTTP request failed after 4 attempts: "))
        << r.error().message;
    EXPECT_EQ(peer.calls(id).size(), k.went_out ? 1u : 0u);
  }
}

asio::awaitable<Result<std::chrono::nanoseconds>> abandon(std::shared_ptr<QuillmarshHttpClient> c, HttpRequest req,
                                                          std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  auto outcome = co_await (c->execute_without_auth(std::move(req), RequestType::CreateSession) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return Error::internal().with_message("the call was not abandoned");
  co_return std::chrono::steady_clock::now() - start;
}

TEST_F(RequestLoopTest, AbandonedCallsStopSendingAndSleeping) {
  retries_[0] = quick_retries(5, 10s, 60s, 600s);
  auto c = client();
  // Abandoned during the retry sleep: no further attempt.
  svc_.set_script("sleep", R"([{"status": 500}])");
  const auto slept = util::runtime::block_on_in_runtime(*rt_, abandon(c, get("/s/sleep"), 300ms));
  ASSERT_TRUE(slept.has_value()) << slept.error().to_string();
  EXPECT_LT(*slept, 5s);
  // Abandoned during the send: the server sees the client leave.
  svc_.set_script("stall", R"([{"action": "stall", "limit_s": 30}])");
  const auto sent = util::runtime::block_on_in_runtime(*rt_, abandon(c, get("/s/stall"), 300ms));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  EXPECT_LT(*sent, 5s);
  for (int i = 0; i < 500 && !svc_.calls("stall")[0].as_object().contains("gone_t"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(svc_.calls("stall")[0].as_object().contains("gone_t"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(svc_.calls("sleep").size(), 1u);
}

// Storage servers echo the request in their error bodies, the presigned
// link's signature, token and headers included. A download error keeps a
// short prefix of the body without the link's query values, without the
// values of the link's headers and without raw line breaks.
TEST_F(RequestLoopTest, DownloadErrorsKeepNoLinkCredentials) {
  auto c = client();
  const std::string query = "X-Amz-Signature=0123abcdSIG9&X-Amz-Security-Token=tok%2Fen%3Dvalue&X-Amz-Expires=900";
  const std::string echoed =
      "<Error>\r\n<Code>AccessDenied</Code>\n<Request>GET /chunk?X-Amz-Signature=0123abcdSIG9&"
      "X-Amz-Security-Token=tok/en=value</Request>\n<Raw>tok%2Fen%3Dvalue</Raw>"
      "<Header>hdrTokenValue7</Header><Flag>on</Flag>" +
      std::string(2000, 'x') + "</Error>";
  boost::json::array steps{boost::json::object{{"status", 403}, {"body", echoed}}};
  svc_.set_script("dl", boost::json::serialize(steps));

  HttpRequest req = get("/s/dl?" + query);
  req.headers = {{"x-store-token", "hdrTokenValue7"}, {"x-store-flag", "on"}};
  const auto download = run(c, req, RequestType::TarnwickDownload, false);
  ASSERT_FALSE(download.has_value());
  const std::string& m = download.error().message;
  EXPECT_EQ(download.error().code, ErrorCode::PermissionDenied);
  EXPECT_TRUE(
      m.starts_with("HTTP 403: <Error>\\r\\n<Code>AccessDenied</Code>\\n<Request>GET "
                    "/chunk?X-Amz-Signature=[REDACTED]&X-Amz-Security-Token=[REDACTED]</Request>\\n"
                    "<Raw>[REDACTED]</Raw><Header>[REDACTED]</Header><Flag>on</Flag>xxx"))
      << m;
  EXPECT_TRUE(m.ends_with("x...")) << m;
  EXPECT_LE(m.size(), std::string("HTTP 403: ").size() + 256 + 3);
  for (const char* secret : {"0123abcdSIG9", "tok/en=value", "tok%2Fen%3Dvalue", "hdrTokenValue7", "\n", "\r"}) {
    EXPECT_EQ(m.find(secret), std::string::npos) << secret;
  }

  // The service's own failures keep their whole body.
  const auto status = run(c, get("/s/dl?" + query), RequestType::GetStatementStatus, false);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "HTTP 403: " + echoed);
}

}  // namespace
}  // namespace quillmarsh::client::http
