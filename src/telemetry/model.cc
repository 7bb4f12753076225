#include "telemetry/model.h"

#include <array>
#include <exception>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace quillmarsh::telemetry {
namespace json = boost::json;

namespace {

template <typename E, size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, E v) noexcept {
  const auto i = static_cast<size_t>(v);
  return i < N ? names[i] : std::string_view("TYPE_UNSPECIFIED");
}

constexpr std::array<std::string_view, 3> kDriverMode = {"TYPE_UNSPECIFIED", "THRIFT", "ZUB"};
constexpr std::array<std::string_view, 4> kAuthMech = {"TYPE_UNSPECIFIED", "OTHER", "PAT", "OAUTH"};
constexpr std::array<std::string_view, 4> kAuthFlow = {"TYPE_UNSPECIFIED", "TOKEN_PASSTHROUGH",
                                                       "CLIENT_CREDENTIALS", "BROWSER_BASED_AUTHENTICATION"};
constexpr std::array<std::string_view, 4> kProxyAuth = {"AUTH_UNSPECIFIED", "NONE", "BASIC", "SPNEGO"};
constexpr std::array<std::string_view, 6> kStatementType = {"TYPE_UNSPECIFIED", "QUERY", "SQL",
                                                            "UPDATE",           "METADATA", "VOLUME"};
constexpr std::array<std::string_view, 5> kResultFormat = {"FORMAT_UNSPECIFIED", "INLINE_ARROW", "INLINE_JSON",
                                                           "EXTERNAL_LINKS", "COLUMNAR_INLINE"};
constexpr std::array<std::string_view, 6> kVolumeOp = {"TYPE_UNSPECIFIED", "PUT", "GET", "DELETE", "LIST", "QUERY"};
constexpr std::array<std::string_view, 18> kOperationType = {
    "TYPE_UNSPECIFIED",   "CREATE_SESSION",        "DELETE_SESSION",     "EXECUTE_STATEMENT",
    "EXECUTE_STATEMENT_ASYNC", "CLOSE_STATEMENT",  "CANCEL_STATEMENT",   "LIST_TYPE_INFO",
    "LIST_CATALOGS",      "LIST_SCHEMAS",          "LIST_TABLES",        "LIST_TABLE_TYPES",
    "LIST_COLUMNS",       "LIST_FUNCTIONS",        "LIST_PRIMARY_KEYS",  "LIST_IMPORTED_KEYS",
    "LIST_EXPORTED_KEYS", "LIST_CROSS_REFERENCES",
};

// Member writers: each appends one member when the value is present, so the
// object keeps the order in which the fields are visited.
void put(json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.emplace(key, json::string(*v));
}
void put(json::object& o, std::string_view key, const std::optional<bool>& v) {
  if (v) o.emplace(key, *v);
}
void put(json::object& o, std::string_view key, const std::optional<int64_t>& v) {
  if (v) o.emplace(key, *v);
}
void put(json::object& o, std::string_view key, const std::optional<int32_t>& v) {
  if (v) o.emplace(key, static_cast<int64_t>(*v));
}
template <typename E>
  requires std::is_enum_v<E>
void put(json::object& o, std::string_view key, const std::optional<E>& v) {
  if (v) o.emplace(key, json::string(wire_name(*v)));
}
template <typename R>
  requires std::is_class_v<R>
void put(json::object& o, std::string_view key, const std::optional<R>& v) {
  if (v) o.emplace(key, to_json(*v));
}

}  // namespace

std::string_view wire_name(DriverMode v) noexcept { return lookup(kDriverMode, v); }
std::string_view wire_name(DriverAuthMech v) noexcept { return lookup(kAuthMech, v); }
std::string_view wire_name(DriverAuthFlow v) noexcept { return lookup(kAuthFlow, v); }
std::string_view wire_name(DriverProxyAuth v) noexcept { return lookup(kProxyAuth, v); }
std::string_view wire_name(StatementType v) noexcept { return lookup(kStatementType, v); }
std::string_view wire_name(ExecutionResultFormat v) noexcept { return lookup(kResultFormat, v); }
std::string_view wire_name(VolumeOperationType v) noexcept { return lookup(kVolumeOp, v); }
std::string_view wire_name(OperationType v) noexcept { return lookup(kOperationType, v); }

json::object to_json(const DriverSystemConfiguration& v) {
  json::object o;
  put(o, "driver_version", v.driver_version);
  put(o, "runtime_name", v.runtime_name);
  put(o, "runtime_version", v.runtime_version);
  put(o, "runtime_vendor", v.runtime_vendor);
  put(o, "os_name", v.os_name);
  put(o, "os_version", v.os_version);
  put(o, "os_arch", v.os_arch);
  put(o, "driver_name", v.driver_name);
  put(o, "client_app_name", v.client_app_name);
  put(o, "locale_name", v.locale_name);
  put(o, "char_set_encoding", v.char_set_encoding);
  put(o, "process_name", v.process_name);
  return o;
}

