#include "client/http/stack_client.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "client/http/curl_driver.h"
#include "client/http/curl_loop.h"
#include "support/peers.h"
#include "client/http/quillmarsh_http_client.h"

namespace quillmarsh::client::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::WarehouseService;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

HttpClientConfig base_config() {
  HttpClientConfig c;
  c.connect_timeout = 5s;
  c.read_timeout = 20s;
  c.max_connections_per_host = 8;
  c.user_agent = "qmk-test/1.0";
  return c;
}

HttpStackClient make_client(HttpClientConfig c = base_config(), RedirectPolicy p = RedirectPolicy::limited(10)) {
  auto r = QuillmarshHttpClient::build_http_stack_client(c, p);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return std::move(*r);
}

asio::awaitable<Result<SendResult>> send_op(HttpStackClient client, HttpRequest req) {
  co_return co_await client.send(std::move(req));
}

class StackClientTest : public ::testing::Test {
 protected:
  SendResult send(const HttpStackClient& client, HttpRequest req) {
    auto r = util::runtime::block_on_in_runtime(*rt_, send_op(client, std::move(req)));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  HttpResponse expect_response(SendResult r) {
    if (auto* e = std::get_if<TransportError>(&r)) {
      ADD_FAILURE() << "transport error: " << e->display;
      return {};
    }
    return std::get<HttpResponse>(std::move(r));
  }
  TransportError expect_error(SendResult r) {
    if (std::holds_alternative<HttpResponse>(r)) {
      ADD_FAILURE() << "unexpected response " << std::get<HttpResponse>(r).status;
      return {};
    }
    return std::get<TransportError>(std::move(r));
  }
  static boost::json::object json_of(const HttpResponse& r) { return boost::json::parse(r.body).as_object(); }
  // The echoed request headers as (name lower-cased, value) pairs.
  static std::vector<std::pair<std::string, std::string>> echoed_headers(const HttpResponse& r) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto echoed = json_of(r);
    for (const auto& h : echoed.at("headers").as_array()) {
      std::string name(h.as_array()[0].as_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.emplace_back(name, std::string(h.as_array()[1].as_string()));
    }
    return out;
  }

  testing::ScopedEnv env_ = testing::no_proxy_env();
  std::shared_ptr<util::runtime::Runtime> rt_ = testing::test_runtime();
  WarehouseService svc_;
};

TEST_F(StackClientTest, HeadersInOrderWithDuplicatesAndNothingImplicit) {
  auto client = make_client();
  HttpRequest req{Method::Post, svc_.url("/echo"), {{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}, {"X-Empty", ""}}, "{}"};
  const auto resp = expect_response(send(client, req));
  ASSERT_EQ(resp.status, 200);
  const auto headers = echoed_headers(resp);
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : headers) {
    if (h.first.starts_with("x-")) ours.push_back(h);
  }
  EXPECT_EQ(ours, (decltype(ours){{"x-a", "1"}, {"x-b", "2"}, {"x-a", "3"}, {"x-empty", ""}}));
  for (const auto& [name, value] : headers) {
    EXPECT_NE(name, "expect");
    EXPECT_NE(name, "content-type") << "a form content type was added: " << value;
    if (name == "user-agent") {
      EXPECT_EQ(value, "qmk-test/1.0");
    }
  }
  EXPECT_EQ(json_of(resp).at("body_length").as_int64(), 2);

  req.headers = {{"Content-Type", "application/json"}};
  const auto typed = echoed_headers(expect_response(send(client, req)));
  EXPECT_NE(
      std::find(typed.begin(), typed.end(), std::pair<std::string, std::string>{"content-type", "application/json"}),
      typed.end());
  // A template User-Agent replaces the default one.
  req.headers = {{"User-Agent", "caller/2"}};
  const auto ua = echoed_headers(expect_response(send(client, req)));
  EXPECT_EQ(std::count_if(ua.begin(), ua.end(), [](const auto& h) { return h.first == "user-agent"; }), 1);
  EXPECT_NE(std::find(ua.begin(), ua.end(), std::pair<std::string, std::string>{"user-agent", "caller/2"}), ua.end());
}

