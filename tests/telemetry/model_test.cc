/*
 * Pins down the JSON form of telemetry records: which members are written, in what order and with
 * which types. Tests fill a record, convert it with to_json or to_json_text, and compare text or
 * key lists where order matters and parsed values where it does not. Absent optional members are
 * left out, while zero, false and empty nested records are kept. On the way out a log is first
 * turned into text by TelemetryRequest::from_logs and then embedded as a string in the envelope,
 * so it is encoded twice.
 */
#include "telemetry/model.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quillmarsh::telemetry {
namespace {

namespace json = boost::json;

std::string text_of(const TelemetryFrontendLog& log) {
  // The conversion can fail, so its result is checked. After a failure an empty text is returned,
  // which then fails the caller's comparison as well.
  auto r = to_json_text(log);
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? *r : std::string();
}

std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so the list shows the keys in the order in
  // which they are serialized.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(TelemetryModelTest, BareLogIsTwoMembersCompact) {
  TelemetryFrontendLog log;
  log.frontend_log_event_id = "s-1";
  // The workspace id is written even at its default of 0, whereas the unset context and entry
  // leave no key behind.
  EXPECT_EQ(text_of(log), R"({"workspace_id":0,"frontend_log_event_id":"s-1"})");
}

TEST(TelemetryModelTest, ContextAlwaysCarriesTimestamp) {
  TelemetryFrontendLog log;
  log.frontend_log_event_id = "e";
  // The nullopt is the client context, which disappears from the JSON while the timestamp beside
  // it stays.
  log.context = FrontendLogContext{std::nullopt, 1700000000123};
  // An entry that is present but holds no driver log becomes an empty object, which is different
  // from having no entry.
  log.entry = FrontendLogEntry{};
  EXPECT_EQ(json::parse(text_of(log)), json::parse(R"({"workspace_id":0,"frontend_log_event_id":"e",
                            "context":{"timestamp_millis":1700000000123},"entry":{}})"));
}

TEST(TelemetryModelTest, ConnectionParametersOmitAbsentAndEmptyList) {
  DriverConnectionParameters p;
  // The host list has no separate absent state: an empty list is simply not written.
  EXPECT_EQ(json::serialize(to_json(p)), "{}");
  // The names are deliberately out of alphabetical order, to show that the list is written as
  // given and not sorted.
  p.non_proxy_hosts = {"b.internal", "a.internal"};
  EXPECT_EQ(json::serialize(to_json(p)), R"({"non_proxy_hosts":["b.internal","a.internal"]})");
}

