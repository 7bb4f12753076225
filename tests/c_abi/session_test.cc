// Opening sessions from a configuration handle, and the session calls,
// against the local warehouse.
#include <thread>

#include "c_abi/c_abi_fixture.h"
#include "c_abi/handles.h"
#include "c_abi/session_open.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::testing {
namespace {

using SessionOpen = CAbiWarehouseTest;
using SessionCalls = CAbiWarehouseTest;

TEST_F(SessionOpen, NullArguments) {
  EXPECT_EQ(kernel_session_open(nullptr, nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_session_open: config and out must be non-null");
  // With a NULL out the configuration is consumed all the same.
  KernelSessionConfig* c = config();
  EXPECT_EQ(kernel_session_open(c, nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_session_open: config and out must be non-null");
  EXPECT_FALSE(c_abi::handle_is(c, c_abi::HandleKind::Config));
}

TEST_F(SessionOpen, RefusalsBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(KernelSessionConfig*)> fill;
    std::string message;
  } cases[] = {
      {"nothing set", [](KernelSessionConfig*) {},
       "session config requires a connection (set_warehouse or set_http_path)"},
      {"no auth", [](KernelSessionConfig* c) { kernel_session_config_set_warehouse(c, "http://127.0.0.1:9", "w"); },
       "session config requires auth (set_auth_pat, set_auth_m2m, set_auth_m2m_jwt, or set_auth_u2m)"},
      // The connection is built before the authentication.
      {"bad path, empty token",
       [](KernelSessionConfig* c) {
         kernel_session_config_set_http_path(c, "http://127.0.0.1:9", "/sql/2.0/clusters/x");
         kernel_session_config_set_auth_pat(c, "");
       },
       "http_path '/sql/2.0/clusters/x' does not match /sql/1.0/warehouses/{id} or /sql/1.0/endpoints/{id}"},
      {"empty token",
       [](KernelSessionConfig* c) {
         kernel_session_config_set_http_path(c, "http://127.0.0.1:9", "/sql/1.0/warehouses/x");
         kernel_session_config_set_auth_pat(c, "");
       },
       config::auth_config::pat("", std::nullopt).error().message},
  };
  const int64_t before = log_position();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelSessionConfig* cfg = nullptr;
    ASSERT_EQ(kernel_session_config_new(&cfg), 0);
    c.fill(cfg);
    KernelSession* s = nullptr;
    EXPECT_EQ(kernel_session_open(cfg, &s), 1);
    EXPECT_EQ(last_message(), c.message);
    EXPECT_EQ(s, nullptr);
  }
  EXPECT_EQ(log_position(), before);
}

TEST_F(SessionOpen, AnAzureServicePrincipalPassesTheAuthenticationCheck) {
  c_abi::SessionConfigRecord r;
  r.connection = c_abi::ConnectionSpec{c_abi::ConnectionSpec::Warehouse{"example.test", "w"}};
  r.auth = c_abi::AuthSpec{c_abi::AuthSpec::AzureSp{"client", "secret", std::nullopt, std::nullopt}};
  Result<api::SessionOptions> options = c_abi::options_from_record(r);
  ASSERT_TRUE(options.has_value());
  EXPECT_FALSE(api::check_auth(options->auth));
}

TEST_F(SessionOpen, RetryCountReachesTheStatementRequests) {
  for (uint32_t retries : {0u, 3u}) {
    SCOPED_TRACE(retries);
    ctl->reset();
    KernelSessionConfig* c = config();
    ASSERT_EQ(kernel_session_config_set_retry_config(c, 1, 2, retries, 0), 0);
    KernelSession* s = open(c);
    // Statement submissions are retried on 429 only (they are not idempotent).
    ctl->add_fault({{"kind", "execute"}, {"status", 429}, {"count", 10}});
    KernelStatement* stmt = nullptr;
    ASSERT_EQ(kernel_session_new_statement(s, &stmt), 0);
    ASSERT_EQ(kernel_statement_set_sql(stmt, "SELECT 1"), 0);
    KernelExecutedStatement* exec = nullptr;
    EXPECT_NE(kernel_statement_execute(stmt, &exec), 0);
    EXPECT_EQ(requests("execute"), retries + 1);
    ctl->clear_faults();
    kernel_statement_close(stmt);
    EXPECT_EQ(kernel_session_close(s), 0);
  }
}

TEST_F(SessionOpen, CustomHeadersAndSessionConfReachTheService) {
  KernelSessionConfig* c = config();
  ASSERT_EQ(kernel_session_config_set_custom_header(c, "X-Cabi-Test", "yes"), 0);
  ASSERT_EQ(kernel_session_config_set_session_conf(c, "ANSI_MODE", "true"), 0);
  // A client-side result key is consumed by the client, not sent.
  ASSERT_EQ(kernel_session_config_set_session_conf(c, "complex_types_as_json", "true"), 0);
  session = open(c);
  boost::json::array created = ctl->log(0, "create_session");
  ASSERT_EQ(created.size(), 1u);
  bool header_seen = false;
  for (const auto& h : created[0].as_object().at("headers").as_array()) {
    header_seen = header_seen || (h.as_array()[0].as_string() == "X-Cabi-Test" && h.as_array()[1].as_string() == "yes");
  }
  EXPECT_TRUE(header_seen);
  boost::json::array sessions = ctl->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& confs = sessions[0].as_object().at("session_confs").as_object();
  EXPECT_TRUE(confs.contains("ANSI_MODE"));
  EXPECT_FALSE(confs.contains("complex_types_as_json"));
}

TEST_F(SessionOpen, AWarehouseByIdIsSentAsGiven) {
  KernelSessionConfig* c = config();
  // No HTTP path is parsed: the id goes out unchanged, the host normalised.
  ASSERT_EQ(kernel_session_config_set_warehouse(c, (ctl->host() + "/").c_str(), "c-abi.by-id"), 0);
  session = open(c);
  boost::json::array sessions = ctl->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].as_object().at("warehouse_id").as_string(), "c-abi.by-id");
}

TEST_F(SessionCalls, TransactionsIgnoredByDefaultSendNothing) {
  session = open();
  const int64_t before = log_position();
  EXPECT_EQ(kernel_session_commit(session), 0);
  EXPECT_EQ(kernel_session_rollback(session), 0);
  EXPECT_EQ(kernel_session_set_autocommit(session, false), 0);
  bool flag = false;
  EXPECT_EQ(kernel_session_get_autocommit(session, &flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(log_position(), before);
  EXPECT_EQ(kernel_session_is_open(session, &flag), 0);
  EXPECT_TRUE(flag);
}

TEST_F(SessionCalls, AutocommitFollowsOnlySuccessfulStatements) {
  KernelSessionConfig* c = config();
  ASSERT_EQ(kernel_session_config_set_ignore_transactions(c, false), 0);
  session = open(c);
  bool flag = true;
  ctl->add_script({{"match", "SET AUTOCOMMIT = FALSE"},
                   {"final_state", "FAILED"},
                   {"times", 1},
                   {"error", {{"error_code", "BAD_REQUEST"}, {"message", "not now"}}}});
  EXPECT_EQ(kernel_session_set_autocommit(session, false), 13);
  EXPECT_EQ(kernel_session_get_autocommit(session, &flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(kernel_session_set_autocommit(session, false), 0);
  EXPECT_EQ(kernel_session_get_autocommit(session, &flag), 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(kernel_session_commit(session), 0);
  EXPECT_EQ(kernel_session_test(session), 0);
  std::vector<std::string> sqls;
  for (const auto& s : ctl->statements()) sqls.emplace_back(s.as_object().at("sql").as_string());
  EXPECT_EQ(sqls, (std::vector<std::string>{"SET AUTOCOMMIT = FALSE", "SET AUTOCOMMIT = FALSE", "COMMIT", "SELECT 1"}));
}

TEST_F(SessionCalls, ArgumentChecks) {
  session = open();
  EXPECT_EQ(kernel_session_get_autocommit(nullptr, nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_session_get_autocommit: session must not be null");
  EXPECT_EQ(kernel_session_is_open(session, nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_session_is_open: out must not be null");
  EXPECT_EQ(kernel_session_new_statement(session, nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_session_new_statement: session and out must be non-null");
  for (auto [call, name] : {std::pair{&kernel_session_commit, "kernel_session_commit"},
                            std::pair{&kernel_session_rollback, "kernel_session_rollback"},
                            std::pair{&kernel_session_test, "kernel_session_test"},
                            std::pair{&kernel_session_close, "kernel_session_close"}}) {
    EXPECT_EQ(call(nullptr), 1);
    EXPECT_EQ(last_message(), std::string(name) + ": session must not be null");
  }
}

TEST_F(SessionCalls, AStatementOutlivesItsSessionHandle) {
  session = open();
  KernelStatement* stmt = nullptr;
  ASSERT_EQ(kernel_session_new_statement(session, &stmt), 0);
  EXPECT_EQ(kernel_session_close(session), 0);
  session = nullptr;
  EXPECT_TRUE(ctl->wait_for([](const boost::json::object& c) { return c.at("open_sessions").as_int64() == 0; }));
  EXPECT_EQ(kernel_statement_close(stmt), 0);
}

TEST_F(SessionCalls, CloseRefusedOnALibraryThreadStillReleasesTheHandle) {
  KernelSession* s = open();
  std::pair<int32_t, std::string> outcome;
  on_library_thread([&] { outcome = {kernel_session_close(s), last_message()}; });
  EXPECT_EQ(outcome.first, 10);
  EXPECT_EQ(outcome.second.rfind("kernel C ABI called from within a asio runtime thread", 0), 0u);
  EXPECT_FALSE(c_abi::handle_is(s, c_abi::HandleKind::Session));
  // The last reference went: the server session is deleted in the background.
  EXPECT_TRUE(ctl->wait_for([](const boost::json::object& c) { return c.at("sessions_deleted").as_int64() == 1; }));
}

}  // namespace
}  // namespace quillmarsh::testing
