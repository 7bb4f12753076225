/*
 * Follows telemetry from the calls on a connection to the JSON an exporter receives: which
 * settings give a working runtime, how connection and system facts fill a record, how events are
 * numbered and how statement observers report. The fixture opens runtimes on a fake exporter and a
 * host name of its own, because clients are shared and counted per host in a global manager. Tests
 * emit first, then finish the connection, which flushes it, and compare the collected records.
 * Tests of observers alone use a recording connection and need no client.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "telemetry/connection_telemetry.h"
#include "telemetry/statement.h"
#include "telemetry_fixture.h"
#include "util/time.h"

namespace quillmarsh::telemetry {
namespace {

using namespace testing;
namespace json = boost::json;

// With every member given, there is nothing left to fill from the machine or the environment, so
// records built from this are the same everywhere. The values are positional; OperationRecordJson
// shows which member each one reaches.
DriverSystemConfiguration full_system_configuration() {
  return DriverSystemConfiguration{"9.9", "rt", "1", "vendor", "os", "5.0", "arm64", "drv", "app", "C", "UTF-8", "p"};
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the variable changes, because the buffer
    // returned by getenv may not survive setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value asks for the variable to be absent, which is different from setting it to an
    // empty text.
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, so it is removed again instead of
    // being left behind as an empty one.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ConnectionTelemetryTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::runtime::Runtime> rt = util::runtime::Runtime::create("qmk-test", 2);
  std::shared_ptr<FakeExporter> exporter = std::make_shared<FakeExporter>();
  // The unique host gives each test its own entry in the global client manager, so reference
  // counts of different tests do not mix. The organisation id is text here and becomes the number
  // 42 in a record.
  TelemetryConnectionInfo info{unique_host("conn"), "wh1", std::string("42"), AuthMethod::Pat};

  // Two calls in one test share host and exporter, which FinishTwiceReleasesOnce depends on.
  // Passing nullopt for sys leaves the system description to the defaults.
  TelemetryRuntime open(std::string session_id, TelemetryConfig c = enabled_settings(),
                        std::optional<DriverSystemConfiguration> sys = full_system_configuration()) {
    return TelemetryRuntime::with_exporter(c, info, std::move(sys), exporter, std::move(session_id));
  }

  // Flushes and releases the connection, then returns its records in order.
  std::vector<json::value> finish_and_collect(const TelemetryRuntime& t) {
    // finish both sends what is queued and gives up the connection's reference to its client, so a
    // test calls this after its last emit.
    run_on(*rt, t.connection()->finish());
    return exporter->logs();
  }
};

TEST_F(ConnectionTelemetryTest, SettingsThatCannotDriveAClientGiveNoOp) {
  struct Case {
    const char* what;
    void (*change)(TelemetryConfig&);
    bool real;
  };
  // Disabled telemetry or a zero batch size, interval or close timeout gives a no-op. A zero retry
  // delay or breaker threshold does not stop a client from being made.
  const Case cases[] = {
      {"disabled", [](TelemetryConfig& c) { c.enabled = false; }, false},
      {"batch 0", [](TelemetryConfig& c) { c.batch_size = 0; }, false},
      {"interval 0", [](TelemetryConfig& c) { c.flush_interval = {}; }, false},
      {"close timeout 0", [](TelemetryConfig& c) { c.close_flush_timeout = {}; }, false},
      {"retry delay 0", [](TelemetryConfig& c) { c.retry_delay = {}; }, true},
      {"breaker threshold 0", [](TelemetryConfig& c) { c.circuit_breaker_threshold = 0; }, true},
  };
  for (const auto& c : cases) {
    // A new host keeps the client of this case apart from the one made with the settings of the
    // case before.
    info.host = unique_host("noop");
    TelemetryConfig cfg = enabled_settings();
    c.change(cfg);
    TelemetryRuntime t = open("s", cfg);
    // A null session is the mark of a no-op connection.
    EXPECT_EQ(t.connection()->session() != nullptr, c.real) << c.what;
    const StatementTelemetry st = t.statement_observer(StatementType::SQL, OperationType::EXECUTE_STATEMENT);
    // No-op handles share one observer, so comparing with it is enough to tell them from real
    // ones.
    EXPECT_EQ(st.observer() == NoOpObserver::shared(), !c.real) << c.what;
    // The same calls are made in every case. A no-op has to accept them without effect, while a
    // real runtime yields one statement record and one operation record, hence the 2 below.
    st.finalize(nullptr);
    t.connection()->emit_operation(OperationType::CREATE_SESSION, std::chrono::milliseconds(1), nullptr);
    run_on(*rt, t.connection()->finish());
    EXPECT_EQ(exporter->logs().size(), c.real ? 2u : 0u) << c.what;
    // An exporter keeps its logs, so without a new one the next case would start with the records
    // of this one.
    exporter = std::make_shared<FakeExporter>();
  }
}

TEST(TelemetryRuntimeTest, WorkspaceIds) {
  // The whole text must be a decimal number that fits int64_t, with an optional sign. Trailing
  // letters and leading spaces are refused, and a value out of range is not clamped: one above
  // INT64_MAX gives 0. Since failures and absence both give 0, a caller cannot tell them from a
  // real id of 0.
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {"12345", 12345},
      {"+7", 7},
      {"-3", -3},
      {"", 0},
      {"-", 0},
      {"12a", 0},
      {" 1", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {std::nullopt, 0},
  };
  for (const auto& [org, id] : cases) EXPECT_EQ(parse_workspace_id(org), id) << org.value_or("<none>");
}

TEST(TelemetryRuntimeTest, SystemConfigurationDefaults) {
  // The default locale comes from LANG, so it is pinned before the text is compared.
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  const auto d = system_configuration_with_defaults(std::nullopt);
  // Comparing text makes the member order count too. The runtime version, OS version and client
  // application name have no default and are left out, not written as null. The expected values
  // hold for a GNU build on Linux x86_64.
  EXPECT_EQ(json::serialize(to_json(d)),
            fmt::format(R"({{"driver_version":"{}","runtime_name":"C++","runtime_vendor":"GNU",)"
                        R"("os_name":"linux","os_arch":"x86_64","driver_name":"Quillmarsh SQL Kernel",)"
                        R"("locale_name":"de_DE.UTF-8","char_set_encoding":"UTF-8","process_name":"{}"}})",
                        QMK_VERSION, program_invocation_name));

  // Given fields win, an empty text included; absent ones take defaults.
  DriverSystemConfiguration given;
  given.driver_name = "";
  given.os_version = "6.1";
  const auto g = system_configuration_with_defaults(given);
  EXPECT_EQ(g.driver_name, "");
  EXPECT_EQ(g.os_version, "6.1");
  EXPECT_EQ(g.driver_version, QMK_VERSION);
  EXPECT_EQ(g.runtime_version, std::nullopt);
  EXPECT_EQ(g.client_app_name, std::nullopt);
  // A complete description comes back unchanged, so defaults go only into absent members.
  EXPECT_EQ(system_configuration_with_defaults(full_system_configuration()), full_system_configuration());
}

TEST(TelemetryRuntimeTest, LocaleFromLang) {
  // An empty LANG counts the same as an unset one. The byte ff cannot occur in UTF-8, so a value
  // holding it is dropped before it can reach the JSON.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en_US.UTF-8", "en_US.UTF-8"}, {"", std::nullopt}, {nullptr, std::nullopt}, {"x\xff", std::nullopt}};
  for (const auto& [value, expected] : cases) {
    // Lives for one round, so LANG is restored before the next value is applied.
    ScopedEnv lang("LANG", value);
    EXPECT_EQ(system_configuration_with_defaults(std::nullopt).locale_name, expected) << (value ? value : "unset");
  }
}

TEST(TelemetryRuntimeTest, AuthenticationMethods) {
  struct Case {
    AuthMethod method;
    const char* type;
    const char* mech;
    const char* flow;  // null: absent
  };
  // Five of the seven methods report the mechanism OAUTH, and three of those also share a flow, so
  // auth_type is the member that tells them apart.
  const Case cases[] = {
      {AuthMethod::Pat, "pat", "PAT", "TOKEN_PASSTHROUGH"},
      {AuthMethod::OAuthM2M, "oauth-m2m", "OAUTH", "CLIENT_CREDENTIALS"},
      {AuthMethod::OAuthU2M, "oauth-u2m", "OAUTH", "BROWSER_BASED_AUTHENTICATION"},
      {AuthMethod::AzureServicePrincipal, "azure-sp-m2m", "OAUTH", "CLIENT_CREDENTIALS"},
      {AuthMethod::OAuthM2MPrivateKey, "oauth-m2m-jwt", "OAUTH", "CLIENT_CREDENTIALS"},
      {AuthMethod::OAuthFederation, "oauth-federation", "OAUTH", nullptr},
      {AuthMethod::External, "external", "OTHER", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_type_name(c.method), c.type);
    const json::object p = to_json(connection_parameters({"h", "w", std::nullopt, c.method}));
    EXPECT_EQ(p.at("auth_mech"), c.mech) << c.type;
    if (c.flow != nullptr) {
      EXPECT_EQ(p.at("auth_flow"), c.flow) << c.type;
    } else {
      // Federation and external authentication have no flow, and the key must then be missing
      // altogether. The test asks contains, because at() would throw on a missing key.
      EXPECT_FALSE(p.contains("auth_flow")) << c.type;
    }
  }
}

// The configuration's variant order decides the method; an endpoints-form
// HTTP path is still reported in the warehouses form.
TEST(TelemetryRuntimeTest, InfoFromConfiguration) {
  // The o parameter of the query supplies the organisation id, 99, and the last path segment, ep7,
  // becomes the warehouse in the reported path.
  auto conn = config::ConnectionConfig::from_http_path("https://h.example", "/sql/1.0/endpoints/ep7?o=99");
  ASSERT_TRUE(conn.has_value());
  // Entry i belongs to alternative i of the AuthConfig variant. Adding or moving an alternative
  // means changing this array and the next one together.
  const AuthMethod expected[] = {AuthMethod::Pat,
                                 AuthMethod::OAuthM2M,
                                 AuthMethod::OAuthU2M,
                                 AuthMethod::AzureServicePrincipal,
                                 AuthMethod::OAuthM2MPrivateKey,
                                 AuthMethod::OAuthFederation,
                                 AuthMethod::External};
  // The alternatives are built by index with default contents, because the choice of method rests
  // on which alternative is held and not on what it contains.
  const config::AuthConfig auths[] = {
      config::AuthConfig(std::in_place_index<0>), config::AuthConfig(std::in_place_index<1>),
      config::AuthConfig(std::in_place_index<2>), config::AuthConfig(std::in_place_index<3>),
      config::AuthConfig(std::in_place_index<4>), config::AuthConfig(std::in_place_index<5>),
      config::AuthConfig(std::in_place_index<6>)};
  for (size_t i = 0; i < std::size(auths); ++i) {
    const TelemetryConnectionInfo info = connection_info(*conn, auths[i]);
    EXPECT_EQ(info.auth, expected[i]) << i;
    EXPECT_EQ(info.host, "https://h.example");
    EXPECT_EQ(parse_workspace_id(info.org_id), 99);
    EXPECT_EQ(connection_parameters(info).http_path, "/sql/1.0/warehouses/ep7");
  }
}

TEST_F(ConnectionTelemetryTest, OperationRecordJson) {
  TelemetryRuntime t = open("sess-1");
  // The timestamp is read from the clock during the emit, so it is checked against readings taken
  // before and after, then copied into the expected JSON so that the rest can be compared exactly.
  const int64_t before = util::epoch_millis_now();
  const Error failure = Error::make(ErrorCode::Unavailable).with_message("server said no");
  // The duration of 1500.999 ms is cut to 1500 in the record, not rounded up to 1501.
  t.connection()->emit_operation(OperationType::DELETE_SESSION, std::chrono::microseconds(1'500'999), &failure);
  const int64_t after = util::epoch_millis_now();
  auto logs = finish_and_collect(t);
  ASSERT_EQ(logs.size(), 1u);
  const int64_t ts = logs[0].at("context").at("timestamp_millis").as_int64();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // Equality of Boost.JSON objects ignores member order, so this checks contents alone. Being an
  // exact match, it also shows that the error's message is not sent. Doubled braces are how fmt
  // writes a single one.
  const json::value expected = json::parse(fmt::format(R"({{
    "workspace_id": 42,
    "frontend_log_event_id": "sess-1-1",
    "context": {{"client_context": {{"user_agent": "quillmarsh-sql-kernel/{}"}}, "timestamp_millis": {}}},
    "entry": {{"sql_driver_log": {{
      "session_id": "sess-1",
      "system_configuration": {{"driver_version": "9.9", "runtime_name": "rt", "runtime_version": "1",
        "runtime_vendor": "vendor", "os_name": "os", "os_version": "5.0", "os_arch": "arm64", "driver_name": "drv",
        "client_app_name": "app", "locale_name": "C", "char_set_encoding": "UTF-8", "process_name": "p"}},
      "driver_connection_params": {{"http_path": "/sql/1.0/warehouses/wh1", "mode": "ZUB",
        "host_info": {{"host_url": "{}"}}, "auth_mech": "PAT", "auth_flow": "TOKEN_PASSTHROUGH",
        "enable_arrow": true, "enable_direct_results": true, "auto_commit": true}},
      "auth_type": "pat",
      "sql_operation": {{"operation_detail": {{"operation_type": "DELETE_SESSION", "is_internal_call": false}}}},
      "error_info": {{"error_name": "Unavailable"}},
      "operation_latency_ms": 1500
    }}}}
  }})",
                                                       QMK_VERSION, ts, info.host));
  EXPECT_EQ(logs[0], expected);
}

// The VERSION of the project() call in the top CMakeLists.txt.
std::string project_version() {
  // The version is read from the build script and not from QMK_VERSION, so a difference between
  // the two makes the test fail.
  const std::string lists = quillmarsh::testing::read_file(std::string(QMK_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  // The group captures the digits and dots after VERSION. Without a match the result is empty,
  // which the calling test rejects first.
  if (!std::regex_search(lists, m, std::regex(R"(project\(quillmarsh_sql_kernel VERSION ([0-9.]+))"))) return "";
  return m[1];
}

// Without a caller's description a record names the project's version, as
// the driver version and in the user agent.
TEST_F(ConnectionTelemetryTest, RecordsNameTheProjectsVersion) {
  const std::string version = project_version();
  ASSERT_FALSE(version.empty());
  // By default open passes a full description with version 9.9, which would hide the built-in
  // version, so nullopt is needed here.
  TelemetryRuntime t = open("ver", enabled_settings(), std::nullopt);
  t.connection()->emit_operation(OperationType::CREATE_SESSION, {}, nullptr);
  auto logs = finish_and_collect(t);
  ASSERT_EQ(logs.size(), 1u);
  const json::value& system = logs[0].at("entry").at("sql_driver_log").at("system_configuration");
  EXPECT_EQ(system.at("driver_version").as_string(), version);
  EXPECT_EQ(logs[0].at("context").at("client_context").at("user_agent").as_string(),
            "quillmarsh-sql-kernel/" + version);
}

TEST_F(ConnectionTelemetryTest, StatementRecordJson) {
  TelemetryRuntime t = open("sess-2");
  StatementTelemetryState s;
  s.statement_id = "st-9";
  // Seven chunks are present and five were iterated. The first took 12 ms and the slowest 40.9 ms,
  // which is written as 40. The last figure, the sum of download times, is absent and so has no
  // key in chunk_details.
  s.chunk_metrics = ChunkMetrics{7, 5, std::chrono::milliseconds(12), std::chrono::microseconds(40'900), std::nullopt};
  s.poll_latency = std::chrono::milliseconds(550);
  s.result_set_ready_latency = std::chrono::milliseconds(80);
  s.poll_count = 3;
  s.is_internal_call = false;
  s.is_compressed = true;
  s.statement_type = StatementType::SQL;
  s.execution_result = ExecutionResultFormat::EXTERNAL_LINKS;
  s.operation_type = OperationType::EXECUTE_STATEMENT;
  // Recognisable words are placed in the message here and in error_code below, so the searches at
  // the end would find them if either were copied into the record.
  Error failure = Error::make(ErrorCode::SqlError).with_message("SELECT secret_column FROM t");
  failure.sql_state = "42703";
  failure.error_code = "BAD_COLUMN";
  t.connection()->emit_statement_operation(s, std::chrono::seconds(2), &failure);
  auto logs = finish_and_collect(t);
  ASSERT_EQ(logs.size(), 1u);
  const json::value& log = logs[0].at("entry").at("sql_driver_log");
  EXPECT_EQ(log.at("sql_statement_id"), "st-9");
  EXPECT_EQ(log.at("sql_operation"), json::parse(R"({
      "statement_type": "SQL", "is_compressed": true, "execution_result": "EXTERNAL_LINKS",
      "chunk_details": {"initial_chunk_latency_millis": 12, "slowest_chunk_latency_millis": 40,
                        "total_chunks_present": 7, "total_chunks_iterated": 5},
      "result_latency": {"result_set_ready_latency_millis": 80},
      "operation_detail": {"n_operation_status_calls": 3, "operation_status_latency_millis": 550,
                           "operation_type": "EXECUTE_STATEMENT", "is_internal_call": false}})"));
  // The SQLSTATE travels in the member named stack_trace; no trace is involved.
  EXPECT_EQ(log.at("error_info"), json::parse(R"({"error_name": "SqlError", "stack_trace": "42703"})"));
  EXPECT_EQ(log.at("operation_latency_ms"), 2000);
  // Nothing of the error but its kind and SQLSTATE leaves the process.
  const std::string text = exporter->requests()[0].proto_logs[0];
  // The search covers the raw text of the record, so it does not matter which member might carry
  // the word.
  EXPECT_EQ(text.find("secret_column"), std::string::npos);
  EXPECT_EQ(text.find("BAD_COLUMN"), std::string::npos);
}

TEST_F(ConnectionTelemetryTest, EventIdsCountOperationsAndStatementsTogether) {
  TelemetryRuntime t = open("abc");
  for (int i = 0; i < 3; ++i) t.connection()->emit_operation(OperationType::CREATE_SESSION, {}, nullptr);
  t.connection()->emit_statement_operation(StatementTelemetryState{}, {}, nullptr);
  t.connection()->emit_operation(OperationType::DELETE_SESSION, {}, nullptr);
  auto logs = finish_and_collect(t);
  ASSERT_EQ(logs.size(), 5u);
  for (size_t i = 0; i < logs.size(); ++i) {
    // Numbering starts at 1, so the five records must read abc-1 to abc-5 in the order of the
    // calls, with the statement as abc-4.
    EXPECT_EQ(logs[i].at("frontend_log_event_id").as_string(), fmt::format("abc-{}", i + 1));
  }
}

TEST_F(ConnectionTelemetryTest, ConcurrentEmitsGetUniqueNumbers) {
  TelemetryRuntime t = open("c");
  // Four threads with 50 emits each make 200 records, and so 200 numbers.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) t.connection()->emit_operation(OperationType::LIST_TABLES, {}, nullptr);
    });
  }
  // The threads must end before finish, or records emitted after it would come too late to be
  // collected.
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& l : finish_and_collect(t)) ids.insert(std::string(l.at("frontend_log_event_id").as_string()));
  // A number given out twice would leave the set smaller than 200. The check for c-200 then
  // confirms that the count reached its full value.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(ids.contains(fmt::format("c-{}", kThreads * kEach)));
}

TEST_F(ConnectionTelemetryTest, FinishTwiceReleasesOnce) {
  TelemetryRuntime a = open("a");
  TelemetryRuntime b = open("b");
  // Both runtimes name the same host, so they share one client that carries two references.
  EXPECT_EQ(TelemetryClientManager::global().ref_count(info.host), 2u);
  a.connection()->emit_operation(OperationType::CREATE_SESSION, {}, nullptr);
  run_on(*rt, a.connection()->finish());
  // Were the reference given back on each call, this second finish would take away the one that b
  // still holds.
  run_on(*rt, a.connection()->finish());
  EXPECT_EQ(TelemetryClientManager::global().ref_count(info.host), 1u);
  // The repeated finish exports nothing either; the single call is the one that sent the record of
  // a.
  EXPECT_EQ(exporter->calls(), 1u);
  run_on(*rt, b.connection()->finish());
  EXPECT_EQ(TelemetryClientManager::global().ref_count(info.host), 0u);
}

// ---------------------------------------------------------------- observers

// Counts what observers report, without a client.
class RecordingConnection final : public ConnectionTelemetry {
 public:
  // Whether there was an error is stored as a flag, because the error belongs to the caller and
  // its pointer need not stay valid after the call.
  struct Emitted {
    StatementTelemetryState state;
    std::chrono::nanoseconds total;
    bool had_error;
  };
  // Returns a context that is not null, as a real connection does; null would mark a no-op.
  std::shared_ptr<const TelemetrySessionContext> session() const override { return context_; }
  void emit_operation(OperationType, std::chrono::nanoseconds, const Error*) override {}
  void emit_statement_operation(StatementTelemetryState state, std::chrono::nanoseconds total,
                                const Error* error) override {
    // If finalize ever reported from two threads at once, the lock lets the test see a count of 2
    // instead of a damaged vector.
    std::lock_guard lock(mu_);
    emitted_.push_back({std::move(state), total, error != nullptr});
  }
  asio::awaitable<void> finish() override { co_return; }
  std::vector<Emitted> emitted() const {
    // The copy is made under the lock, so the caller can examine it without holding anything.
    std::lock_guard lock(mu_);
    return emitted_;
  }

 private:
  std::shared_ptr<const TelemetrySessionContext> context_ = std::make_shared<TelemetrySessionContext>();
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
};

TEST(StatementObserverTest, FinalizeReportsOnceEvenFromTwoThreads) {
  auto conn = std::make_shared<RecordingConnection>();
  auto st = StatementTelemetry::create(conn, StatementType::SQL, OperationType::EXECUTE_STATEMENT);
  st.finalize(nullptr);
  st.finalize(nullptr);
  EXPECT_EQ(conn->emitted().size(), 1u);

  // A single round could miss a race, so it is repeated. Each round needs a new observer, since a
  // finalized one does not report again.
  for (int round = 0; round < 50; ++round) {
    auto c = std::make_shared<RecordingConnection>();
    auto obs = StatementTelemetry::create(c, StatementType::METADATA, OperationType::LIST_SCHEMAS).observer();
    std::atomic<bool> go{false};
    auto racer = [&] {
      // Both threads spin here until go is set, which brings their finalize calls close together.
      // Otherwise the first could be done before the second thread had even started.
      while (!go.load()) {
      }
      obs->finalize(nullptr);
    };
    std::thread t1(racer), t2(racer);
    go = true;
    t1.join();
    t2.join();
    ASSERT_EQ(c->emitted().size(), 1u) << round;
  }
}

TEST(StatementObserverTest, FirstBatchSetsReadyLatencyOnce) {
  auto conn = std::make_shared<RecordingConnection>();
  // The observer is built directly, without a handle or a runtime, so that snapshot can show its
  // state between calls.
  TelemetryObserver obs(conn, StatementType::SQL, OperationType::EXECUTE_STATEMENT);
  EXPECT_EQ(obs.snapshot().is_internal_call, false);
  obs.record_result_batch();
  const auto first = obs.snapshot();
  ASSERT_TRUE(first.result_set_ready_latency && first.first_batch_at);
  // Makes the second batch measurably later, so an overwritten latency would differ from the
  // first.
  std::this_thread::sleep_for(2ms);
  obs.record_result_batch();
  EXPECT_EQ(obs.snapshot().result_set_ready_latency, first.result_set_ready_latency);
  EXPECT_EQ(obs.snapshot().first_batch_at, first.first_batch_at);
  obs.record_result_consumed();
  // Consumption is counted from the first batch or earlier, so it has to include the 2 ms sleep.
  EXPECT_GE(*obs.snapshot().result_consumption_latency, 2ms);
}

TEST(StatementObserverTest, PollCountSaturates) {
  auto conn = std::make_shared<RecordingConnection>();
  TelemetryObserver obs(conn, StatementType::SQL, OperationType::EXECUTE_STATEMENT);
  // Half the maximum is rounded down, so two polls add up to one less than the limit and the third
  // would overflow. The sum stops at the maximum instead, while the number of polls goes on
  // counting to 3.
  for (int i = 0; i < 3; ++i) obs.record_poll(std::chrono::nanoseconds::max() / 2);
  EXPECT_EQ(obs.snapshot().poll_count, 3);
  EXPECT_EQ(obs.snapshot().poll_latency, std::chrono::nanoseconds::max());
}

// The figures observers gather as they reach the statement records.
TEST_F(ConnectionTelemetryTest, ObserverFiguresInRecords) {
  TelemetryRuntime t = open("obs");
  // Every call gives a new handle on the same session, so each statement below gathers its own
  // figures.
  auto observer = [&] { return t.statement_observer(StatementType::SQL, OperationType::EXECUTE_STATEMENT); };

  auto idle = observer();  // no polls, no batches
  idle.on_statement_submitted("idle");
  idle.finalize(nullptr);

  auto polled = observer();
  polled.on_statement_submitted("polled");
  // The three polls are added up: 100 + 200 + 250 gives the 550 ms expected below.
  for (int ms : {100, 200, 250}) polled.record_poll(std::chrono::milliseconds(ms));
  polled.on_result_metadata(ExecutionResultFormat::INLINE_ARROW, false);
  polled.finalize(nullptr);

  auto empty_result = observer();  // read to its end without a batch
  empty_result.on_statement_submitted("empty");
  empty_result.observer()->record_result_consumed();
  empty_result.finalize(nullptr);

  // The query id of an error serves as a fallback. failed_early has no statement id of its own and
  // is reported under from-error, while failed_late keeps own-id although it gets the same error.
  Error with_id = Error::make(ErrorCode::SqlError);
  with_id.query_id = "from-error";
  auto failed_early = observer();
  failed_early.finalize(&with_id);
  auto failed_late = observer();
  failed_late.on_statement_submitted("own-id");
  failed_late.finalize(&with_id);

  auto chunked = observer();
  chunked.on_statement_submitted("chunked");
  chunked.observer()->record_chunk_metrics(ChunkMetrics{1, 1, std::nullopt, std::nullopt, std::nullopt});
  // Later metrics replace earlier ones and are not added to them: the record shows 4 present and 2
  // iterated, not 5 and 3. The 3 seconds are written as 3000 ms.
  chunked.observer()->record_chunk_metrics(ChunkMetrics{4, 2, std::nullopt, std::nullopt, std::chrono::seconds(3)});
  chunked.finalize(nullptr);

  std::map<std::string, json::value> by_id;
  for (const auto& l : finish_and_collect(t)) {
    const auto& log = l.at("entry").at("sql_driver_log");
    // Records are looked up by statement id. If two shared an id, one would overwrite the other
    // and fewer than six would remain.
    by_id[std::string(log.at("sql_statement_id").as_string())] = log.at("sql_operation");
  }
  ASSERT_EQ(by_id.size(), 6u);
  // Without polls the two polling figures are still written, as 0, but there is no chunk_details,
  // result_latency or execution_result key.
  EXPECT_EQ(by_id["idle"], json::parse(R"({"statement_type":"SQL","operation_detail":{"n_operation_status_calls":0,
      "operation_status_latency_millis":0,"operation_type":"EXECUTE_STATEMENT","is_internal_call":false}})"));
  EXPECT_EQ(by_id["polled"].at("operation_detail").at("n_operation_status_calls"), 3);
  EXPECT_EQ(by_id["polled"].at("operation_detail").at("operation_status_latency_millis"), 550);
  EXPECT_EQ(by_id["polled"].at("execution_result"), "INLINE_ARROW");
  EXPECT_EQ(by_id["polled"].at("is_compressed"), false);
  // With no batch there is no ready latency to report, and the consumption time is 0 instead of
  // being left out.
  EXPECT_EQ(by_id["empty"].at("result_latency"), json::parse(R"({"result_set_consumption_latency_millis":0})"));
  EXPECT_TRUE(by_id.contains("from-error"));
  EXPECT_TRUE(by_id.contains("own-id"));
  EXPECT_EQ(
      by_id["chunked"].at("chunk_details"),
      json::parse(R"({"total_chunks_present":4,"total_chunks_iterated":2,"sum_chunks_download_time_millis":3000})"));
}

TEST(StatementObserverTest, NoOpHandleChangesNothing) {
  const StatementTelemetry st = StatementTelemetry::noop();
  EXPECT_EQ(st.observer(), NoOpObserver::shared());
  // These calls reach the observer that no-op handles share, so it must not keep anything from
  // them.
  st.on_statement_submitted("x");
  st.record_poll(1s);
  st.observer()->record_result_batch();
  st.finalize(nullptr);
  EXPECT_EQ(StatementTelemetry::noop().observer(), st.observer());
}

}  // namespace
}  // namespace quillmarsh::telemetry