json::object to_json(const HostDetails& v) {
  json::object o;
  put(o, "host_url", v.host_url);
  put(o, "port", v.port);
  put(o, "proxy_auth_type", v.proxy_auth_type);
  return o;
}

json::object to_json(const DriverConnectionParameters& v) {
  json::object o;
  put(o, "http_path", v.http_path);
  put(o, "mode", v.mode);
  put(o, "host_info", v.host_info);
  put(o, "use_proxy", v.use_proxy);
  put(o, "auth_mech", v.auth_mech);
  put(o, "auth_flow", v.auth_flow);
  put(o, "auth_scope", v.auth_scope);
  put(o, "use_system_proxy", v.use_system_proxy);
  if (!v.non_proxy_hosts.empty()) {
    json::array hosts;
    hosts.reserve(v.non_proxy_hosts.size());
    for (const auto& h : v.non_proxy_hosts) hosts.emplace_back(json::string(h));
    o.emplace("non_proxy_hosts", std::move(hosts));
  }
  put(o, "use_tarnwick_proxy", v.use_tarnwick_proxy);
  put(o, "proxy_host_info", v.proxy_host_info);
  put(o, "tarnwick_proxy_host_info", v.tarnwick_proxy_host_info);
  put(o, "discovery_mode_enabled", v.discovery_mode_enabled);
  put(o, "discovery_url", v.discovery_url);
  put(o, "use_empty_metadata", v.use_empty_metadata);
  put(o, "support_many_parameters", v.support_many_parameters);
  put(o, "ssl_trust_store_type", v.ssl_trust_store_type);
  put(o, "check_certificate_revocation", v.check_certificate_revocation);
  put(o, "accept_undetermined_certificate_revocation", v.accept_undetermined_certificate_revocation);
  put(o, "google_service_account", v.google_service_account);
  put(o, "google_credential_file_path", v.google_credential_file_path);
  put(o, "http_connection_pool_size", v.http_connection_pool_size);
  put(o, "enable_zub_hybrid_results", v.enable_zub_hybrid_results);
  put(o, "enable_complex_datatype_support", v.enable_complex_datatype_support);
  put(o, "allow_self_signed_support", v.allow_self_signed_support);
  put(o, "use_system_trust_store", v.use_system_trust_store);
  put(o, "rows_fetched_per_block", v.rows_fetched_per_block);
  put(o, "azure_workspace_resource_id", v.azure_workspace_resource_id);
  put(o, "azure_tenant_id", v.azure_tenant_id);
  put(o, "string_column_length", v.string_column_length);
  put(o, "enable_token_cache", v.enable_token_cache);
  put(o, "token_endpoint", v.token_endpoint);
  put(o, "auth_endpoint", v.auth_endpoint);
  put(o, "enable_arrow", v.enable_arrow);
  put(o, "enable_direct_results", v.enable_direct_results);
  put(o, "enable_jwt_assertion", v.enable_jwt_assertion);
  put(o, "jwt_key_file", v.jwt_key_file);
  put(o, "jwt_algorithm", v.jwt_algorithm);
  put(o, "socket_timeout", v.socket_timeout);
  put(o, "allowed_volume_ingestion_paths", v.allowed_volume_ingestion_paths);
  put(o, "async_poll_interval_millis", v.async_poll_interval_millis);
  put(o, "query_tags", v.query_tags);
  put(o, "enable_metric_view_metadata", v.enable_metric_view_metadata);
  put(o, "auto_commit", v.auto_commit);
  put(o, "fetch_auto_commit_from_server", v.fetch_auto_commit_from_server);
  put(o, "enable_geospatial_support", v.enable_geospatial_support);
  return o;
}

json::object to_json(const ChunkDetails& v) {
  json::object o;
  put(o, "initial_chunk_latency_millis", v.initial_chunk_latency_millis);
  put(o, "slowest_chunk_latency_millis", v.slowest_chunk_latency_millis);
  put(o, "total_chunks_present", v.total_chunks_present);
  put(o, "total_chunks_iterated", v.total_chunks_iterated);
  put(o, "sum_chunks_download_time_millis", v.sum_chunks_download_time_millis);
  return o;
}

json::object to_json(const ResultLatency& v) {
  json::object o;
  put(o, "result_set_ready_latency_millis", v.result_set_ready_latency_millis);
  put(o, "result_set_consumption_latency_millis", v.result_set_consumption_latency_millis);
  return o;
}

json::object to_json(const OperationDetail& v) {
  json::object o;
  put(o, "n_operation_status_calls", v.n_operation_status_calls);
  put(o, "operation_status_latency_millis", v.operation_status_latency_millis);
  put(o, "operation_type", v.operation_type);
  put(o, "is_internal_call", v.is_internal_call);
  return o;
}