TEST_F(StackClientTest, MethodsAndBodies) {
  auto client = make_client();
  std::string binary("a\0b\xff\xfe", 5);
  std::string large(3 * 1024 * 1024 + 7, 'x');
  struct Case {
    Method method;
    std::optional<std::string> body;
    const char* expected_method;
    int64_t expected_length;
  };
  const Case cases[] = {
      {Method::Get, std::nullopt, "GET", 0},
      {Method::Post, std::nullopt, "POST", 0},  // a cancel request: POST without a body
      {Method::Post, binary, "POST", 5},
      {Method::Post, large, "POST", static_cast<int64_t>(large.size())},
      {Method::Delete, std::nullopt, "DELETE", 0},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto resp = expect_response(send(client, HttpRequest{c.method, svc_.url("/echo"), {}, c.body}));
    const auto echoed = json_of(resp);
    EXPECT_EQ(echoed.at("method").as_string(), c.expected_method);
    EXPECT_EQ(echoed.at("body_length").as_int64(), c.expected_length) << c.expected_method;
    for (const auto& [name, value] : echoed_headers(resp)) {
      EXPECT_NE(name, "expect") << "libcurl would wait for 100-continue";
      if (name == "content-length") {
        EXPECT_EQ(value, std::to_string(c.expected_length));
      }
    }
    // Without "Expect:" removal libcurl waits a second for 100-continue.
    if (c.expected_length > 1024 * 1024) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    }
  }
}

// Header lines are kept as they arrive; they become pairs once the transfer
// is over.
TEST(ResponseHead, LinesBecomePairsInOrder) {
  const std::string raw =
      "Content-Type:  application/json \r\n"
      "X-Dup: 1\n"
      "x-dup:2\n"
      "X-Empty:\n"
      "X-Folded: first\n"
      " \tsecond  \n"
      "no colon here\n"
      "Retry-After: 3\n";
  const Headers expected = {{"Content-Type", "application/json"}, {"X-Dup", "1"},      {"x-dup", "2"}, {"X-Empty", ""},
                            {"X-Folded", "first second"},         {"Retry-After", "3"}};
  EXPECT_EQ(detail::parse_head(raw), expected);
  EXPECT_TRUE(detail::parse_head("").empty());
}

// Requests one after another run on the same pooled easy handle: nothing of
// one request (method, body, headers, redirects, errors) may reach the next.
TEST_F(StackClientTest, ReusedHandlesCarryNothingOver) {
  auto client = make_client();
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  struct Step {
    const char* what;
    HttpRequest req;
    const char* method;  // null: a transport failure is expected
    int64_t body_length;
    std::string path;
  };
  const Step steps[] = {
      {"POST with a body", {Method::Post, svc_.url("/echo/a"), {{"X-Only-Here", "1"}}, "12345"}, "POST", 5, "/echo/a"},
      {"GET after POST", {Method::Get, svc_.url("/echo/b"), {}, {}}, "GET", 0, "/echo/b"},
      {"DELETE", {Method::Delete, svc_.url("/echo/c"), {}, {}}, "DELETE", 0, "/echo/c"},
      {"GET after DELETE", {Method::Get, svc_.url("/echo/d"), {}, {}}, "GET", 0, "/echo/d"},
      {"DELETE with a body", {Method::Delete, svc_.url("/echo/e"), {}, "xyz"}, "DELETE", 3, "/echo/e"},
      {"POST without a body", {Method::Post, svc_.url("/echo/f"), {}, {}}, "POST", 0, "/echo/f"},
      {"redirected GET", {Method::Get, svc_.url("/redirect/2"), {}, {}}, "GET", 0, "/redirect/0"},
      {"failure", {Method::Get, down, {}, {}}, nullptr, 0, ""},
      {"GET after a failure", {Method::Get, svc_.url("/echo/g"), {}, {}}, "GET", 0, "/echo/g"},
  };
  for (const auto& s : steps) {
    SendResult sent = send(client, s.req);
    if (s.method == nullptr) {
      EXPECT_TRUE(expect_error(std::move(sent)).connect) << s.what;
      continue;
    }
    const auto resp = expect_response(std::move(sent));
    ASSERT_EQ(resp.status, 200) << s.what;
    const auto echoed = json_of(resp);
    EXPECT_EQ(echoed.at("method").as_string(), s.method) << s.what;
    EXPECT_EQ(echoed.at("body_length").as_int64(), s.body_length) << s.what;
    EXPECT_EQ(echoed.at("path").as_string(), s.path) << s.what;
    for (const auto& [name, value] : echoed_headers(resp)) {
      if (s.req.headers.empty()) {
        EXPECT_NE(name, "x-only-here") << s.what;
      }
      if (!s.req.body && s.req.method != Method::Post) {
        EXPECT_NE(name, "content-length") << s.what;
        EXPECT_NE(name, "content-type") << s.what;
      }
      if (name == "user-agent") {
        EXPECT_EQ(value, "qmk-test/1.0") << s.what;
      }
    }
  }
}

