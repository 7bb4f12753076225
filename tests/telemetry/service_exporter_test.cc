/*
 * Checks the telemetry exporter, and the session telemetry built on it, against a local HTTP
 * service that records the uploads it receives. One plain test covers how a host text becomes an
 * upload address; the rest share a fixture with the service, a runtime, an HTTP client and a host
 * text. Session tests queue records through emit_operation or a statement observer, let a count, a
 * timer or a close send them, and read back what arrived. The client registry and the circuit
 * breakers are reached through global() and outlive a single test, so what one test leaves under a
 * host text would be seen by another using the same text.
 */
#include "telemetry/service_exporter.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "auth/pat.h"
#include "client/http/quillmarsh_http_client.h"
#include "config/auth_config.h"
#include "config/connection_config.h"
#include "telemetry/circuit_breaker.h"
#include "telemetry/registry.h"
#include "telemetry/connection_telemetry.h"
#include "telemetry_fixture.h"
#include "support/log_capture.h"
#include "util/logging/klog.h"
#include "util/text.h"

namespace quillmarsh::telemetry {
namespace {

using namespace testing;
namespace json = boost::json;

TEST(ServiceExporterTest, EndpointFromHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"warehouse-host//", "https://warehouse-host/telemetry-ext"},
      {"http://warehouse-host/", "http://warehouse-host/telemetry-ext"},
      {"https://h.example:8443", "https://h.example:8443/telemetry-ext"},
      {"HTTPS://h", "https://HTTPS://h/telemetry-ext"},  // the scheme test is case-sensitive
      {"", "https:///telemetry-ext"},
      {"///", "https:///telemetry-ext"},
  };
  for (const auto& [host, endpoint] : cases) EXPECT_EQ(telemetry_endpoint(host), endpoint) << host;
}

// Looks a header up in a recorded upload, where headers are an array of name and value pairs.
// Names match without regard to ASCII case, and the first match wins. A missing header gives
// nullopt, which compares unequal to an expected text, so callers need no separate presence check.
std::optional<std::string> header_of(const json::value& upload, std::string_view name) {
  for (const auto& h : upload.at("headers").as_array()) {
    if (util::iequals_ascii(h.at(0).as_string(), name)) return std::string(h.at(1).as_string());
  }
  return std::nullopt;
}

// The exporter and the request are taken by value, so the coroutine frame keeps them alive across
// the suspension. The outcome goes through a plain pointer, so its target must outlive the
// coroutine.
asio::awaitable<void> export_into(std::shared_ptr<TelemetryExporter> e, TelemetryRequest r, ExportOutcome* out) {
  *out = co_await e->export_request(std::move(r));
}

// The exporter and the connection telemetry against the local service.
class TelemetryEndToEndTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and host reads service.base_url(), so service must
  // stay declared before it. Destruction runs in reverse, so this fixture lets go of its client
  // and runtime before the service goes away.
  WarehouseProcess service;
  std::shared_ptr<util::runtime::Runtime> rt = util::runtime::Runtime::create("qmk-test", 2);
  std::shared_ptr<client::http::QuillmarshHttpClient> http = make_http_client();
  // Each test its own host text: the service's address with a distinct
  // number of trailing slashes keeps registry entries and breakers apart.
  std::string host = service.base_url() + std::string(static_cast<size_t>(next_slashes()), '/');

  // Gives 0, 1, 2 and so on within one process. The slashes make the registry key differ, yet the
  // uploads still reach the same endpoint because telemetry_endpoint trims them.
  static int next_slashes() {
    static std::atomic<int> n{0};
    return n.fetch_add(1);
  }

  static std::shared_ptr<client::http::QuillmarshHttpClient> make_http_client() {
    // An empty retry set keeps one failed export at one request; the breaker test counts uploads
    // exactly and depends on this.
    client::http::RetryConfigs no_retries{};
    auto c = client::http::QuillmarshHttpClient::create({}, no_retries);
    // The streamed message is evaluated only when the expectation fails, so error() is not read on
    // a client that was created successfully.
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_TRUE((*c)->set_auth_provider(std::make_shared<auth::pat::PersonalAccessToken>("tok-1")).has_value());
    return *c;
  }

  ExportOutcome export_now(const std::shared_ptr<TelemetryExporter>& e, TelemetryRequest r) {
    // Starts as a failure, so an export that never writes its outcome cannot pass for a success.
    // The address of this local is valid because run_on returns only after the coroutine is done.
    ExportOutcome out = ExportOutcome::failure(TelemetryExportError::export_failed("not run"));
    run_on(*rt, export_into(e, std::move(r), &out));
    return out;
  }

  // These values reappear in the records checked below: "wh-e2e" ends the http_path, the text "12"
  // becomes the number 12 in workspace_id, and the auth config gives auth_mech and auth_type. The
  // host is passed with its extra slashes.
  TelemetryRuntime open_session(const TelemetryConfig& c, std::string session_id) {
    const config::ConnectionConfig conn{host, "wh-e2e", std::string("12")};
    auto auth = config::auth_config::pat(std::string("tok-1"), std::nullopt);
    EXPECT_TRUE(auth.has_value());
    DriverSystemConfiguration sys;
    sys.driver_version = "1.0.0";
    sys.process_name = "e2e";
    return TelemetryRuntime::from_config(c, conn, *auth, sys, http, std::move(session_id));
  }
};