json::object to_json(const SqlExecutionEvent& v) {
  json::object o;
  put(o, "statement_type", v.statement_type);
  put(o, "is_compressed", v.is_compressed);
  put(o, "execution_result", v.execution_result);
  put(o, "chunk_id", v.chunk_id);
  put(o, "retry_count", v.retry_count);
  put(o, "chunk_details", v.chunk_details);
  put(o, "result_latency", v.result_latency);
  put(o, "operation_detail", v.operation_detail);
  put(o, "java_uses_patched_arrow", v.java_uses_patched_arrow);
  return o;
}

json::object to_json(const DriverErrorInfo& v) {
  json::object o;
  put(o, "error_name", v.error_name);
  put(o, "stack_trace", v.stack_trace);
  return o;
}

json::object to_json(const VolumeOperationEvent& v) {
  json::object o;
  put(o, "volume_operation_type", v.volume_operation_type);
  put(o, "volume_path", v.volume_path);
  put(o, "local_file", v.local_file);
  return o;
}

json::object to_json(const OssSqlDriverTelemetryLog& v) {
  json::object o;
  put(o, "session_id", v.session_id);
  put(o, "sql_statement_id", v.sql_statement_id);
  put(o, "system_configuration", v.system_configuration);
  put(o, "driver_connection_params", v.driver_connection_params);
  put(o, "auth_type", v.auth_type);
  put(o, "vol_operation", v.vol_operation);
  put(o, "sql_operation", v.sql_operation);
  put(o, "error_info", v.error_info);
  put(o, "operation_latency_ms", v.operation_latency_ms);
  return o;
}

json::object to_json(const TelemetryClientContext& v) {
  json::object o;
  put(o, "user_agent", v.user_agent);
  return o;
}

json::object to_json(const FrontendLogContext& v) {
  json::object o;
  put(o, "client_context", v.client_context);
  o.emplace("timestamp_millis", v.timestamp_millis);
  return o;
}

json::object to_json(const FrontendLogEntry& v) {
  json::object o;
  put(o, "sql_driver_log", v.sql_driver_log);
  return o;
}

json::object to_json(const TelemetryFrontendLog& v) {
  json::object o;
  o.emplace("workspace_id", v.workspace_id);
  o.emplace("frontend_log_event_id", json::string(v.frontend_log_event_id));
  put(o, "context", v.context);
  put(o, "entry", v.entry);
  return o;
}

json::object to_json(const TelemetryRequest& v) {
  json::object o;
  o.emplace("uploadTime", v.upload_time);
  json::array logs;
  logs.reserve(v.proto_logs.size());
  // Each log travels as a JSON string holding its own JSON text.
  for (const auto& text : v.proto_logs) logs.emplace_back(json::string(text));
  o.emplace("protoLogs", std::move(logs));
  return o;
}

namespace {
template <typename R>
Result<std::string> serialize_record(const R& v) {
  try {
    return json::serialize(to_json(v));
  } catch (const std::exception& e) {
    return Error::internal().format("JSON serialization failed: {}", e.what());
  }
}
}  // namespace

Result<std::string> to_json_text(const TelemetryFrontendLog& v) { return serialize_record(v); }
Result<std::string> to_json_text(const TelemetryRequest& v) { return serialize_record(v); }

Result<TelemetryRequest> TelemetryRequest::from_logs(std::span<const TelemetryFrontendLog> logs) {
  TelemetryRequest request;
  try {
    request.proto_logs.reserve(logs.size());
  } catch (const std::exception& e) {
    return Error::internal().format("JSON serialization failed: {}", e.what());
  }
  for (const auto& log : logs) {
    auto text = to_json_text(log);
    if (!text.has_value()) return std::move(text).error();
    request.proto_logs.push_back(std::move(*text));
  }
  request.upload_time = epoch_millis_now();
  return request;
}

int64_t millis_capped(uint64_t seconds, uint32_t subsec_nanos) noexcept {
  uint64_t ms = 0;
  if (__builtin_mul_overflow(seconds, uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, uint64_t{subsec_nanos / 1'000'000u}, &ms) ||
      ms > static_cast<uint64_t>(INT64_MAX)) {
    return INT64_MAX;
  }
  return static_cast<int64_t>(ms);
}

int64_t millis_capped(std::chrono::nanoseconds d) noexcept {
  if (d.count() <= 0) return 0;
  const auto ns = static_cast<uint64_t>(d.count());
  return millis_capped(ns / 1'000'000'000u, static_cast<uint32_t>(ns % 1'000'000'000u));
}

int64_t epoch_millis(std::chrono::system_clock::time_point t) noexcept {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return since.count() < 0 ? 0 : millis_capped(since);
}

int64_t epoch_millis_now() noexcept { return epoch_millis(std::chrono::system_clock::now()); }

}  // namespace quillmarsh::telemetry
