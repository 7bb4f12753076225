// A session whose kept-alive connection the service closed while it was
// idle: the next request goes out on a new connection, once, as if the old
// one had never been there. A real nginx in front of the warehouse closes
// connections idle for a second (over TLS with a close_notify first); the
// warehouse itself resets idle plain HTTP connections on request. One whose
// server sent anything else between two answers is not reused either, and
// one whose kept-alive connection stayed live is, also when the server sent
// a session ticket or a key update between two answers (a TLS front of the
// tests' own).
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <curl/curl.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include "client/http/curl_loop.h"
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
                    uint32_t max_retries = 0, std::optional<std::chrono::nanoseconds> request_timeout = std::nullopt) {
    api::SessionOptions o;
    o.host = host;
    o.http_path = "/sql/1.0/warehouses/idle";
    o.auth = api::AuthPat{"idle-token", std::nullopt};
    api::HttpOptions http;
    http.retry_min_wait = 10ms;
    http.retry_max_wait = 20ms;
    http.max_retries = max_retries;
    if (request_timeout) http.request_timeout = *request_timeout;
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
  // `before_close` runs between the execute and the close.
  static std::string select(api::Session& session, int n, bool close_after_first = false,
                            const std::function<void()>& before_close = {}) {
    api::Statement stmt = session.statement();
    stmt.set_sql("SELECT " + std::to_string(n) + " AS n");
    auto executed = stmt.execute();
    if (!executed.ok()) return api::error_text(executed.error());
    api::BatchPtr first;
    if (close_after_first) {
      if (before_close) before_close();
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
  static std::string select_and_close(api::Session& session, int n, const std::function<void()>& before_close = {}) {
    return select(session, n, true, before_close);
  }

  std::unique_ptr<WarehouseControl> ctl;
  std::optional<api::Runtime> runtime;
};

// The rows of MessageAfterAnAnswer below: what a server sends after each
// answer, and what the client must make of it.
using After = TlsFront::AfterAnswer;
enum class Via { Direct, HttpProxy, HttpsProxy };

// The proxy a session goes through, for as long as the session lives: none,
// a tinyproxy with credentials, or an https:// proxy whose own TLS sends
// `proxy_after` after each answer.
struct Route {
  std::optional<TinyProxy> http_proxy;
  std::unique_ptr<TlsFront> https_proxy;
  std::optional<api::ProxyOptions> options;

  Route(Via via, const TlsMaterial& tls, After proxy_after = After::Nothing) {
    if (via == Via::HttpProxy) {
      http_proxy.emplace("quser", "qpass");
      options = api::ProxyOptions{http_proxy->url(), "quser", "qpass", std::nullopt};
    } else if (via == Via::HttpsProxy) {
      https_proxy = TlsFront::proxy(tls, proxy_after);
      options = api::ProxyOptions{https_proxy->url(""), std::nullopt, std::nullopt, std::nullopt};
    }
  }
};
enum class Reuse {
  One,        // every statement on the first connection
  PerAnswer,  // each answer's connection replaced
  // Each connection replaced once the server's message made it unusable,
  // and none carried a request after it.
  NoneAfterMessage,
  // Whatever the connections: only the statements' answers count.
  Any,
};
struct Case {
  const char* what;
  After after;
  Via via;
  Reuse reuse;
  After proxy_after = After::Nothing;  // an https proxy's own, after each piece it relays
  // Statements to run (a fault that shows at the first reuse needs a few).
  int statements = 10;
  TlsFront::Split split = {};  // how the message goes out
};
// The case's words, where gtest names a parameter.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// A message cut in two records, the second after the next request.
constexpr TlsFront::Split cut_after(size_t bytes) { return TlsFront::Split{bytes, std::nullopt, false}; }
// A whole ticket and the first bytes of the message in one record, the
// rest in a second after the next request.
constexpr TlsFront::Split after_a_ticket(size_t bytes) { return TlsFront::Split{bytes, std::nullopt, false, true}; }
constexpr size_t kHalf = TlsFront::Split::kHalf;
const Case kMessageCases[] = {
    {"session ticket", After::SessionTicket, Via::Direct, Reuse::One},
    {"key update", After::KeyUpdate, Via::Direct, Reuse::One},
    {"key update, the client's requested", After::KeyUpdateRequested, Via::Direct, Reuse::One},
    {"session ticket through an http proxy", After::SessionTicket, Via::HttpProxy, Reuse::One},
    {"session tickets from an https proxy", After::Nothing, Via::HttpsProxy, Reuse::One, After::SessionTicket},
    {"key updates from an https proxy", After::Nothing, Via::HttpsProxy, Reuse::One, After::KeyUpdateRequested},
    // The service's tickets are data to the proxy's TLS, and cannot be
    // read apart from an answer there.
    {"session tickets from an https proxy and the service in its tunnel", After::SessionTicket, Via::HttpsProxy,
     Reuse::PerAnswer, After::SessionTicket},
    {"close_notify, TCP left open", After::CloseNotify, Via::Direct, Reuse::NoneAfterMessage},
    {"close_notify through an https proxy", After::CloseNotify, Via::HttpsProxy, Reuse::NoneAfterMessage},
    {"the last execute answer again", After::ExecuteAnswerAgain, Via::Direct, Reuse::NoneAfterMessage},
    {"the last execute answer again through an https proxy", After::ExecuteAnswerAgain, Via::HttpsProxy,
     Reuse::NoneAfterMessage},
    {"the last execute answer again, its record still arriving", After::ExecuteAnswerAgainSplit, Via::Direct,
     Reuse::NoneAfterMessage},
    {"the last execute answer again, its record still arriving, through an http proxy", After::ExecuteAnswerAgainSplit,
     Via::HttpProxy, Reuse::NoneAfterMessage},
    {"the last execute answer again, its record still arriving, through an https proxy", After::ExecuteAnswerAgainSplit,
     Via::HttpsProxy, Reuse::NoneAfterMessage},
    {"three bytes that are no record", After::NotARecord, Via::Direct, Reuse::NoneAfterMessage},
    {"three bytes that are no record through an https proxy", After::NotARecord, Via::HttpsProxy,
     Reuse::NoneAfterMessage},
    {"a certificate request, no certificate needed", After::CertificateRequest, Via::Direct, Reuse::NoneAfterMessage,
     After::Nothing, 3},
    {"a certificate request, a certificate required", After::CertificateRequired, Via::Direct, Reuse::NoneAfterMessage,
     After::Nothing, 3},
    {"a lone user_canceled alert", After::UserCanceled, Via::Direct, Reuse::NoneAfterMessage, After::Nothing, 3},
    {"a certificate request from an https proxy", After::Nothing, Via::HttpsProxy, Reuse::NoneAfterMessage,
     After::CertificateRequest, 3},
    {"a certificate request cut after 1 byte, no certificate needed", After::CertificateRequest, Via::Direct,
     Reuse::NoneAfterMessage, After::Nothing, 3, cut_after(1)},
    {"a certificate request cut after 1 byte, a certificate required", After::CertificateRequired, Via::Direct,
     Reuse::NoneAfterMessage, After::Nothing, 3, cut_after(1)},
    {"a certificate request cut after 4 bytes, no certificate needed", After::CertificateRequest, Via::Direct,
     Reuse::NoneAfterMessage, After::Nothing, 3, cut_after(4)},
    {"a certificate request cut after 4 bytes, a certificate required", After::CertificateRequired, Via::Direct,
     Reuse::NoneAfterMessage, After::Nothing, 3, cut_after(4)},
    {"a certificate request cut in half, no certificate needed", After::CertificateRequest, Via::Direct,
     Reuse::NoneAfterMessage, After::Nothing, 3, cut_after(kHalf)},
    {"a certificate request cut in half, a certificate required", After::CertificateRequired, Via::Direct,
     Reuse::NoneAfterMessage, After::Nothing, 3, cut_after(kHalf)},
    {"a session ticket cut in half", After::SessionTicket, Via::Direct, Reuse::Any, After::Nothing, 3,
     cut_after(kHalf)},
    {"a ticket and 2 bytes of a certificate request in one record, no certificate needed", After::CertificateRequest,
     Via::Direct, Reuse::NoneAfterMessage, After::Nothing, 3, after_a_ticket(2)},
    {"a ticket and 2 bytes of a certificate request in one record, a certificate required", After::CertificateRequired,
     Via::Direct, Reuse::NoneAfterMessage, After::Nothing, 3, after_a_ticket(2)},
};

// What a TLS 1.3 server sends after an answer decides whether the
// connection carries the next request. A session ticket or a key update
// leaves it live, and the next statements go out on it, each once. Anything
// else makes it unusable, and the next request goes out once on a new one:
// a close_notify; a certificate request (answered without a certificate,
// the connection would go on only with a server that takes none) or a lone
// user_canceled alert, both of which OpenSSL would take in its stride; the
// previous execute's answer again (read as the next answer, it would hand a
// statement its predecessor's result as a success), whole or with the rest
// of its record held back until the next request was sent; bytes that are
// no TLS. A message of which only a first record has arrived (its first 1
// or 4 bytes, or half of it, or its first 2 bytes after a whole ticket), the rest to follow once a request came, makes
// it unusable too, whatever the message: with a certificate request's first
// byte there the client's TLS would write the next statement on it and
// answer the certificate request after it once whole; with more, it would
// write nothing until the rest came. A ticket cut so costs a new
// connection; every statement is right.
// Through an https proxy the records on
// the socket are the proxy's: its own tickets and key updates leave the
// connection live, and anything of the service's in them makes it unusable,
// the service's tickets included (the proxy's TLS may have taken the
// service's message off the socket with the answer). The server's message
// is there to read before each request: what arrives after a request went
// out is beyond any check.
class MessageAfterAnAnswer : public IdleConnection, public ::testing::WithParamInterface<Case> {};

TEST_P(MessageAfterAnAnswer, OnlyATicketOrAKeyUpdateLeavesTheConnectionInUse) {
  const Case& c = GetParam();
  TlsFront front(shared_warehouse().http_port(), tls(), c.after, c.split);
  const Route route(c.via, tls(), c.proxy_after);
  TlsFront* const https_proxy = route.https_proxy.get();
  const TinyProxy* const http_proxy = route.http_proxy ? &*route.http_proxy : nullptr;
  // The message is on the client's socket: the proxies' own fronts
  // have had their bytes taken; through an http proxy, what the service
  // wrote as it is has arrived unread at the client.
  const auto settled = [&] {
    return front.settled() && (!https_proxy || https_proxy->settled()) &&
           (!http_proxy || unread_bytes_from(http_proxy->port()) >= front.counts().last_raw_message);
  };
  // An https proxy's message that leaves the connection unusable goes
  // once the client has nothing out, and is seen arrive on the client's
  // socket.
  const auto settle = [&] {
    if (!wait_until(settled, 30s)) return false;
    const size_t sent = https_proxy ? https_proxy->message_idle_tunnels() : 0;
    return sent == 0 || wait_until([&] { return unread_bytes_from(https_proxy->port()) >= sent; }, 30s);
  };
  // A statement that waits for the rest of a cut message fails in bounded
  // time.
  const std::optional<std::chrono::nanoseconds> timeout =
      c.split.first_bytes > 0 ? std::optional<std::chrono::nanoseconds>(20s) : std::nullopt;
  api::Session session = open(front.url(""), route.options, 0, timeout);
  for (int n = 1; n <= c.statements; ++n) {
    ASSERT_TRUE(settle());
    const int64_t since = last_seq();
    EXPECT_EQ(select_and_close(session, n, [&] { EXPECT_TRUE(settle()); }), std::to_string(n));
    EXPECT_EQ(ctl->log(since, "execute").size(), 1u) << "statement " << n;
  }
  ASSERT_TRUE(settle());
  EXPECT_TRUE(session.close().ok());
  ASSERT_TRUE(settle());  // the close's answer has its message
  // The front whose messages are judged: the service's, or an https
  // proxy's when the service sends nothing.
  const TlsFront& sender = c.after == After::Nothing && https_proxy ? *https_proxy : front;
  const TlsFront::Counts counts = sender.counts();
  EXPECT_EQ(front.counts().requests_on_unusable, 0u) << front.connections_text();
  if (https_proxy) {
    EXPECT_EQ(https_proxy->counts().requests_on_unusable, 0u) << https_proxy->connections_text();
  }
  switch (c.reuse) {
    case Reuse::One: EXPECT_EQ(counts.accepted, 1u) << sender.connections_text(); break;
    case Reuse::PerAnswer: EXPECT_EQ(counts.accepted, counts.answers) << sender.connections_text(); break;
    case Reuse::NoneAfterMessage:
      EXPECT_EQ(counts.accepted, counts.unusable_connections) << sender.connections_text();
      break;
    case Reuse::Any: break;
  }
}

// The case's words, as a test name.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  bool up = true;
  for (const char* p = info.param.what; *p != '\0'; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (std::isalnum(ch) == 0) {
      up = true;
      continue;
    }
    name += up ? static_cast<char>(std::toupper(ch)) : static_cast<char>(ch);
    up = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(IdleConnection, MessageAfterAnAnswer, ::testing::ValuesIn(kMessageCases), case_name);

// The background close of a drained statement meets the next statement's
// execute on a loop that may have one connection to the service: the execute
// waits inside libcurl for the close's connection, which libcurl hands it in
// the call in which the close finished, before the pool has let the close
// go. The server sends something right behind each answer, in the same TCP
// segment, so that it is on the socket before the client reads the answer:
// the last execute's answer again (read as the next execute's answer, it
// would hand a statement its predecessor's result as a success), or a
// certificate request. The connection is checked all the same: every
// statement reads its own result, runs once, and nothing goes out on a
// connection after such a message.
TEST_F(IdleConnection, AConnectionHandedFromACloseToTheNextExecuteIsCheckedToo) {
  struct Case {
    const char* what;
    After after;
    Via via;
  };
  const Case cases[] = {
      {"the last execute answer again", After::ExecuteAnswerAgain, Via::Direct},
      {"the last execute answer again through an http proxy", After::ExecuteAnswerAgain, Via::HttpProxy},
      {"the last execute answer again through an https proxy", After::ExecuteAnswerAgain, Via::HttpsProxy},
      {"a certificate request", After::CertificateRequest, Via::Direct},
  };
  struct CapReset {
    ~CapReset() { client::http::detail::set_host_connection_cap_for_tests(0); }
  } reset;
  client::http::detail::set_host_connection_cap_for_tests(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One loop, so that the close and the execute are in one pool, made
    // under the cap.
    runtime->shutdown(0ms);
    auto one_loop = api::Runtime::create("qmk-idle-test", 1);
    ASSERT_TRUE(one_loop.ok()) << one_loop.error().message;
    runtime.emplace(std::move(one_loop).value());
    TlsFront::Split together;
    together.with_answer = true;
    TlsFront front(shared_warehouse().http_port(), tls(), c.after, together);
    const Route route(c.via, tls());
    api::Session session = open(front.url(""), route.options);
    for (int n = 1; n <= 10; ++n) {
      const int64_t since = last_seq();
      EXPECT_EQ(select(session, n), std::to_string(n));
      EXPECT_EQ(ctl->log(since, "execute").size(), 1u) << "statement " << n;
    }
    EXPECT_TRUE(session.close().ok());
    EXPECT_EQ(front.counts().requests_on_unusable, 0u) << front.connections_text();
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
    const Route route(c.via, tls());
    // The connection seen closed is the one to nginx, or to the proxy, which
    // closes it when nginx closes its side of the tunnel.
    const uint16_t closing = route.http_proxy    ? route.http_proxy->port()
                             : route.https_proxy ? route.https_proxy->port()
                                                 : nginx.port();
    api::Session session = open(nginx.url(""), route.options);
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

// What libcurl itself says of a POST to `url` made on a connection of its
// own, no idle connection shut down first: its words for the fault that
// ends the request.
std::string libcurl_words(const std::string& url, const TlsMaterial& tls,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return "no easy handle";
  char words[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_CAINFO, tls.ca_cert.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, words);
  if (timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (code == CURLE_OK) return "no failure";
  return words[0] != '\0' ? words : curl_easy_strerror(code);
}

// A text with each run of digits as "#": a port or the milliseconds a
// failure took differ from one request to the next.
std::string without_numbers(const std::string& text) { return std::regex_replace(text, std::regex("[0-9]+"), "#"); }

// The service closed the idle connections, and the next execute's new
// connection then fails. Its error carries libcurl's own words for what
// ended it, as when no idle connection was shut down first: not the text of
// a write refused on the shut connection, nor the kind of failure alone.
TEST_F(IdleConnection, AFailureOfTheNextConnectionKeepsLibcurlsWords) {
  struct Case {
    const char* what;
    const char* action;  // the service's, as the execute arrives
    std::optional<std::chrono::milliseconds> timeout;
  };
  const Case cases[] = {
      {"a reset", "reset", std::nullopt},
      {"a close with nothing sent", "close", std::nullopt},
      {"no answer in time", "stall", 1000ms},
  };
  const uint16_t port = shared_warehouse().http_port();
  const boost::json::object execute = {{"kind", "execute"}, {"phase", "arrival"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boost::json::object fault = execute;
    fault["action"] = c.action;
    api::Session session = open(ctl->host(), std::nullopt, 0, c.timeout);
    EXPECT_EQ(select(session, 1), "1");
    ASSERT_NO_FATAL_FAILURE(reset_until_closed(port));
    ctl->add_fault(fault);
    api::Statement stmt = session.statement();
    stmt.set_sql("SELECT 2");
    auto executed = stmt.execute();
    ASSERT_FALSE(executed.ok());
    ctl->add_fault(fault);
    const std::string words = libcurl_words(ctl->host() + "/api/2.0/sql/statements", tls(), c.timeout);
    EXPECT_EQ(without_numbers(executed.error().message),
              without_numbers("HTTP request failed after 1 attempts: " + words));
  }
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
  // Told in libcurl's own words for what ended it, as when no idle
  // connection was shut down first, not by the write refused on the closed
  // connection.
  EXPECT_EQ(without_numbers(executed.error().message),
            without_numbers("HTTP request failed after 1 attempts: " + libcurl_words(nginx.url(""), tls())));
  EXPECT_TRUE(ctl->log(since, "execute").empty());
}

}  // namespace
}  // namespace quillmarsh::testing