TEST_F(TelemetryEndToEndTest, PostsTheEnvelopeAsJsonWithAuthorization) {
  auto exporter = std::make_shared<QuillmarshTelemetryExporter>(host, http);
  EXPECT_EQ(exporter->endpoint(), service.base_url() + "/telemetry-ext");
  std::vector<TelemetryFrontendLog> logs(2);
  // The quotes inside the id must be escaped in the JSON, and the body is compared as text rather
  // than as parsed values, so a difference in escaping or field order would show.
  logs[0].frontend_log_event_id = "s-\"1\"";
  logs[1].workspace_id = -1;
  auto request = TelemetryRequest::from_logs(logs);
  ASSERT_TRUE(request.has_value());
  const std::string expected_body = *to_json_text(*request);

  EXPECT_TRUE(export_now(exporter, *request).ok());
  const auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].at("body").as_string(), expected_body);
  EXPECT_EQ(header_of(uploads[0], "content-type"), "application/json");
  EXPECT_EQ(header_of(uploads[0], "authorization"), "Bearer tok-1");
}

TEST_F(TelemetryEndToEndTest, FailuresAreExportErrors) {
  auto exporter = std::make_shared<QuillmarshTelemetryExporter>(host, http);
  // The loop's error travels in its printed form.
  const std::pair<const char*, const char*> cases[] = {{"500", "HTTP 500: telemetry store unavailable"},
                                                       {"reset", "NetworkError: "}};
  for (const auto& [mode, detail] : cases) {
    service.set_telemetry_mode(mode);
    const auto out = export_now(exporter, *TelemetryRequest::from_logs({}));
    ASSERT_FALSE(out.ok()) << mode;
    EXPECT_EQ(out.error->kind, TelemetryExportError::Kind::Export) << mode;
    const std::string text = out.error->to_string();
    EXPECT_TRUE(text.starts_with("telemetry export failed: ")) << text;
    EXPECT_NE(text.find(detail), std::string::npos) << text;
  }
  // A host that makes no URL fails every export without a request.
  const size_t before = service.uploads().size();
  auto bad = std::make_shared<QuillmarshTelemetryExporter>("http://bad host", http);
  const auto out = export_now(bad, *TelemetryRequest::from_logs({}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->kind, TelemetryExportError::Kind::Export);
  EXPECT_EQ(service.uploads().size(), before);
}

// Two records reach the batch size: one upload carries both, and the server
// receives a connection record and a statement record in their exact form.
TEST_F(TelemetryEndToEndTest, CountTriggerDeliversExactRecords) {
  // With an interval of one hour the timer cannot fire during the test, so an upload before the
  // close can only come from the second record reaching the batch size of 2.
  TelemetryRuntime t = open_session(enabled_settings(2, std::chrono::hours(1)), "sess-e2e");
  ASSERT_NE(t.connection()->session(), nullptr);
  t.connection()->emit_operation(OperationType::CREATE_SESSION, std::chrono::milliseconds(120), nullptr);
  {
    // Each call leaves a mark in the expected record: one poll of 30 ms becomes
    // n_operation_status_calls 1 and operation_status_latency_millis 30, and the false flag
    // becomes is_compressed false.
    StatementTelemetry st = t.statement_observer(StatementType::SQL, OperationType::EXECUTE_STATEMENT);
    st.on_statement_submitted("st-1");
    st.record_poll(std::chrono::milliseconds(30));
    st.on_result_metadata(ExecutionResultFormat::INLINE_ARROW, false);
    st.finalize(nullptr);
  }
  const auto uploads = service.wait_for_uploads(1);
  ASSERT_EQ(uploads.size(), 1u);
  const auto logs = service.uploaded_logs();
  ASSERT_EQ(logs.size(), 2u);

  // Holds the fields both records share, ending in a comma so that it can sit before
  // sql_operation. Doubled braces print as single ones; the text is later passed as an argument,
  // so its braces are not read as format fields again. The locale_name field is expected only when
  // LANG is set and not empty, and host_url is the host text with its slashes kept.
  const std::string common = fmt::format(R"(
      "system_configuration": {{"driver_version": "1.0.0", "runtime_name": "C++", "runtime_vendor": "GNU",
        "os_name": "linux", "os_arch": "x86_64", "driver_name": "Quillmarsh SQL Kernel", {}
        "char_set_encoding": "UTF-8", "process_name": "e2e"}},
      "driver_connection_params": {{"http_path": "/sql/1.0/warehouses/wh-e2e", "mode": "ZUB",
        "host_info": {{"host_url": "{}"}}, "auth_mech": "PAT", "auth_flow": "TOKEN_PASSTHROUGH",
        "enable_arrow": true, "enable_direct_results": true, "auto_commit": true}},
      "auth_type": "pat",)",
                                         std::getenv("LANG") != nullptr && *std::getenv("LANG") != '\0'
                                             ? fmt::format(R"("locale_name": "{}",)", std::getenv("LANG"))
                                             : std::string(),
                                         host);
  // The time of a record cannot be known beforehand, so it is copied from the received record into
  // the expected one. That leaves it checked only for being present and an integer.
  auto with_stamp = [](const json::value& log) { return log.at("context").at("timestamp_millis").as_int64(); };

  const json::value connection_record = json::parse(fmt::format(R"({{
    "workspace_id": 12, "frontend_log_event_id": "sess-e2e-1",
    "context": {{"client_context": {{"user_agent": "quillmarsh-sql-kernel/{}"}}, "timestamp_millis": {}}},
    "entry": {{"sql_driver_log": {{"session_id": "sess-e2e", {}
      "sql_operation": {{"operation_detail": {{"operation_type": "CREATE_SESSION", "is_internal_call": false}}}},
      "operation_latency_ms": 120}}}}}})",
                                                                QMK_VERSION, with_stamp(logs[0]), common));
  // JSON objects compare without regard to key order but must have the same keys, so an extra or
  // missing field fails here. The number at the end of the event id counts records within the
  // session, starting at 1.
  EXPECT_EQ(logs[0], connection_record);

  // The statement's latency is measured, unlike the 120 ms handed in for the connection record, so
  // it is only checked for its sign and then copied into the expected record.
  const int64_t total_ms = logs[1].at("entry").at("sql_driver_log").at("operation_latency_ms").as_int64();
  EXPECT_GE(total_ms, 0);
  const json::value statement_record = json::parse(fmt::format(R"({{
    "workspace_id": 12, "frontend_log_event_id": "sess-e2e-2",
    "context": {{"client_context": {{"user_agent": "quillmarsh-sql-kernel/{}"}}, "timestamp_millis": {}}},
    "entry": {{"sql_driver_log": {{"session_id": "sess-e2e", "sql_statement_id": "st-1", {}
      "sql_operation": {{"statement_type": "SQL", "is_compressed": false, "execution_result": "INLINE_ARROW",
        "operation_detail": {{"n_operation_status_calls": 1, "operation_status_latency_millis": 30,
          "operation_type": "EXECUTE_STATEMENT", "is_internal_call": false}}}},
      "operation_latency_ms": {}}}}}}})",
                                                               QMK_VERSION, with_stamp(logs[1]), common, total_ms));
  EXPECT_EQ(logs[1], statement_record);
  run_on(*rt, t.connection()->finish());
}

