// Opening sessions against the local warehouse and what an open session
// does: close (once), transactions, the connection test, and the delete of
// a session nobody closed.
#include <gtest/gtest.h>

#include "client/zub/zub_rest_transport.h"
#include "support/session/session_fixture.h"

namespace quillmarsh::testing {
namespace {

namespace json = boost::json;

class SessionTest : public WarehouseTest {
 protected:
  Result<session::Session> try_open(session::SessionBuilder b) {
    return run(session::SessionBuilder::open(std::move(b)));
  }
  json::object session_record(const std::string& id) const {
    for (const auto& s : ctl->sessions()) {
      if (s.at("session_id").as_string() == id) return s.as_object();
    }
    return {};
  }
};

TEST_F(SessionTest, BuilderChecksComeFirstAndInOrder) {
  struct Case {
    std::function<void(session::SessionBuilder&)> fill;
    std::string message;
  };
  const Case cases[] = {
      {[](session::SessionBuilder& b) { b.http_path("https://h.test", "/sql/2.0/nothing"); },
       "http_path '/sql/2.0/nothing' does not match /sql/1.0/warehouses/{id} or /sql/1.0/endpoints/{id}"},
      {[](session::SessionBuilder& b) {
         b.connection(config::ConnectionConfig{"https://h.test", "wh", std::nullopt}).http_path("h", "/bad");
       },
       "http_path '/bad' does not match /sql/1.0/warehouses/{id} or /sql/1.0/endpoints/{id}"},
      {[](session::SessionBuilder& b) { b.auth(config::auth_config::Pat{"t"}); },
       "SessionBuilder requires `connection(...)` or `http_path(...)`"},
      {[](session::SessionBuilder& b) { b.http_path("https://h.test", "/sql/1.0/warehouses/abc"); },
       "SessionBuilder requires `auth(...)`"},
      {[](session::SessionBuilder& b) {
         b.http_path("https://h.test", "/bad").http_path("https://h.test", "/sql/1.0/endpoints/abc");
       },
       "SessionBuilder requires `auth(...)`"},
  };
  for (const Case& c : cases) {
    session::SessionBuilder b;
    c.fill(b);
    auto opened = try_open(std::move(b));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(opened.error().message, c.message);
  }
  // Outside a kernel runtime: refused before any traffic.
  boost::asio::io_context plain;
  std::optional<Result<session::Session>> outside;
  boost::asio::co_spawn(plain, session::SessionBuilder::open(builder()),
                        [&](std::exception_ptr, Result<session::Session> r) { outside.emplace(std::move(r)); });
  plain.run();
  ASSERT_TRUE(outside && !*outside);
  EXPECT_TRUE(outside->error().message.starts_with("Session::open must be called from a asio runtime context: "));
  EXPECT_EQ(ctl->counter("requests"), 0);
}

TEST_F(SessionTest, OpensWithDefaultsAndClosesOnce) {
  session::Session s = open();
  EXPECT_TRUE(s.is_open());
  EXPECT_TRUE(s.autocommit());
  const json::object record = session_record(s.session_id());
  EXPECT_TRUE(record.at("catalog").is_null());
  EXPECT_TRUE(record.at("open").as_bool());
  ASSERT_TRUE(run(s.close()));
  EXPECT_FALSE(s.is_open());
  ASSERT_TRUE(run(s.close()));  // no second request
  EXPECT_EQ(ctl->log(0, "delete_session").size(), 1u);
  EXPECT_FALSE(session_record(s.session_id()).at("open").as_bool());

  // A failing session creation is the transport's error, and opens nothing.
  ctl->add_fault({{"kind", "create_session"}, {"status", 404}, {"error_code", "RESOURCE_DOES_NOT_EXIST"}});
  auto refused = try_open(builder());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::NotFound);
  EXPECT_EQ(ctl->counter("open_sessions"), 0);
}

TEST_F(SessionTest, DefaultHttpSettings) {
  session::SessionBuilder b;
  b.http_path(ctl->host(), "/sql/1.0/warehouses/wh-test").auth(config::auth_config::Pat{"test-token"});
  session::Session s = open(std::move(b));
  auto zub = std::static_pointer_cast<client::zub::ZubRestTransport>(s.inner()->transport());
  const auto& http = zub->http_client();
  EXPECT_EQ(http->config().read_timeout, std::chrono::seconds(120));
  EXPECT_EQ(http->config().connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(http->config().max_connections_per_host, 100u);
  const auto& zub_retry = http->retry_config(client::retry::RetryCategory::Zub);
  EXPECT_EQ(zub_retry.min_wait, std::chrono::seconds(1));
  EXPECT_EQ(zub_retry.max_wait, std::chrono::seconds(60));
  EXPECT_EQ(zub_retry.overall_timeout, std::chrono::seconds(900));
  EXPECT_EQ(zub_retry.max_retries, 5u);
  EXPECT_EQ(zub->poll_config().poll_timeout, std::chrono::seconds(600));
  EXPECT_EQ(zub->poll_config().poll_interval, std::chrono::milliseconds(500));
  EXPECT_TRUE(s.inner()->ignore_transactions());
  ASSERT_TRUE(run(s.close()));
}

TEST_F(SessionTest, DroppedWithoutCloseIsDeletedOnTheServer) {
  std::string id;
  {
    session::Session s = open();
    id = s.session_id();
    auto stmt = s.statement();  // statements hold the state too
    s = open();                 // the first handle goes, the statement keeps the state
    EXPECT_TRUE(session_record(id).at("open").as_bool());
    ASSERT_TRUE(run(s.close()));
  }
  // The last holder (the statement) went at the end of the scope.
  ASSERT_TRUE(ctl->wait_for_counter("open_sessions", 0));
  EXPECT_FALSE(session_record(id).at("open").as_bool());

  // A failed explicit close leaves the background delete to try again.
  session::Session s = open();
  ctl->add_fault({{"kind", "delete_session"}, {"status", 400}, {"count", 1}});
  // The transport reports a failed delete as success; the session is then
  // closed and is not deleted again.
  ASSERT_TRUE(run(s.close()));
  EXPECT_FALSE(s.is_open());
}

TEST_F(SessionTest, QueuedDeletesRunBeforeTheRuntimeStops) {
  // Deletes that need a retry (after a short pause), still on their way
  // when the runtime is asked to stop.
  ctl->add_fault({{"kind", "delete_session"}, {"status", 503}, {"delay_ms", 100}, {"count", 3}});
  for (int i = 0; i < 3; ++i) (void)open().session_id();  // each dropped at once
  rt->shutdown(session::kSessionRuntimeDrain);
  EXPECT_EQ(ctl->counter("sessions_deleted"), 3);
  EXPECT_EQ(ctl->counter("open_sessions"), 0);
  // Released after the runtime stopped: the delete is skipped, nothing breaks.
  std::optional<session::Session> late;
  {
    auto other_rt = util::runtime::Runtime::create("qmk-test", 2);
    std::swap(rt, other_rt);
    late.emplace(open());
    std::swap(rt, other_rt);
    other_rt->shutdown();
  }
  late.reset();
  EXPECT_EQ(ctl->counter("open_sessions"), 1);
}

TEST_F(SessionTest, TransactionsAndTheConnectionTest) {
  // Without defaults transactions are ignored: nothing is sent.
  session::Session ignoring = open();
  ASSERT_TRUE(run(ignoring.commit()));
  ASSERT_TRUE(run(ignoring.rollback()));
  ASSERT_TRUE(run(ignoring.set_autocommit(false)));
  EXPECT_TRUE(ignoring.autocommit());
  EXPECT_TRUE(ctl->log(0, "execute").empty());
  ASSERT_TRUE(run(ignoring.test_connection()));
  ASSERT_EQ(ctl->log(0, "execute").size(), 1u);
  EXPECT_NE(ctl->log(0, "execute")[0].at("body").as_string().find("\"statement\":\"SELECT 1\""), std::string::npos);

  session::SessionBuilder b = builder();
  b.defaults(session::DefaultOpts{"memory", "main", false});
  session::Session s = open(std::move(b));
  EXPECT_EQ(session_record(s.session_id()).at("catalog").as_string(), "memory");
  ctl->add_script({{"match", "SET AUTOCOMMIT = FALSE"},
                   {"final_state", "FAILED"},
                   {"error", json::object{{"error_code", "NOT_ALLOWED"}, {"message", "no"}}},
                   {"times", 1}});
  auto refused = run(s.set_autocommit(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no");
  EXPECT_TRUE(s.autocommit());
  ASSERT_TRUE(run(s.set_autocommit(false)));
  EXPECT_FALSE(s.autocommit());
  EXPECT_FALSE(session_record(s.session_id()).at("autocommit").as_bool());
  ASSERT_TRUE(run(s.commit()));
  ASSERT_TRUE(run(s.rollback()));
  std::vector<std::string> sent;
  for (const auto& e : ctl->statements()) sent.emplace_back(e.at("sql").as_string());
  EXPECT_EQ(sent, (std::vector<std::string>{"SELECT 1", "SET AUTOCOMMIT = FALSE", "SET AUTOCOMMIT = FALSE", "COMMIT",
                                            "ROLLBACK"}));
  EXPECT_TRUE(no_open_statements());
}

}  // namespace
}  // namespace quillmarsh::testing