// Every one of the 46 members set: all are written, in the record's order,
// with their JSON types.
TEST(TelemetryModelTest, ConnectionParametersFullOrder) {
  DriverConnectionParameters p;
  // One value serves all three host members, since the test tells them apart by key.
  const HostDetails h{"https://h", 443, DriverProxyAuth::BASIC};
  // The text members share a filler value, because for them only the key and its position are
  // checked.
  p.http_path = "x";
  p.mode = DriverMode::ZUB;
  p.host_info = h;
  p.use_proxy = true;
  p.auth_mech = DriverAuthMech::OAUTH;
  p.auth_flow = DriverAuthFlow::CLIENT_CREDENTIALS;
  p.auth_scope = "x";
  // The only false among the flags: it has to be written like the others, not be mistaken for an
  // unset member.
  p.use_system_proxy = false;
  p.non_proxy_hosts = {"n"};
  p.use_tarnwick_proxy = true;
  p.proxy_host_info = h;
  p.tarnwick_proxy_host_info = h;
  p.discovery_mode_enabled = true;
  p.discovery_url = "x";
  p.use_empty_metadata = true;
  p.support_many_parameters = true;
  p.ssl_trust_store_type = "x";
  p.check_certificate_revocation = true;
  p.accept_undetermined_certificate_revocation = true;
  p.google_service_account = "x";
  p.google_credential_file_path = "x";
  p.http_connection_pool_size = 8;
  p.enable_zub_hybrid_results = true;
  p.enable_complex_datatype_support = true;
  p.allow_self_signed_support = true;
  p.use_system_trust_store = true;
  p.rows_fetched_per_block = 9;
  p.azure_workspace_resource_id = "x";
  p.azure_tenant_id = "x";
  // A negative value shows that this member is signed all the way to the JSON number.
  p.string_column_length = -1;
  p.enable_token_cache = true;
  p.token_endpoint = "x";
  p.auth_endpoint = "x";
  p.enable_arrow = true;
  p.enable_direct_results = true;
  p.enable_jwt_assertion = true;
  p.jwt_key_file = "x";
  p.jwt_algorithm = "x";
  p.socket_timeout = 1;
  p.allowed_volume_ingestion_paths = "x";
  p.async_poll_interval_millis = 2;
  p.query_tags = "x";
  p.enable_metric_view_metadata = true;
  p.auto_commit = true;
  p.fetch_auto_commit_from_server = true;
  p.enable_geospatial_support = true;

  const json::object o = to_json(p);
  // A member newly written by to_json has to be set above and also listed here at its position. If
  // it were left unset it would be omitted from the JSON, and the test would pass without covering
  // it.
  const std::vector<std::string> expected = {"http_path",
                                             "mode",
                                             "host_info",
                                             "use_proxy",
                                             "auth_mech",
                                             "auth_flow",
                                             "auth_scope",
                                             "use_system_proxy",
                                             "non_proxy_hosts",
                                             "use_tarnwick_proxy",
                                             "proxy_host_info",
                                             "tarnwick_proxy_host_info",
                                             "discovery_mode_enabled",
                                             "discovery_url",
                                             "use_empty_metadata",
                                             "support_many_parameters",
                                             "ssl_trust_store_type",
                                             "check_certificate_revocation",
                                             "accept_undetermined_certificate_revocation",
                                             "google_service_account",
                                             "google_credential_file_path",
                                             "http_connection_pool_size",
                                             "enable_zub_hybrid_results",
                                             "enable_complex_datatype_support",
                                             "allow_self_signed_support",
                                             "use_system_trust_store",
                                             "rows_fetched_per_block",
                                             "azure_workspace_resource_id",
                                             "azure_tenant_id",
                                             "string_column_length",
                                             "enable_token_cache",
                                             "token_endpoint",
                                             "auth_endpoint",
                                             "enable_arrow",
                                             "enable_direct_results",
                                             "enable_jwt_assertion",
                                             "jwt_key_file",
                                             "jwt_algorithm",
                                             "socket_timeout",
                                             "allowed_volume_ingestion_paths",
                                             "async_poll_interval_millis",
                                             "query_tags",
                                             "enable_metric_view_metadata",
                                             "auto_commit",
                                             "fetch_auto_commit_from_server",
                                             "enable_geospatial_support"};
  // The vectors are compared element by element, so a missing, extra or misplaced key fails the
  // test.
  EXPECT_EQ(keys_of(o), expected);
  EXPECT_EQ(o.at("mode"), "ZUB");
  EXPECT_EQ(o.at("host_info"), json::parse(R"({"host_url":"https://h","port":443,"proxy_auth_type":"BASIC"})"));
  EXPECT_EQ(o.at("string_column_length"), -1);
  EXPECT_EQ(o.at("use_system_proxy"), false);
}

TEST(TelemetryModelTest, DriverLogNestedRecordsInOrder) {
  OssSqlDriverTelemetryLog log;
  log.session_id = "s";
  log.sql_statement_id = "st";
  // The optional needs a value before the arrow can reach into it; using the arrow on an empty one
  // is undefined behaviour.
  log.system_configuration = DriverSystemConfiguration{};
  log.system_configuration->os_name = "linux";
  log.system_configuration->process_name = "p";
  // Left without members on purpose: the key must still appear in the log, because the record
  // itself is present.
  log.driver_connection_params = DriverConnectionParameters{};
  log.auth_type = "pat";
  log.vol_operation = VolumeOperationEvent{VolumeOperationType::DELETE, "/v", std::nullopt};
  SqlExecutionEvent ev;
  ev.statement_type = StatementType::METADATA;
  ev.is_compressed = true;
  ev.execution_result = ExecutionResultFormat::EXTERNAL_LINKS;
  ev.chunk_id = 4;
  // Zero is a value here, not absence, so the key must be written. The same goes for the two zero
  // polling figures and the false flags below.
  ev.retry_count = 0;
  // Five different numbers, so two members written under each other's key would be noticed.
  ev.chunk_details = ChunkDetails{1, 2, 3, 4, 5};
  // The first latency is absent and the 7 belongs to the consumption time, so the nested object
  // has a single key.
  ev.result_latency = ResultLatency{std::nullopt, 7};
  ev.operation_detail = OperationDetail{0, 0, OperationType::LIST_CROSS_REFERENCES, false};
  ev.java_uses_patched_arrow = false;
  log.sql_operation = ev;
  log.error_info = DriverErrorInfo{"SqlError", std::nullopt};
  log.operation_latency_ms = 12;

  const json::object o = to_json(log);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"session_id", "sql_statement_id", "system_configuration",
                                                  "driver_connection_params", "auth_type", "vol_operation",
                                                  "sql_operation", "error_info", "operation_latency_ms"}));
  // Serialized text is compared because it also fixes the order inside the nested records, which
  // keys_of on the outer object does not see.
  EXPECT_EQ(json::serialize(o.at("sql_operation")),
            R"({"statement_type":"METADATA","is_compressed":true,"execution_result":"EXTERNAL_LINKS",)"
            R"("chunk_id":4,"retry_count":0,"chunk_details":{"initial_chunk_latency_millis":1,)"
            R"("slowest_chunk_latency_millis":2,"total_chunks_present":3,"total_chunks_iterated":4,)"
            R"("sum_chunks_download_time_millis":5},"result_latency":{"result_set_consumption_latency_millis":7},)"
            R"("operation_detail":{"n_operation_status_calls":0,"operation_status_latency_millis":0,)"
            R"("operation_type":"LIST_CROSS_REFERENCES","is_internal_call":false},"java_uses_patched_arrow":false})");
  EXPECT_EQ(json::serialize(o.at("system_configuration")), R"({"os_name":"linux","process_name":"p"})");
  // The third member of the volume event was nullopt, so only the type and the path remain.
  EXPECT_EQ(json::serialize(o.at("vol_operation")), R"({"volume_operation_type":"DELETE","volume_path":"/v"})");
  EXPECT_EQ(json::serialize(o.at("error_info")), R"({"error_name":"SqlError"})");
}