TEST_F(TelemetryEndToEndTest, TimerFlushes) {
  // A single record is far below the batch size of 1000, so only the 50 ms interval can send it.
  TelemetryRuntime t = open_session(enabled_settings(1000, std::chrono::milliseconds(50)), "sess-timer");
  t.connection()->emit_operation(OperationType::CREATE_SESSION, {}, nullptr);
  const auto uploads = service.wait_for_uploads(1);
  ASSERT_EQ(uploads.size(), 1u);
  run_on(*rt, t.connection()->finish());
  // The queue is already empty when the session closes, so the closing flush adds no second
  // upload.
  EXPECT_EQ(service.uploads().size(), 1u);
}

// An endpoint that never answers holds a session close only for the
// close-flush timeout (once in the release's flush, once more at most in the
// client's close), and the upload in flight is given up.
TEST_F(TelemetryEndToEndTest, CloseIsBoundedByTheFlushTimeout) {
  service.set_telemetry_mode("stall");
  TelemetryRuntime t = open_session(enabled_settings(1000, std::chrono::hours(1), std::chrono::milliseconds(300)), "s");
  t.connection()->emit_operation(OperationType::DELETE_SESSION, {}, nullptr);
  const auto start = std::chrono::steady_clock::now();
  run_on(*rt, t.connection()->finish());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the close really waited for the upload. The upper one is far above
  // the two waits of 300 ms that are possible, which leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(20));
  // The service records a request even when it never answers it, so the abandoned upload counts as
  // one and the close sends no other.
  EXPECT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(TelemetryClientManager::global().ref_count(host), 0u);
}