TEST_F(StackClientTest, ResponsesOfAnySizeAndBytes) {
  auto client = make_client();
  svc_.set_script("big", R"([{"status": 500, "body": "0123456789abcdef", "body_repeat": 1048576,
                              "headers": [["X-Dup", "1"], ["X-Dup", "2"]]}])");
  const auto big = expect_response(send(client, HttpRequest{Method::Get, svc_.url("/s/big"), {}, {}}));
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body.size(), 16u * 1024 * 1024);
  int dups = 0;
  for (const auto& [k, v] : big.headers) dups += k == "X-Dup";
  EXPECT_EQ(dups, 2);

  svc_.set_script("bytes", R"([{"status": 200, "body_b64": "/wCA/2E="}])");
  const auto bytes = expect_response(send(client, HttpRequest{Method::Get, svc_.url("/s/bytes"), {}, {}}));
  EXPECT_EQ(bytes.body, std::string("\xff\x00\x80\xff"
                                    "a",
                                    5));
}

TEST_F(StackClientTest, RedirectLimitAndNoRedirectPolicy) {
  auto client = make_client();
  const auto ten = expect_response(send(client, HttpRequest{Method::Get, svc_.url("/redirect/10"), {}, {}}));
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(json_of(ten).at("path").as_string(), "/redirect/0");

  const auto eleven = expect_error(send(client, HttpRequest{Method::Get, svc_.url("/redirect/11"), {}, {}}));
  EXPECT_EQ(eleven.curl_code, 47);
  EXPECT_FALSE(eleven.connect || eleven.request || eleven.timeout);

  auto no_follow = make_client(base_config(), RedirectPolicy::none());
  const auto hop = expect_response(send(no_follow, HttpRequest{Method::Get, svc_.url("/redirect/3"), {}, {}}));
  EXPECT_EQ(hop.status, 302);
  EXPECT_EQ(hop.header("location"), "/redirect/2");
}

TEST_F(StackClientTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  auto client = make_client();
  const auto resp =
      expect_response(send(client, HttpRequest{Method::Get,
                                               svc_.url("/redirect-host/localhost"),
                                               {{"Authorization", "Bearer secret"}, {"x-quillmarsh-org-id", "org"}},
                                               {}}));
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(json_of(resp).at("path").as_string(), "/echo/after-hop");
  const auto headers = echoed_headers(resp);
  for (const auto& h : headers) EXPECT_NE(h.first, "authorization");
  EXPECT_NE(
      std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"x-quillmarsh-org-id", "org"}),
      headers.end());
}

TEST_F(StackClientTest, ConnectionsAreReused) {
  auto client = make_client();
  const int64_t before = svc_.connections();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(expect_response(send(client, HttpRequest{Method::Get, svc_.url("/echo"), {}, {}})).status, 200);
  }
  // One connection for the twenty requests (the control requests above and
  // below use their own).
  EXPECT_EQ(svc_.connections() - before, 2);
}

