// A session whose kept-alive connection the service closed while it was
// idle: the next request goes out on a new connection, once, as if the old
// one had never been there. A real nginx in front of the warehouse closes
// connections idle for a second (over TLS with a close_notify first); the
// warehouse itself resets idle plain HTTP connections on request. And one
// whose kept-alive connection stayed live is reused, also when the server
// sent a TLS record between two answers (a TLS front of the tests' own).
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>

#include <thread>

#include "quillmarsh_sql_kernel_api.h"
#include "support/peers.h"
#include "support/session/session_fixture.h"
#include "support/tls_front.h"
#include "support/warehouse_control.h"

namespace quillmarsh::testing {
namespace {

using namespace std::chrono_literals;

class IdleConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl = std::make_unique<WarehouseControl>(shared_warehouse());
    ctl->reset();
    auto rt = api::Runtime::create("qmk-idle-test", 2);
    ASSERT_TRUE(rt.ok()) << rt.error().message;
    runtime.emplace(std::move(rt).value());
  }
  void TearDown() override {
    if (runtime) runtime->shutdown(5s);
  }

  static const TlsMaterial& tls() {
    static const TlsMaterial* material = new TlsMaterial();
    return *material;
  }

  // A session against `host`; with no retries by default, so that a request
  // that failed before it left shows.
  api::Session open(const std::string& host, std::optional<api::ProxyOptions> proxy = std::nullopt,
                    uint32_t max_retries = 0) {
    api::SessionOptions o;
    o.host = host;
    o.http_path = "/sql/1.0/warehouses/idle";
    o.auth = api::AuthPat{"idle-token", std::nullopt};
    api::HttpOptions http;
    http.retry_min_wait = 10ms;
    http.retry_max_wait = 20ms;
    http.max_retries = max_retries;
    o.http = http;
    api::TlsOptions t;
    const std::string ca = read_file(tls().ca_cert);
    t.trusted_ca_pem = std::vector<uint8_t>(ca.begin(), ca.end());
    o.tls = t;
    o.proxy = std::move(proxy);
    auto s = api::open_session(*runtime, o);
    if (!s.ok()) throw std::runtime_error(s.error().message);
    return std::move(s).value();
  }

  // The sequence number of the last request the warehouse logged.
  int64_t last_seq() const { return ctl->log().back().at("seq").as_int64(); }

  // Waits until the service's side (behind `port`) has closed every
  // connection made to `port`, which has one kept alive now (or more, with
  // a background close that went out meanwhile).
  static void wait_until_closed(uint16_t port) {
    ASSERT_GE(established_connections_to(port), 1u);
    ASSERT_TRUE(wait_until([&] { return established_connections_to(port) == 0; }, 30s));
  }

  // Has the warehouse reset its idle connections until none made to `port`
  // is left. A connection whose answer the client has read may not be back
  // waiting for its next request on the service's side yet, and a reset
  // passes it by; the next one takes it.
  void reset_until_closed(uint16_t port) const {
    ASSERT_TRUE(wait_until(
        [&] {
          if (plain_request("POST", ctl->host() + "/_ctl/reset-idle").status != 200) return false;
          return wait_until([&] { return established_connections_to(port) == 0; }, 500ms);
        },
        30s));
  }

  // Runs `SELECT n` and returns the value read back, or the error's text.
  // With `close_after_first`, it reads the first batch and closes the
  // executed statement, waiting for the close: reading on to the end would
  // close it in the background instead, alongside the caller's next request.
  static std::string select(api::Session& session, int n, bool close_after_first = false) {
    api::Statement stmt = session.statement();
    stmt.set_sql("SELECT " + std::to_string(n) + " AS n");
    auto executed = stmt.execute();
    if (!executed.ok()) return api::error_text(executed.error());
    api::BatchPtr first;
    if (close_after_first) {
      auto batch = executed.value().next_batch();
      auto closed = executed.value().close();
      if (!batch.ok()) return api::error_text(batch.error());
      if (!closed.ok()) return api::error_text(closed.error());
      first = batch.value();
    } else {
      auto batches = executed.value().drain();
      if (!batches.ok()) return api::error_text(batches.error());
      if (!batches.value().empty()) first = batches.value().front();
    }
    if (!first || first->num_rows() == 0) return "no rows";
    auto value = first->column(0)->GetScalar(0);
    return value.ok() ? value.ValueOrDie()->ToString() : value.status().ToString();
  }
  static std::string select_and_close(api::Session& session, int n) { return select(session, n, true); }

  std::unique_ptr<WarehouseControl> ctl;
  std::optional<api::Runtime> runtime;
};

