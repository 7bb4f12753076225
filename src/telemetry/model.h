// Usage telemetry records and their JSON wire form.
//
// Every record is a plain value that owns its texts; copies are deep. Each is
// written as one compact JSON object whose members follow the field order
// below, with absent optionals left out (never null) and enums written as
// their names. Keys equal the field names, except in the upload envelope.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kernel_error/result.h"

namespace quillmarsh::telemetry {

// ---- enums: the enumerator names are the wire texts; order is fixed ----

enum class DriverMode : uint8_t { TYPE_UNSPECIFIED, THRIFT, ZUB };
enum class DriverAuthMech : uint8_t { TYPE_UNSPECIFIED, OTHER, PAT, OAUTH };
enum class DriverAuthFlow : uint8_t {
  TYPE_UNSPECIFIED,
  TOKEN_PASSTHROUGH,
  CLIENT_CREDENTIALS,
  BROWSER_BASED_AUTHENTICATION,
};
enum class DriverProxyAuth : uint8_t { AUTH_UNSPECIFIED, NONE, BASIC, SPNEGO };
enum class StatementType : uint8_t { TYPE_UNSPECIFIED, QUERY, SQL, UPDATE, METADATA, VOLUME };
enum class ExecutionResultFormat : uint8_t {
  FORMAT_UNSPECIFIED,
  INLINE_ARROW,
  INLINE_JSON,
  EXTERNAL_LINKS,
  COLUMNAR_INLINE,
};
enum class VolumeOperationType : uint8_t { TYPE_UNSPECIFIED, PUT, GET, DELETE, LIST, QUERY };
enum class OperationType : uint8_t {
  TYPE_UNSPECIFIED,
  CREATE_SESSION,
  DELETE_SESSION,
  EXECUTE_STATEMENT,
  EXECUTE_STATEMENT_ASYNC,
  CLOSE_STATEMENT,
  CANCEL_STATEMENT,
  LIST_TYPE_INFO,
  LIST_CATALOGS,
  LIST_SCHEMAS,
  LIST_TABLES,
  LIST_TABLE_TYPES,
  LIST_COLUMNS,
  LIST_FUNCTIONS,
  LIST_PRIMARY_KEYS,
  LIST_IMPORTED_KEYS,
  LIST_EXPORTED_KEYS,
  LIST_CROSS_REFERENCES,
};

std::string_view wire_name(DriverMode v) noexcept;
std::string_view wire_name(DriverAuthMech v) noexcept;
std::string_view wire_name(DriverAuthFlow v) noexcept;
std::string_view wire_name(DriverProxyAuth v) noexcept;
std::string_view wire_name(StatementType v) noexcept;
std::string_view wire_name(ExecutionResultFormat v) noexcept;
std::string_view wire_name(VolumeOperationType v) noexcept;
std::string_view wire_name(OperationType v) noexcept;

// ---- records ----

struct DriverSystemConfiguration {
  std::optional<std::string> driver_version;
  std::optional<std::string> runtime_name;
  std::optional<std::string> runtime_version;
  std::optional<std::string> runtime_vendor;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> os_arch;
  std::optional<std::string> driver_name;
  std::optional<std::string> client_app_name;
  std::optional<std::string> locale_name;
  std::optional<std::string> char_set_encoding;
  std::optional<std::string> process_name;

  friend bool operator==(const DriverSystemConfiguration&, const DriverSystemConfiguration&) = default;
};

struct HostDetails {
  std::optional<std::string> host_url;
  std::optional<int32_t> port;
  std::optional<DriverProxyAuth> proxy_auth_type;

  friend bool operator==(const HostDetails&, const HostDetails&) = default;
};

// The connection description. The library fills only a few members; the rest
// belong to the service's record layout and are written when present.
struct DriverConnectionParameters {
  std::optional<std::string> http_path;
  std::optional<DriverMode> mode;
  std::optional<HostDetails> host_info;
  std::optional<bool> use_proxy;
  std::optional<DriverAuthMech> auth_mech;
  std::optional<DriverAuthFlow> auth_flow;
  std::optional<std::string> auth_scope;
  std::optional<bool> use_system_proxy;
  std::vector<std::string> non_proxy_hosts;  // left out when empty
  std::optional<bool> use_tarnwick_proxy;
  std::optional<HostDetails> proxy_host_info;
  std::optional<HostDetails> tarnwick_proxy_host_info;
  std::optional<bool> discovery_mode_enabled;
  std::optional<std::string> discovery_url;
  std::optional<bool> use_empty_metadata;
  std::optional<bool> support_many_parameters;
  std::optional<std::string> ssl_trust_store_type;
  std::optional<bool> check_certificate_revocation;
  std::optional<bool> accept_undetermined_certificate_revocation;
  std::optional<std::string> google_service_account;
  std::optional<std::string> google_credential_file_path;
  std::optional<int64_t> http_connection_pool_size;
  std::optional<bool> enable_zub_hybrid_results;
  std::optional<bool> enable_complex_datatype_support;
  std::optional<bool> allow_self_signed_support;
  std::optional<bool> use_system_trust_store;
  std::optional<int64_t> rows_fetched_per_block;
  std::optional<std::string> azure_workspace_resource_id;
  std::optional<std::string> azure_tenant_id;
  std::optional<int32_t> string_column_length;
  std::optional<bool> enable_token_cache;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> auth_endpoint;
  std::optional<bool> enable_arrow;
  std::optional<bool> enable_direct_results;
  std::optional<bool> enable_jwt_assertion;
  std::optional<std::string> jwt_key_file;
  std::optional<std::string> jwt_algorithm;
  std::optional<int64_t> socket_timeout;
  std::optional<std::string> allowed_volume_ingestion_paths;
  std::optional<int64_t> async_poll_interval_millis;
  std::optional<std::string> query_tags;
  std::optional<bool> enable_metric_view_metadata;
  std::optional<bool> auto_commit;
  std::optional<bool> fetch_auto_commit_from_server;
  std::optional<bool> enable_geospatial_support;