TEST_F(StackClientTest, TransportFailuresAreClassifiedByPhase) {
  HttpClientConfig quick = base_config();
  quick.connect_timeout = 300ms;
  quick.read_timeout = 700ms;
  auto client = make_client(quick);
  svc_.set_script("reset", R"([{"action": "reset"}])");
  svc_.set_script("stall", R"([{"action": "stall", "limit_s": 5}])");
  svc_.set_script("cut_ok", R"([{"status": 200, "body": "partial", "action": "close_mid_body"}])");
  svc_.set_script("cut_failed", R"([{"status": 503, "body": "partial", "action": "close_mid_body",
                                     "headers": [["Retry-After", "3"]]}])");
  svc_.set_script("slow_body", R"([{"status": 200, "body": "partial", "action": "stall_mid_body", "limit_s": 5}])");

  struct Case {
    std::string what;
    std::string url;
    bool connect, timeout, request;
    std::optional<uint16_t> partial_status;
    bool sent;  // the server may have the request
  };
  const Case cases[] = {
      {"closed port",
       "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/",
       true,
       false,
       false,
       {},
       false},
      {"TLS handshake never answered",
       "https://127.0.0.1:" + std::to_string(svc_.blackhole_port()) + "/",
       true,
       true,
       false,
       {},
       false},
      {"reset before the status line", svc_.url("/s/reset"), false, false, true, {}, true},
      {"stall before the head", svc_.url("/s/stall"), false, true, true, {}, true},
      {"2xx body cut short", svc_.url("/s/cut_ok"), false, false, false, 200, true},
      {"failed status, body cut short", svc_.url("/s/cut_failed"), false, false, false, 503, true},
      {"body stalls past the time limit", svc_.url("/s/slow_body"), false, false, false, 200, true},
  };
  for (const auto& c : cases) {
    const auto e = expect_error(send(client, HttpRequest{Method::Get, c.url, {}, {}}));
    EXPECT_EQ(e.connect, c.connect) << c.what << ": " << e.display;
    EXPECT_EQ(e.timeout, c.timeout) << c.what << ": " << e.display;
    EXPECT_EQ(e.request, c.request) << c.what << ": " << e.display;
    EXPECT_EQ(e.sent, c.sent) << c.what << ": " << e.display;
    EXPECT_FALSE(e.display.empty()) << c.what;
    EXPECT_EQ(e.partial.has_value(), c.partial_status.has_value()) << c.what;
    if (e.partial && c.partial_status) {
      EXPECT_EQ(e.partial->status, *c.partial_status) << c.what;
      EXPECT_TRUE(e.partial->body.empty());
      if (*c.partial_status == 503) {
        EXPECT_EQ(e.partial->header("Retry-After"), "3");
      }
    }
  }
}

TEST_F(StackClientTest, RequestsThatCannotBeBuiltNeverLeave) {
  auto client = make_client();
  struct Case {
    HttpRequest req;
    std::string message;
  };
  const Case cases[] = {
      {{Method::Get, "file:///etc/passwd", {}, {}}, "builder error: URL scheme is not http or https"},
      {{Method::Get, "ftp://127.0.0.1/x", {}, {}}, "builder error: URL scheme is not http or https"},
      {{Method::Get, "/relative", {}, {}}, "builder error: invalid URL"},
      {{Method::Get, svc_.url("/echo"), {{"X-Bad", "a\r\nInjected: yes"}}, {}},
       "builder error: invalid HTTP header value for \"X-Bad\""},
      {{Method::Get, svc_.url("/echo"), {{"X-Nul", std::string("a\0b", 3)}}, {}},
       "builder error: invalid HTTP header value for \"X-Nul\""},
      {{Method::Get, svc_.url("/echo"), {{"Bad Name", "v"}}, {}},
       "builder error: invalid HTTP header name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    const auto check = client.check_request(c.req);
    ASSERT_FALSE(check.has_value());
    EXPECT_TRUE(check.error().message.starts_with(c.message)) << check.error().message;
    const auto e = expect_error(send(client, c.req));
    EXPECT_FALSE(e.connect || e.timeout || e.request || e.sent);
  }
}

asio::awaitable<Result<std::chrono::nanoseconds>> abandon_after(HttpStackClient client, HttpRequest req,
                                                                std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  auto outcome = co_await (client.send(std::move(req)) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() != 2) co_return Error::internal().with_message("the request was not abandoned");
  co_return std::chrono::steady_clock::now() - start;
}

TEST_F(StackClientTest, AbandonedRequestLeavesAtOnceAndOthersProceed) {
  auto client = make_client();
  svc_.set_script("stall", R"([{"action": "stall", "limit_s": 30}])");
  const auto took = util::runtime::block_on_in_runtime(
      *rt_, abandon_after(client, HttpRequest{Method::Get, svc_.url("/s/stall"), {}, {}}, 200ms));
  ASSERT_TRUE(took.has_value()) << took.error().to_string();
  EXPECT_LT(*took, 5s);
  // The transfer was removed: the server sees the connection closed.
  for (int i = 0; i < 500; ++i) {
    auto calls = svc_.calls("stall");
    if (calls.size() == 1 && calls[0].as_object().contains("gone_t")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(svc_.calls("stall")[0].as_object().contains("gone_t"));
  EXPECT_EQ(expect_response(send(client, HttpRequest{Method::Get, svc_.url("/echo"), {}, {}})).status, 200);
}

asio::awaitable<Result<int>> echo_many_while_one_stalls(HttpStackClient client, std::string stall_url,
                                                        std::string echo_url) {
  using namespace asio::experimental::awaitable_operators;
  auto many = [](HttpStackClient c, std::string url) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 10; ++i) {
      HttpRequest req{Method::Get, url, {}, {}};
      SendResult r = co_await c.send(std::move(req));
      ok += std::holds_alternative<HttpResponse>(r) ? 1 : 0;
    }
    co_return ok;
  };
  auto stalled = client.send(HttpRequest{Method::Get, stall_url, {}, {}});
  auto quick = many(client, echo_url);
  auto outcome = co_await (std::move(stalled) || std::move(quick));
  // The operators flatten the variants: SendResult's alternatives, then int.
  if (!std::holds_alternative<int>(outcome)) {
    co_return Error::internal().with_message("the stalled request finished first");
  }
  co_return std::get<int>(outcome);
}

TEST_F(StackClientTest, AStalledRequestDoesNotHoldUpOthers) {
  auto client = make_client();
  svc_.set_script("stall", R"([{"action": "stall", "limit_s": 30}])");
  const auto ok = util::runtime::block_on_in_runtime(
      *rt_, echo_many_while_one_stalls(client, svc_.url("/s/stall"), svc_.url("/echo")));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(*ok, 10);
}

// Counts arrivals; waiting returns once everybody has arrived.
class Meeting {
 public:
  explicit Meeting(int expected) : expected_(expected) {}
  bool arrive_and_wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (++arrived_ == expected_) cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int expected_;
};

asio::awaitable<bool> send_then_meet(HttpStackClient client, std::string url, Meeting* meeting) {
  HttpRequest req{Method::Get, std::move(url), {}, {}};
  SendResult r = co_await client.send(std::move(req));
  if (!std::holds_alternative<HttpResponse>(r)) co_return false;
  // Holds this worker until every continuation has started: only possible
  // when they run side by side.
  co_return meeting->arrive_and_wait(20s);
}

// Answers `n` requests on `n` connections only once all of them have arrived,
// with one write each right after the other: the client sees the responses
// together.
class AnswerTogether {
 public:
  explicit AnswerTogether(int n) : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, n] {
      try {
        std::vector<asio::ip::tcp::socket> conns;
        for (int i = 0; i < n; ++i) {
          conns.push_back(acceptor_.accept());
          std::string head;
          asio::read_until(conns.back(), asio::dynamic_buffer(head), "\r\n\r\n");
        }
        for (auto& c : conns)
          asio::write(c, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")));
        for (auto& c : conns) {
          boost::system::error_code ec;
          std::array<char, 64> sink;
          while (!ec) c.read_some(asio::buffer(sink), ec);  // until the client closes
        }
      } catch (const std::exception&) {
        // The test sees the failure as requests that do not succeed.
      }
    });
  }
  ~AnswerTogether() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Responses that arrive together for tasks on different loops: each