// A TLS 1.3 server may send a record between two answers: a session ticket
// or a key update leaves the connection live, and the next statements go
// out on it, each once; a close_notify ends it, and the next request goes
// out once on a new one. The server's message is there to read before each
// statement (it may arrive at any time between a statement's own requests).
TEST_F(IdleConnection, ATlsRecordBetweenAnswersKeepsTheConnectionAndACloseNotifyEndsIt) {
  using After = TlsFront::AfterAnswer;
  struct Case {
    const char* what;
    After after;
    bool ends_connection;
    // Through an https proxy that sends the same after each piece it
    // relays from the service: the records on the socket are the proxy's.
    bool through_https_proxy = false;
  };
  const Case cases[] = {
      {"session ticket", After::SessionTicket, false},
      {"key update", After::KeyUpdate, false},
      {"key update, the client's requested", After::KeyUpdateRequested, false},
      {"close_notify, TCP left open", After::CloseNotify, true},
      {"session tickets from an https proxy and from the service in its tunnel", After::SessionTicket, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsFront front(shared_warehouse().http_port(), tls(), c.after);
    std::unique_ptr<TlsFront> proxy;
    std::optional<api::ProxyOptions> via;
    if (c.through_https_proxy) {
      proxy = TlsFront::proxy(tls(), c.after);
      via = api::ProxyOptions{proxy->url(""), std::nullopt, std::nullopt, std::nullopt};
    }
    const auto settled = [&] { return front.settled() && (!proxy || proxy->settled()); };
    api::Session session = open(front.url(""), via);
    for (int n = 1; n <= 10; ++n) {
      ASSERT_TRUE(wait_until(settled, 30s));
      const int64_t since = last_seq();
      EXPECT_EQ(select_and_close(session, n), std::to_string(n));
      EXPECT_EQ(ctl->log(since, "execute").size(), 1u) << "statement " << n;
    }
    ASSERT_TRUE(wait_until(settled, 30s));
    EXPECT_TRUE(session.close().ok());
    // Every answer ended its connection, or all went on one.
    EXPECT_EQ(front.accepted(), c.ends_connection ? front.answers() : 1u);
    if (proxy) {
      EXPECT_EQ(proxy->accepted(), 1u);
    }
  }
}

// Healthy connections are kept: every statement of a session through nginx
// over TLS goes out on the one connection the session opened. A live
// connection taken for closed would cost a new connection and a full
// handshake per statement, which nothing else would show.
TEST_F(IdleConnection, AHealthyTlsConnectionCarriesEveryStatement) {
  const uint16_t upstream = shared_warehouse().http_port();
  struct Case {
    const char* what;
    NginxFront front;
  };
  // Not closed for being idle while the test runs.
  const Case cases[] = {
      {"TLS 1.3", {upstream, &tls(), "TLSv1.3", false, 120s}},
      {"TLS 1.2", {upstream, &tls(), "TLSv1.2", false, 120s}},
      {"HTTP/2", {upstream, &tls(), "TLSv1.2 TLSv1.3", true, 120s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Nginx nginx(c.front);
    const long before = nginx.accepts();
    api::Session session = open(nginx.url(""));
    for (int n = 1; n <= 10; ++n) {
      const int64_t since = last_seq();
      EXPECT_EQ(select_and_close(session, n), std::to_string(n));
      EXPECT_EQ(ctl->log(since, "execute").size(), 1u) << "statement " << n;
    }
    EXPECT_TRUE(session.close().ok());
    // Less the connection of the second count itself.
    EXPECT_EQ(nginx.accepts() - before - 1, 1);
  }
}

// Each statement and catalog call after the service closed the idle
// connection runs, and reaches the warehouse once.
TEST_F(IdleConnection, ARequestAfterTheServiceClosedTheIdleConnectionGoesOutOnceOnANewOne) {
  const uint16_t upstream = shared_warehouse().http_port();
  enum class Via { Direct, HttpProxy, HttpsProxy };
  struct Case {
    const char* what;
    NginxFront front;
    Via via = Via::Direct;
  };
  const Case cases[] = {
      {"TLS 1.2 and 1.3", {upstream, &tls()}},
      {"TLS 1.2 only", {upstream, &tls(), "TLSv1.2"}},
      {"HTTP/2", {upstream, &tls(), "TLSv1.2 TLSv1.3", true}},
      {"plain HTTP", {upstream, nullptr}},
      {"TLS through a proxy tunnel", {upstream, &tls()}, Via::HttpProxy},
      {"TLS through an https proxy's tunnel", {upstream, &tls()}, Via::HttpsProxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Nginx nginx(c.front);
    std::optional<TinyProxy> http_proxy;
    std::unique_ptr<TlsFront> https_proxy;
    std::optional<api::ProxyOptions> via;
    uint16_t closing = nginx.port();
    if (c.via == Via::HttpProxy) {
      http_proxy.emplace("quser", "qpass");
      via = api::ProxyOptions{http_proxy->url(), "quser", "qpass", std::nullopt};
      closing = http_proxy->port();
    } else if (c.via == Via::HttpsProxy) {
      https_proxy = TlsFront::proxy(tls(), TlsFront::AfterAnswer::Nothing);
      via = api::ProxyOptions{https_proxy->url(""), std::nullopt, std::nullopt, std::nullopt};
      closing = https_proxy->port();
    }
    // The connection seen closed is the one to nginx, or to the proxy, which
    // closes it when nginx closes its side of the tunnel.
    api::Session session = open(nginx.url(""), via);
    wait_until_closed(closing);
    int64_t since = last_seq();
    EXPECT_EQ(select(session, 7), "7");
    EXPECT_EQ(ctl->log(since, "execute").size(), 1u) << "statement";
    wait_until_closed(closing);
    since = last_seq();
    auto catalogs = session.metadata().list_catalogs();
    ASSERT_TRUE(catalogs.ok()) << catalogs.error().message;
    EXPECT_TRUE(catalogs.value().drain().ok());
    EXPECT_EQ(ctl->log(since, "execute").size(), 1u) << "catalog call";
    EXPECT_TRUE(session.close().ok());
  }
}

// A plain HTTP connection the service reset just before the request: the
// reset is there to read, and the request goes out once on a new
// connection. Again and again: libcurl counts each new connection it goes
// on with against the request's handle and gives up at the sixth.
TEST_F(IdleConnection, ARequestAfterTheServiceResetTheIdleConnectionGoesOutOnce) {
  const uint16_t port = shared_warehouse().http_port();
  api::Session session = open(ctl->host());
  for (int n = 1; n <= 8; ++n) {
    ASSERT_GE(established_connections_to(port), 1u);
    ASSERT_NO_FATAL_FAILURE(reset_until_closed(port));
    const int64_t since = last_seq();
    EXPECT_EQ(select(session, n), std::to_string(n));
    EXPECT_EQ(ctl->log(since, "execute").size(), 1u) << "statement " << n;
  }
  EXPECT_TRUE(session.close().ok());
}

// The service closed many idle connections at once, as it closes all those
// past its idle limit: the request still goes out once, at the first try.
// libcurl alone would take each of them for live in turn, and give up at
// the sixth.
TEST_F(IdleConnection, ManyIdleConnectionsClosedAtOnceCostNoTry) {
  // One loop, so that every connection is in one pool.
  runtime->shutdown(0ms);
  auto one_loop = api::Runtime::create("qmk-idle-test", 1);
  ASSERT_TRUE(one_loop.ok()) << one_loop.error().message;
  runtime.emplace(std::move(one_loop).value());
  const uint16_t port = shared_warehouse().http_port();
  api::Session session = open(ctl->host());
  // Statements at once, each on a connection of its own while the service
  // holds their answers.
  ctl->add_script({{"match", "SELECT 100"}, {"post_delay_ms", 500}});
  std::vector<std::string> answers(10);
  std::vector<std::thread> threads;
  for (std::string& answer : answers) threads.emplace_back([&] { answer = select(session, 100); });
  for (std::thread& t : threads) t.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "100");
  ASSERT_GE(established_connections_to(port), 6u);
  ASSERT_NO_FATAL_FAILURE(reset_until_closed(port));
  const int64_t since = last_seq();
  EXPECT_EQ(select(session, 9), "9");
  EXPECT_EQ(ctl->log(since, "execute").size(), 1u);
  EXPECT_TRUE(session.close().ok());
}

// A service that closed the idle connection and then stopped listening:
// the statement never left, and the caller may run it again.
TEST_F(IdleConnection, AServiceThatClosedTheIdleConnectionAndStoppedListeningFailsRetryably) {
  Nginx nginx(NginxFront{shared_warehouse().http_port(), &tls()});
  api::Session session = open(nginx.url(""));
  const int64_t since = last_seq();
  wait_until_closed(nginx.port());
  nginx.stop();
  api::Statement stmt = session.statement();
  stmt.set_sql("SELECT 1");
  auto executed = stmt.execute();
  ASSERT_FALSE(executed.ok());
  EXPECT_EQ(executed.error().code, api::ErrorCode::NetworkError);
  EXPECT_TRUE(executed.error().retryable) << executed.error().message;
  // Told by what ended it, not by the write refused on the closed
  // connection.
  EXPECT_EQ(executed.error().message, "HTTP request failed after 1 attempts: Couldn't connect to server");
  EXPECT_TRUE(ctl->log(since, "execute").empty());
}

}  // namespace
}  // namespace quillmarsh::testing
