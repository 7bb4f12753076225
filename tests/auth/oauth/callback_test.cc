// The loopback callback listener: request-line parsing, the byte-exact
// pages, port selection, and real connections (idle ones, concurrent
// redirects, silent clients) over loopback sockets.
#include "auth/oauth/callback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auth/oauth/expect_error.h"
#include "support/oauth_peers.h"
#include "support/log_capture.h"

namespace quillmarsh::auth::oauth {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;

// A plain TCP client of the listener.
class RawClient {
 public:
  // A refused connection is not a test failure here; it only leaves connected() false, which one
  // test polls for to see the listener go away.
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
  // SIGPIPE and end the whole test process.
  void send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close, such as the destructor's after an explicit
    // one, do nothing instead of closing a number that may have been reused.
    fd_ = -1;
  }
  // Half-closes the connection: the server sees end of input, while this side can still read the
  // answer.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the peer closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both end the loop
      // and keep what arrived. There is no time limit, so this blocks for as long as the server
      // holds the connection open.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Holds a port: bound and listening, as another program would.
class PortHolder {
 public:
  // The port is left at zero, so the kernel picks a free one at bind, and getsockname then reads
  // back which it was. Listening makes the port count as in use for the server's own attempt.
  PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

TEST(CallbackParsing, UrlDecodeKeepsTheLatin1Mapping) {
  EXPECT_EQ(CallbackServer::url_decode("a%2Fb+c"), "a/b c");
  // Each decoded byte becomes a code point of its own. The two bytes would be a single "é" in
  // UTF-8, but here they come out as two characters, four bytes in all.
  EXPECT_EQ(CallbackServer::url_decode("%C3%A9"), "\xc3\x83\xc2\xa9");  // U+00C3 U+00A9
  // An escape that is cut short or not hex makes the whole decode fail.
  EXPECT_EQ(CallbackServer::url_decode("a%2"), std::nullopt);
  EXPECT_EQ(CallbackServer::url_decode("a%zz"), std::nullopt);
  EXPECT_EQ(CallbackServer::url_decode("%"), std::nullopt);
  // One query covers several rules: the last of duplicate keys wins, a name without "=" has an
  // empty value, text that can't be decoded is kept raw, and the trailing "&" yields an empty key.
  const auto q = CallbackServer::parse_query("state=1&state=2&flag&a%2=x%zz&");
  EXPECT_EQ(q.at("state"), "2");
  EXPECT_EQ(q.at("flag"), "");
  EXPECT_EQ(q.at("a%2"), "x%zz");
  EXPECT_EQ(q.at(""), "");
}

TEST(CallbackParsing, PagesAreByteExact) {
  EXPECT_EQ(CallbackServer::kSuccessPage.size(), 196u);
  EXPECT_EQ(CallbackServer::kErrorPage.size(), 210u);
  // Content-Length counts the body alone, here the two bytes of "xy".
  EXPECT_EQ(CallbackServer::format_response(200, "xy"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\nxy");
}

TEST(CallbackParsing, RequestLines) {
  // A missing status means that no response is to be written, which the server turns into a silent
  // close. The table also shows that the mere presence of "error", even empty, outranks a valid
  // code and state, that a request line needs no line ending, and that an invalid UTF-8 byte
  // becomes U+FFFD, three bytes long.
  struct Case {
    std::string request;
    std::optional<int> status;  // of the response written, if any
    std::string outcome;        // "S code state", "F error|description", or the error message
  } cases[] = {
      {"GET /?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "S abc xyz"},
      {"GET /?error=access_denied&error_description=User+denied HTTP/1.1\r\n", 400, "F access_denied|User denied"},
      {"GET /?code=c&state=s&error= HTTP/1.1\r\n", 400, "F |"},
      {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt, "Missing 'code' parameter in OAuth callback"},
      {"GET /?code=c HTTP/1.1\r\n", std::nullopt, "Missing 'state' parameter in OAuth callback"},
      {"GET\r\n", 400, "Invalid HTTP request format"},
      {"", 400, "Invalid HTTP request format"},
      {"GET /?code=\xff&state=s HTTP/1.1", 200, "S \xef\xbf\xbd s"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a response from one case can't be mistaken for the next
    // one's.
    std::optional<std::string> response;
    auto r = CallbackServer::handle_request(c.request, response);
    if (c.status) {
      ASSERT_TRUE(response.has_value()) << c.request;
      // A search from position 0 that must return 0 is a prefix test, so only the status line's
      // start is compared.
      EXPECT_EQ(response->rfind("HTTP/1.1 " + std::to_string(*c.status), 0), 0u) << c.request;
    } else {
      EXPECT_FALSE(response.has_value()) << c.request;
    }
    std::string got;
    // Folds the three possible outcomes (error, success, failure reported by the redirect) into
    // one string for comparison with the table.
    if (!r) {
      got = r.error().message;
    } else if (auto* s = std::get_if<CallbackSuccess>(&*r)) {
      got = "S " + s->code + " " + s->state;
    } else {
      const auto& f = std::get<CallbackFailure>(*r);
      got = "F " + f.error + "|" + f.error_description.value_or("");
    }
    EXPECT_EQ(got, c.outcome) << c.request;
  }
}

// Only a redirect carrying exactly the state the flow sent yields its code.
TEST(CallbackParsing, TheCodeNeedsTheExactState) {
  const std::string sent = "Xq3-state_9";
  EXPECT_EQ(authorization_code(CallbackSuccess{"the-code", sent}, sent).value(), "the-code");
  // Near misses: empty, a prefix, one character longer, different case, a trailing NUL and a
  // trailing space. The NUL entry would pass if the states were compared as C strings.
  for (const std::string& other : {std::string(), std::string("Xq3-state_"), sent + "0", std::string("xq3-state_9"),
                                   sent + std::string(1, '\0'), std::string("Xq3-state_9 ")}) {
    auto r = authorization_code(CallbackSuccess{"the-code", other}, sent);
    EXPECT_TRUE(fails_starting(r, "could not OAuth callback validation: OAuth state mismatch (CSRF protection)."))
        << other;
  }
  struct Case {
    CallbackFailure failure;
    std::string message;
  } failures[] = {
      {{"access_denied", "User denied"},
       "could not OAuth authorization: OAuth authorization failed: access_denied - User denied"},
      {{"server_error", std::nullopt}, "could not OAuth authorization: OAuth authorization failed: server_error"},
  };
  for (const auto& f : failures) {
    // A failure redirect has no state to compare, so its own error is reported. The description
    // follows " - " only when there is one.
    auto r = authorization_code(f.failure, sent);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_EQ(r.error().message, f.message);
  }
}

class CallbackServerTest : public ::testing::Test {
 protected:
  // Returns null after recording the failure, so a test that goes on to use the server should
  // assert on the pointer first.
  std::unique_ptr<CallbackServer> start(std::vector<uint16_t> ports) {
    auto s = run(*rt_, CallbackServer::new_first_free(std::move(ports)));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }
  // The wait runs on the runtime's executor, leaving the test thread free to play the browser. The
  // server is taken by reference and must outlive the coroutine.
  std::future<Result<CallbackResult>> wait(CallbackServer& s, std::chrono::nanoseconds timeout) {
    return asio::co_spawn(rt_->executor(), s.wait_for_code(timeout), asio::use_future);
  }

  std::shared_ptr<util::runtime::Runtime> rt_ = test_runtime();
};

TEST_F(CallbackServerTest, TakesTheFirstFreePort) {
  PortHolder taken;
  const uint16_t free = free_port();
  LogCapture log;
  // The occupied port comes first, so a server on the second one proves that the candidates are
  // tried in order.
  auto s = start({taken.port(), free});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port(), free);
  EXPECT_EQ(log.matching("is in use, trying next").size(), 1u);
  EXPECT_EQ(log.matching("Callback port " + std::to_string(taken.port()) + " is in use").size(), 1u);

  PortHolder other;
  // With no candidate left, the error lists the ports in the order they were given.
  auto all = run(*rt_, CallbackServer::new_first_free({taken.port(), other.port()}));
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(fails_starting(all, "could not OAuth callback server: All candidate callback ports are in use: [" +
                                      std::to_string(taken.port()) + ", " + std::to_string(other.port()) +
                                      "] (last error: "));
  // An empty list is a caller's mistake with its own message, separate from all ports being busy.
  auto none = run(*rt_, CallbackServer::new_first_free({}));
  EXPECT_EQ(none.error().message, "CallbackServer::new_first_free requires at least one candidate port");
}

TEST_F(CallbackServerTest, AnIdleConnectionDoesNotHoldOffTheRedirect) {
  auto s = start({free_port()});
  auto result = wait(*s, 30s);
  // This connection is open before the real redirect arrives. A server that read its connections
  // strictly one after another would be stuck on it.
  RawClient idle(s->port());  // connects and says nothing
  RawClient favicon(s->port());
  favicon.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
  // The favicon request ends its own connection but not the wait, which still accepts the redirect
  // that follows.
  EXPECT_EQ(favicon.read_all(), "");  // closed without an answer
  RawClient real(s->port());
  real.send("GET /?code=the-code&state=st HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string answer = real.read_all();
  EXPECT_EQ(answer, CallbackServer::format_response(200, CallbackServer::kSuccessPage));
  auto r = result.get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::get<CallbackSuccess>(*r).code, "the-code");
  // The listener is gone once a result is in: the idle connection was
  // dropped and new connections are refused.
  EXPECT_EQ(idle.read_all(), "");
  bool refused = false;
  // The listening socket may close slightly after the result is delivered, so this polls for up to
  // 200 * 10 ms = 2 seconds.
  for (int i = 0; i < 200 && !refused; ++i) {
    RawClient late(s->port());
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

TEST_F(CallbackServerTest, TwoRedirectsAtOnceYieldExactlyOneResult) {
  auto s = start({free_port()});
  auto result = wait(*s, 30s);
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the thread runs; the
    // counter is shared by both threads and therefore atomic.
    senders.emplace_back([&, i] {
      RawClient c(s->port());
      c.send("GET /?code=c" + std::to_string(i) + "&state=s HTTP/1.1\r\n\r\n");
      if (!c.read_all().empty()) ++answered;
    });
  }
  for (auto& t : senders) t.join();
  auto r = result.get();
  ASSERT_TRUE(r.has_value());
  const std::string code = std::get<CallbackSuccess>(*r).code;
  EXPECT_TRUE(code == "c0" || code == "c1") << code;
  // Which redirect wins is a matter of timing, and the loser may be answered or simply dropped, so
  // only one answer is certain.
  EXPECT_GE(answered.load(), 1);
  // A second wait on the same server is refused.
  auto again = run(*rt_, s->wait_for_code(1s));
  EXPECT_EQ(again.error().message, "Callback receiver already consumed");
}

TEST_F(CallbackServerTest, AnErrorRedirectAndASilentClient) {
  auto s = start({free_port()});
  auto result = wait(*s, 30s);
  RawClient silent(s->port());
  // End of input without a single byte is handled like the empty request line: an error page,
  // after which the wait carries on to the next client.
  silent.shutdown_write();  // sends nothing and closes its side
  EXPECT_EQ(silent.read_all(), CallbackServer::format_response(400, CallbackServer::kErrorPage));
  RawClient denied(s->port());
  denied.send("GET /?error=access_denied HTTP/1.1\r\n\r\n");
  EXPECT_EQ(denied.read_all(), CallbackServer::format_response(400, CallbackServer::kErrorPage));
  auto r = result.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<CallbackFailure>(*r).error, "access_denied");
  EXPECT_FALSE(std::get<CallbackFailure>(*r).error_description);
}

TEST_F(CallbackServerTest, TimeoutReportsWholeSeconds) {
  auto s = start({free_port()});
  RawClient idle(s->port());
  const auto started = std::chrono::steady_clock::now();
  // 1500 ms is reported as 1 second, so the message truncates instead of rounding.
  auto r = run(*rt_, s->wait_for_code(1500ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "could not OAuth callback server: OAuth callback timeout after 1 seconds. No response received from "
            "browser.");
  // A loose bound: it shows that the idle connection does not hold the timeout back.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(CallbackServerTest, ReleasingTheServerFreesThePort) {
  const uint16_t port = free_port();
  {
    auto s = start({port});
    // Nothing has called wait_for_code here. The connection still succeeds because the kernel
    // completes handshakes for a listening socket before anyone accepts them.
    RawClient idle(port);
    EXPECT_TRUE(idle.connected());
  }
  std::unique_ptr<CallbackServer> again;
  // Release need not be complete the moment the server object is gone, so binding is retried for
  // up to about 2 seconds.
  for (int i = 0; i < 200 && !again; ++i) {
    auto r = run(*rt_, CallbackServer::new_first_free({port}));
    if (r)
      again = std::move(*r);
    else
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace quillmarsh::auth::oauth