// continuation runs on its own loop, in parallel with the others, not one
// after the other.
TEST_F(StackClientTest, ContinuationsOfTransfersFinishingTogetherRunInParallel) {
  constexpr int kRequests = 4;
  auto runtime = util::runtime::Runtime::create("qmk-meet", kRequests);
  Meeting meeting(kRequests);
  std::vector<std::future<bool>> met;
  {
    AnswerTogether server(kRequests);
    auto client = make_client();
    for (int i = 0; i < kRequests; ++i) {
      met.push_back(
          asio::co_spawn(runtime->executor(), send_then_meet(client, server.url(), &meeting), asio::use_future));
    }
    for (auto& f : met) EXPECT_TRUE(f.get());
  }
  runtime->shutdown();
}

asio::awaitable<Result<HttpResponse>> send_once_op(HttpStackClient client, HttpRequest req) {
  co_return co_await client.send_once(std::move(req));
}

TEST_F(StackClientTest, SingleAttemptsReturnAnyStatus) {
  auto client = make_client();
  svc_.set_script("e", R"([{"status": 503, "body": "busy"}])");
  const auto r =
      util::runtime::block_on_in_runtime(*rt_, send_once_op(client, {Method::Get, svc_.url("/s/e"), {}, {}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
  EXPECT_EQ(svc_.calls("e").size(), 1u);

  const auto down = util::runtime::block_on_in_runtime(
      *rt_, send_once_op(client, {Method::Get, "http://127.0.0.1:" + std::to_string(testing::closed_port()), {}, {}}));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code, ErrorCode::NetworkError);
}

}  // namespace
}  // namespace quillmarsh::client::http