  friend bool operator==(const DriverConnectionParameters&, const DriverConnectionParameters&) = default;
};

struct ChunkDetails {
  std::optional<int64_t> initial_chunk_latency_millis;
  std::optional<int64_t> slowest_chunk_latency_millis;
  std::optional<int32_t> total_chunks_present;
  std::optional<int32_t> total_chunks_iterated;
  std::optional<int64_t> sum_chunks_download_time_millis;

  friend bool operator==(const ChunkDetails&, const ChunkDetails&) = default;
};

struct ResultLatency {
  std::optional<int64_t> result_set_ready_latency_millis;
  std::optional<int64_t> result_set_consumption_latency_millis;

  friend bool operator==(const ResultLatency&, const ResultLatency&) = default;
};

struct OperationDetail {
  std::optional<int32_t> n_operation_status_calls;
  std::optional<int64_t> operation_status_latency_millis;
  std::optional<OperationType> operation_type;
  std::optional<bool> is_internal_call;

  friend bool operator==(const OperationDetail&, const OperationDetail&) = default;
};

struct SqlExecutionEvent {
  std::optional<StatementType> statement_type;
  std::optional<bool> is_compressed;
  std::optional<ExecutionResultFormat> execution_result;
  std::optional<int64_t> chunk_id;
  std::optional<int64_t> retry_count;
  std::optional<ChunkDetails> chunk_details;
  std::optional<ResultLatency> result_latency;
  std::optional<OperationDetail> operation_detail;
  std::optional<bool> java_uses_patched_arrow;

  friend bool operator==(const SqlExecutionEvent&, const SqlExecutionEvent&) = default;
};

struct DriverErrorInfo {
  std::optional<std::string> error_name;
  // Carries only the SQLSTATE; never a message or a stack.
  std::optional<std::string> stack_trace;

  friend bool operator==(const DriverErrorInfo&, const DriverErrorInfo&) = default;
};

struct VolumeOperationEvent {
  std::optional<VolumeOperationType> volume_operation_type;
  std::optional<std::string> volume_path;
  std::optional<std::string> local_file;

  friend bool operator==(const VolumeOperationEvent&, const VolumeOperationEvent&) = default;
};

struct OssSqlDriverTelemetryLog {
  std::optional<std::string> session_id;
  std::optional<std::string> sql_statement_id;
  std::optional<DriverSystemConfiguration> system_configuration;
  std::optional<DriverConnectionParameters> driver_connection_params;
  std::optional<std::string> auth_type;
  std::optional<VolumeOperationEvent> vol_operation;
  std::optional<SqlExecutionEvent> sql_operation;
  std::optional<DriverErrorInfo> error_info;
  std::optional<int64_t> operation_latency_ms;

  friend bool operator==(const OssSqlDriverTelemetryLog&, const OssSqlDriverTelemetryLog&) = default;
};

struct TelemetryClientContext {
  std::optional<std::string> user_agent;

  friend bool operator==(const TelemetryClientContext&, const TelemetryClientContext&) = default;
};

struct FrontendLogContext {
  std::optional<TelemetryClientContext> client_context;
  int64_t timestamp_millis = 0;  // always written

  friend bool operator==(const FrontendLogContext&, const FrontendLogContext&) = default;
};

struct FrontendLogEntry {
  std::optional<OssSqlDriverTelemetryLog> sql_driver_log;

  friend bool operator==(const FrontendLogEntry&, const FrontendLogEntry&) = default;
};

struct TelemetryFrontendLog {
  int64_t workspace_id = 0;           // always written
  std::string frontend_log_event_id;  // always written
  std::optional<FrontendLogContext> context;
  std::optional<FrontendLogEntry> entry;

  friend bool operator==(const TelemetryFrontendLog&, const TelemetryFrontendLog&) = default;
};

// The upload envelope: {"uploadTime": ms, "protoLogs": ["<log json>", ...]}.
struct TelemetryRequest {
  int64_t upload_time = 0;
  std::vector<std::string> proto_logs;

  // Writes each log as compact JSON, in order, and stamps the upload time
  // (wall clock, whole milliseconds since the epoch, 0 before it). Fails with
  // the JSON writer's failure on the first log that cannot be written.
  static Result<TelemetryRequest> from_logs(std::span<const TelemetryFrontendLog> logs);
};

// ---- JSON ----

// The JSON object of a record of this header (or of the upload envelope),
// written from the record's field table in model.cc.
template <class R>
boost::json::object to_json(const R& record);

// Compact JSON text of a record. The writer only fails when it cannot
// allocate; that failure comes back as an Internal error.
Result<std::string> to_json_text(const TelemetryFrontendLog& v);
Result<std::string> to_json_text(const TelemetryRequest& v);

}  // namespace quillmarsh::telemetry