TEST(TelemetryModelTest, EnumNamesInDeclarationOrder) {
  const std::vector<std::string_view> ops = {"TYPE_UNSPECIFIED",
                                             "CREATE_SESSION",
                                             "DELETE_SESSION",
                                             "EXECUTE_STATEMENT",
                                             "EXECUTE_STATEMENT_ASYNC",
                                             "CLOSE_STATEMENT",
                                             "CANCEL_STATEMENT",
                                             "LIST_TYPE_INFO",
                                             "LIST_CATALOGS",
                                             "LIST_SCHEMAS",
                                             "LIST_TABLES",
                                             "LIST_TABLE_TYPES",
                                             "LIST_COLUMNS",
                                             "LIST_FUNCTIONS",
                                             "LIST_PRIMARY_KEYS",
                                             "LIST_IMPORTED_KEYS",
                                             "LIST_EXPORTED_KEYS",
                                             "LIST_CROSS_REFERENCES"};
  for (size_t i = 0; i < ops.size(); ++i) {
    // The index is cast to the enum, so the list must name the values from 0 upwards without a
    // gap. An operation inserted in the middle shifts all later names, and the printed index shows
    // where the first mismatch is.
    EXPECT_EQ(wire_name(static_cast<OperationType>(i)), ops[i]) << i;
  }
  // The other enums are sampled with one value each, so a wrong name elsewhere in them would not
  // be caught here.
  EXPECT_EQ(wire_name(DriverMode::ZUB), "ZUB");
  EXPECT_EQ(wire_name(DriverAuthFlow::BROWSER_BASED_AUTHENTICATION), "BROWSER_BASED_AUTHENTICATION");
  EXPECT_EQ(wire_name(DriverProxyAuth::AUTH_UNSPECIFIED), "AUTH_UNSPECIFIED");
  EXPECT_EQ(wire_name(StatementType::VOLUME), "VOLUME");
  EXPECT_EQ(wire_name(ExecutionResultFormat::COLUMNAR_INLINE), "COLUMNAR_INLINE");
  EXPECT_EQ(wire_name(VolumeOperationType::QUERY), "QUERY");
  EXPECT_EQ(wire_name(DriverAuthMech::OTHER), "OTHER");
}