TEST_F(TelemetryEndToEndTest, BreakerOpensOnFailedUploadsAndRecovers) {
  service.set_telemetry_mode("500");
  TelemetryConfig c = enabled_settings(1, std::chrono::hours(1));
  c.circuit_breaker_threshold = 2;
  c.circuit_breaker_timeout = std::chrono::milliseconds(400);
  TelemetryRuntime t = open_session(c, "sess-cb");
  // Asking with the same host text yields the breaker that the session's client uses, so its state
  // can be watched from here.
  auto breaker = CircuitBreakerManager::global().get_or_create({host, c.circuit_breaker_timeout, 2});
  auto emit = [&] { t.connection()->emit_operation(OperationType::LIST_CATALOGS, {}, nullptr); };

  emit();
  // Waiting for the count of 1 before the next record makes the two records two separate failures;
  // the second reaches the threshold of 2 and opens the breaker.
  ASSERT_TRUE(wait_until([&] { return breaker->state() == CircuitState(CircuitClosed{1}); }));
  emit();
  ASSERT_TRUE(wait_until([&] { return std::holds_alternative<CircuitOpen>(breaker->state()); }));
  EXPECT_EQ(service.uploads().size(), 2u);

  {
    // The capture must exist before the record is emitted, or the message could be missed. That
    // message is the sign that the record has been handled, and only then does an unchanged upload
    // count prove it was not sent.
    quillmarsh::testing::LogCapture cap;
    emit();  // dropped while open
    ASSERT_TRUE(wait_until([&] { return !cap.matching("telemetry circuit breaker open").empty(); }));
    EXPECT_EQ(service.uploads().size(), 2u);
  }

  // Waits until 400 ms after the moment the breaker opened, not 400 ms from now. The service must
  // answer normally before the next record goes out, because that one upload decides whether the
  // breaker closes with its failure count back at 0.
  std::this_thread::sleep_until(std::get<CircuitOpen>(breaker->state()).since + c.circuit_breaker_timeout);
  service.set_telemetry_mode("ok");
  emit();  // the probe
  ASSERT_TRUE(wait_until([&] { return breaker->state() == CircuitState(CircuitClosed{0}); }));
  EXPECT_EQ(service.uploads().size(), 3u);
  run_on(*rt, t.connection()->finish());
}

// Two sessions to one host share the client: the first close flushes what
// both queued and keeps the client; the last close flushes and closes it.
TEST_F(TelemetryEndToEndTest, SessionsShareTheHostsClient) {
  // Neither the count of 1000 nor the one-hour timer can be reached, so uploads come only from the
  // two closes: the first carries both records in the order they were emitted, the second carries
  // the later DELETE_SESSION record. Event ids are numbered per session, so both first records end
  // in 1 although they share a client.
  TelemetryRuntime a = open_session(enabled_settings(1000, std::chrono::hours(1)), "sess-a");
  TelemetryRuntime b = open_session(enabled_settings(1000, std::chrono::hours(1)), "sess-b");
  EXPECT_EQ(TelemetryClientManager::global().ref_count(host), 2u);
  a.connection()->emit_operation(OperationType::CREATE_SESSION, {}, nullptr);
  b.connection()->emit_operation(OperationType::CREATE_SESSION, {}, nullptr);

  run_on(*rt, a.connection()->finish());
  auto logs = service.uploaded_logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(logs[0].at("frontend_log_event_id").as_string(), "sess-a-1");
  EXPECT_EQ(logs[1].at("frontend_log_event_id").as_string(), "sess-b-1");
  EXPECT_EQ(TelemetryClientManager::global().ref_count(host), 1u);

  b.connection()->emit_operation(OperationType::DELETE_SESSION, {}, nullptr);
  run_on(*rt, b.connection()->finish());
  EXPECT_EQ(service.uploads().size(), 2u);
  EXPECT_EQ(TelemetryClientManager::global().ref_count(host), 0u);
}

}  // namespace
}  // namespace quillmarsh::telemetry