namespace quillmarsh::client::http {
namespace {

HttpRequest bulk_get(std::string url, uint64_t expected_size) {
  HttpRequest req{Method::Get, std::move(url), {}, {}};
  req.bulk_download = true;
  req.expected_body_size = expected_size;
  return req;
}

// Presigned-chunk downloads: a successful body lands in its own pages
// whatever size was announced (none, too small, right, hostile); a failed
// status keeps its text for the error.
TEST_F(StackClientTest, BulkBodiesLandInPagesAndFailuresKeepTheirText) {
  auto client = make_client();
  svc_.set_script("chunk", R"([{"status": 200, "body": "0123456789abcdef", "body_repeat": 200000}])");
  svc_.set_script("gone", R"([{"status": 403, "body": "Request has expired"}])");
  for (uint64_t announced : {uint64_t{0}, uint64_t{1000}, uint64_t{3200000}, uint64_t{1} << 40}) {
    SCOPED_TRACE(announced);
    const auto resp = expect_response(send(client, bulk_get(svc_.url("/s/chunk"), announced)));
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body.empty());
    ASSERT_EQ(resp.bulk_body.size(), 3200000u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(resp.bulk_body.data()), 16), "0123456789abcdef");
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(resp.bulk_body.data()) + 3200000 - 16, 16),
              "0123456789abcdef");
  }
  const auto failed = expect_response(send(client, bulk_get(svc_.url("/s/gone"), 3200000)));
  EXPECT_EQ(failed.status, 403);
  EXPECT_EQ(failed.body, "Request has expired");
  EXPECT_TRUE(failed.bulk_body.empty());
}