TEST(TelemetryModelTest, EnvelopeOfNoLogs) {
  // from_logs reads the clock itself, so the upload time can only be checked to lie between these
  // two readings.
  const int64_t before = util::epoch_millis_now();
  auto r = TelemetryRequest::from_logs({});
  const int64_t after = util::epoch_millis_now();
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->upload_time, before);
  EXPECT_LE(r->upload_time, after);
  // An empty list of logs is still written as [], unlike the empty host list in the connection
  // parameters. The envelope's keys are in camel case, while those inside a log use underscores.
  EXPECT_EQ(*to_json_text(*r), fmt::format(R"({{"uploadTime":{},"protoLogs":[]}})", r->upload_time));
}

// The log's own JSON is a string of the envelope: a quotation mark inside a
// text is escaped once in the log and once more in the envelope. Integer
// extremes are written in full and non-ASCII text passes unchanged.
TEST(TelemetryModelTest, EnvelopeBytes) {
  // The three logs divide the cases among them: the lowest integer with a quotation mark, the
  // highest integer, and a small negative one with non-ASCII text and a backslash.
  std::vector<TelemetryFrontendLog> logs(3);
  logs[0].workspace_id = INT64_MIN;
  logs[0].frontend_log_event_id = "a";
  logs[0].entry = FrontendLogEntry{OssSqlDriverTelemetryLog{}};
  // In memory this text has three characters: x, a quotation mark and y.
  logs[0].entry->sql_driver_log->session_id = "x\"y";
  logs[1].workspace_id = INT64_MAX;
  logs[1].frontend_log_event_id = "b";
  logs[2].workspace_id = -3;
  logs[2].frontend_log_event_id = "\xc3\xa9\\";

  auto r = TelemetryRequest::from_logs(logs);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->proto_logs.size(), 3u);
  // Inside a raw string the backslash is a real character, so this shows the first level of
  // escaping: the mark in the middle of the session id has become a backslash and a mark.
  EXPECT_EQ(
      r->proto_logs[0],
      R"({"workspace_id":-9223372036854775808,"frontend_log_event_id":"a","entry":{"sql_driver_log":{"session_id":"x\"y"}}})");
  EXPECT_EQ(r->proto_logs[1], R"({"workspace_id":9223372036854775807,"frontend_log_event_id":"b"})");
  // An ordinary literal is needed for the bytes c3 and a9. The four backslashes in the source are
  // two in the text, which is the JSON form of the single one in the id.
  EXPECT_EQ(r->proto_logs[2], "{\"workspace_id\":-3,\"frontend_log_event_id\":\"\xc3\xa9\\\\\"}");

  const std::string envelope = *to_json_text(*r);
  // At the second level each backslash of the log's text is doubled and each quotation mark gains
  // one of its own, so the one backslash before the mark in the session id becomes three.
  EXPECT_NE(envelope.find(R"(\"session_id\":\"x\\\"y\")"), std::string::npos) << envelope;
  // The quotation mark before the brace shows that the log is embedded as a string, not as a
  // nested object. The digits of the integer pass through unchanged.
  EXPECT_NE(envelope.find("\"{\\\"workspace_id\\\":9223372036854775807,"), std::string::npos) << envelope;
  // Round trip: the envelope's strings are the logs' texts.
  const json::value parsed = json::parse(envelope);
  EXPECT_EQ(parsed.at("protoLogs").as_array().size(), 3u);
  // Parsing removes only the outer level of escaping, so the result must equal the log's text byte
  // for byte.
  EXPECT_EQ(parsed.at("protoLogs").at(0).as_string(), r->proto_logs[0]);
  EXPECT_EQ(keys_of(parsed.as_object()), (std::vector<std::string>{"uploadTime", "protoLogs"}));
}

TEST(TelemetryModelTest, CopiesAreDeep) {
  TelemetryFrontendLog a;
  a.entry = FrontendLogEntry{OssSqlDriverTelemetryLog{}};
  a.entry->sql_driver_log->driver_connection_params = DriverConnectionParameters{};
  // The list lies below the entry, the driver log and the connection parameters. If a copy shared
  // its storage at any of these levels, the name added through b would show up in a, whose size
  // would then be 2.
  a.entry->sql_driver_log->driver_connection_params->non_proxy_hosts = {"one"};
  TelemetryFrontendLog b = a;
  b.entry->sql_driver_log->driver_connection_params->non_proxy_hosts.push_back("two");
  EXPECT_EQ(a.entry->sql_driver_log->driver_connection_params->non_proxy_hosts.size(), 1u);
}

}  // namespace
}  // namespace quillmarsh::telemetry