// A field of /proc/self/status, in KiB.
long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  ADD_FAILURE() << "no " << key << " in /proc/self/status";
  return 0;
}

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's allocator's count (GCC ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the allocator has handed out and not got back.
int64_t allocated_bytes() {
#ifdef __SANITIZE_ADDRESS__
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

// Body bytes the service sent to /s/{id}'s first call before the client
// left (the service records them once its writes fail).
int64_t flooded_bytes(const WarehouseService& svc, const std::string& id) {
  EXPECT_TRUE(testing::wait_until([&] { return svc.calls(id).at(0).as_object().contains("flood_bytes"); }));
  return svc.calls(id).at(0).at("flood_bytes").to_number<int64_t>();
}

// Room the loopback connection's socket buffers give a sender that keeps
// writing after the client stopped reading.
constexpr int64_t kInFlightBytes = int64_t{32} << 20;

// An answer's body may not grow past the client's ceiling, or past the one
// a request names: longer bodies, announced or without end, whatever the
// status, end the send as a transport failure that nothing retries.
TEST_F(StackClientTest, AnswersStopAtTheirCeiling) {
  constexpr uint64_t kCeiling = uint64_t{4} << 20;
  HttpClientConfig small = base_config();
  small.max_response_bytes = kCeiling;
  auto client = make_client(small);
  svc_.set_script("exact", R"([{"status": 200, "body": "0123456789abcdef", "body_repeat": 262144}])");
  svc_.set_script("longer", R"([{"status": 200, "body": "0123456789abcdef", "body_repeat": 262145}])");
  svc_.set_script("endless", R"([{"action": "flood", "status": 200, "limit_bytes": 268435456}])");
  svc_.set_script("endless_503", R"([{"action": "flood", "status": 503, "limit_bytes": 268435456}])");

  EXPECT_EQ(expect_response(send(client, HttpRequest{Method::Get, svc_.url("/s/exact"), {}, {}})).body.size(),
            kCeiling);
  // Without a declared length too (received in pieces, put together).
  svc_.set_script("exact_chunked", R"([{"action": "flood", "status": 200, "limit_bytes": 4194304}])");
  const std::string chunked =
      expect_response(send(client, HttpRequest{Method::Get, svc_.url("/s/exact_chunked"), {}, {}})).body;
  EXPECT_EQ(chunked.size(), kCeiling);
  EXPECT_EQ(chunked.find_first_not_of(' '), std::string::npos);
  HttpRequest own{Method::Get, svc_.url("/s/exact"), {}, {}};
  own.max_body_size = 1000;
  HttpRequest own_bulk = bulk_get(svc_.url("/s/exact"), kCeiling);
  own_bulk.max_body_size = kCeiling - 1;
  const std::pair<HttpRequest, uint64_t> cases[] = {
      {{Method::Get, svc_.url("/s/longer"), {}, {}}, kCeiling},       // announced longer
      {{Method::Get, svc_.url("/s/endless"), {}, {}}, kCeiling},      // without end
      {{Method::Get, svc_.url("/s/endless_503"), {}, {}}, kCeiling},  // a failed status without end
      {own, 1000},
      {own_bulk, kCeiling - 1},
  };
  for (const auto& [request, limit] : cases) {
    SCOPED_TRACE(request.url);
    const auto e = expect_error(send(client, request));
    EXPECT_EQ(e.display, fmt::format("response body exceeds the limit of {} bytes", limit));
    EXPECT_EQ(e.curl_code, CURLE_FILESIZE_EXCEEDED);
    EXPECT_FALSE(e.connect || e.request || e.timeout || e.partial.has_value());
  }
  // The client left soon after the ceiling, long before the endless bodies
  // would have ended.
  for (const char* id : {"endless", "endless_503"}) {
    EXPECT_LT(flooded_bytes(svc_, id), static_cast<int64_t>(kCeiling) + kInFlightBytes) << id;
  }
}

// An endless body costs about the ceiling in memory, and that memory goes
// back when the send has failed. (A body that grew as one string held its
// old and its new copy at each growth: up to twice the ceiling, depending on
// where the last growth fell. Ceilings a fifth apart put that growth near
// one of them whatever the sizes the body arrives in.)
TEST_F(StackClientTest, AnEndlessBodyCostsNoMoreThanTheCeiling) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  for (const int64_t ceiling : {80 * kMiB / 5, 96 * kMiB / 5, 112 * kMiB / 5, 128 * kMiB / 5, 144 * kMiB / 5}) {
    SCOPED_TRACE(fmt::format("ceiling {} bytes", ceiling));
    HttpClientConfig c = base_config();
    c.max_response_bytes = static_cast<uint64_t>(ceiling);
    auto client = make_client(c);
    const std::string id = fmt::format("flood{}", ceiling);
    svc_.set_script(id, R"([{"action": "flood", "status": 200, "limit_bytes": 201326592}])");
    // The loop's multi, its handles and their buffers exist before measuring.
    EXPECT_EQ(expect_response(send(client, HttpRequest{Method::Get, svc_.url("/echo"), {}, {}})).status, 200);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = status_kib("VmRSS:");
    const int64_t allocated_before = allocated_bytes();

    const auto e = expect_error(send(client, HttpRequest{Method::Get, svc_.url("/s/" + id), {}, {}}));
    EXPECT_EQ(e.display, fmt::format("response body exceeds the limit of {} bytes", ceiling));
    const long peak = status_kib("VmHWM:");
    // The body itself, one piece of it and libcurl's buffers; a body read to
    // its end would have taken 192 MiB. (Under ThreadSanitizer the shadow of
    // every byte written counts in the resident set too.)
    if (!kUnderThreadSanitizer) {
      EXPECT_LT(peak - before, (5 * ceiling / 4 + 4 * kMiB) / 1024) << "KiB before " << before << ", peak " << peak;
    }
    EXPECT_LT(flooded_bytes(svc_, id), ceiling + kInFlightBytes);
    // The failed transfer and the body it held go once the loop and the
    // coroutine it completed let go. (Counted as the allocator's bytes in
    // use: it may keep freed memory for reuse rather than give it back.)
    EXPECT_TRUE(testing::wait_until([&] { return allocated_bytes() - allocated_before < ceiling / 8; }))
        << "bytes in use before " << allocated_before << ", now " << allocated_bytes();
  }
}

// Sends a bulk request and abandons it after `after`; 1 when abandoned.
asio::awaitable<int> abandon_bulk(HttpStackClient client, std::string url, std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  auto outcome = co_await (client.send(bulk_get(url, 100)) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 2 ? 1 : 0;
}

// Many bulk downloads at once: a few per loop run, the others wait for their
// turn without reaching the server, and abandoning them ends every one at
// once, running or waiting.
TEST_F(StackClientTest, BulkDownloadsWaitTheirTurnAndLeaveWhenAbandoned) {
  auto client = make_client();
  svc_.set_script("stall", R"([{"action": "stall", "limit_s": 30}])");
  constexpr int kCount = 40;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<int>> all;
  for (int i = 0; i < kCount; ++i) {
    all.push_back(
        asio::co_spawn(rt_->executor(), abandon_bulk(client, svc_.url("/s/stall"), 2000ms), asio::use_future));
  }
  int abandoned = 0;
  for (auto& f : all) abandoned += f.get();
  EXPECT_EQ(abandoned, kCount);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Until the abandonment (after 2 s) only the running ones reached the
  // server. (Once running ones are abandoned, waiting ones may start before
  // their own abandonment arrives.)
  const size_t running_at_most = rt_->loop_count() * detail::kBulkActivePerLoop;
  std::vector<double> arrivals;
  for (const auto& c : svc_.calls("stall")) arrivals.push_back(c.at("t").to_number<double>());
  ASSERT_FALSE(arrivals.empty());
  std::sort(arrivals.begin(), arrivals.end());
  const auto early = std::count_if(arrivals.begin(), arrivals.end(), [&](double t) { return t < arrivals[0] + 1.0; });
  EXPECT_LE(static_cast<size_t>(early), running_at_most);
  svc_.set_script("chunk", R"([{"status": 200, "body": "x"}])");
  EXPECT_EQ(expect_response(send(client, bulk_get(svc_.url("/s/chunk"), 1))).bulk_body.size(), 1u);
}

// A transfer still running when its loop's context is destroyed: its handler
// (and the coroutine it holds) goes with the context, unrun, and nothing of
// the transfer is touched afterwards.
TEST_F(StackClientTest, TransferInFlightGoesWithItsLoop) {
  // Set when the handler (and what it holds) is destroyed.
  struct Probe {
    bool* released;
    explicit Probe(bool* r) : released(r) {}
    Probe(Probe&& o) noexcept : released(std::exchange(o.released, nullptr)) {}
    ~Probe() {
      if (released != nullptr) *released = true;
    }
  };
  svc_.set_script("stall", R"([{"action": "stall", "limit_s": 30}])");
  auto client = make_client();
  auto io = std::make_unique<asio::io_context>();
  bool ran = false;
  bool released = false;
  asio::co_spawn(*io, send_op(client, HttpRequest{Method::Get, svc_.url("/s/stall"), {}, {}}),
                 [probe = Probe(&released), &ran](std::exception_ptr, Result<SendResult>) { ran = true; });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (svc_.calls("stall").empty() && std::chrono::steady_clock::now() < deadline) io->run_for(10ms);
  ASSERT_FALSE(svc_.calls("stall").empty());
  EXPECT_FALSE(released);

  io.reset();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(released) << "the handler outlived its context";
  // The connection was closed with the loop.
  EXPECT_TRUE(testing::wait_until([&] { return svc_.calls("stall")[0].as_object().contains("gone_t"); }, 20s));
}

asio::awaitable<int> send_all_on_one_loop(HttpStackClient client, std::string url, int n, bool bulk) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<bool>> sent;
  for (int i = 0; i < n; ++i) {
    HttpRequest req{Method::Get, url, {}, {}};
    req.bulk_download = bulk;
    sent.push_back(asio::co_spawn(
        ex,
        [](HttpStackClient c, HttpRequest r) -> asio::awaitable<bool> {
          SendResult result = co_await c.send(std::move(r));
          co_return std::holds_alternative<HttpResponse>(result);
        }(client, std::move(req)),
        asio::use_future));
  }
  // Waits on the loop's timer, so the transfers keep running meanwhile.
  int ok = 0;
  asio::steady_timer t(ex);
  for (auto& f : sent) {
    while (f.wait_for(0s) != std::future_status::ready) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    ok += f.get() ? 1 : 0;
  }
  co_return ok;
}

// Many transfers of one loop finishing in the same instant are all
// delivered at once: none waits for another socket event or a timer to be
// noticed.
TEST_F(StackClientTest, TransfersFinishingTogetherAreAllDelivered) {
  constexpr int kRequests = 24;
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "plain");
    // Bulk transfers run a few at a time: all of them reach the server only
    // when it answers as they come.
    const int together = bulk ? static_cast<int>(detail::kBulkActivePerLoop) : kRequests;
    AnswerTogether server(together);  // waits for the client's connections to close
    auto loop = util::runtime::Runtime::create("qmk-one-loop", 1);
    auto client = make_client();
    const auto started = std::chrono::steady_clock::now();
    auto done =
        asio::co_spawn(loop->executor(), send_all_on_one_loop(client, server.url(), together, bulk), asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(done.get(), together);
    // libcurl's own timeouts are 20 s here: a transfer left unread would
    // only be noticed then.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

}  // namespace
}  // namespace quillmarsh::client::http
