/*
 * Converts telemetry records to JSON and packs finished logs into one upload request. A table per
 * record pairs JSON keys with member pointers; to_json walks the table, write_member decides
 * whether a member appears, and value_of picks its JSON form, going back to to_json for a nested
 * record. TelemetryRequest::from_logs turns each log into text first and stores the texts as
 * strings, so serialising the request escapes them once more. to_json can throw, while
 * to_json_text reports a standard exception from conversion as an internal Error.
 */
#include "telemetry/model.h"

#include <array>
#include <exception>
#include <tuple>
#include <type_traits>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "util/time.h"

namespace quillmarsh::telemetry {
namespace json = boost::json;

namespace {

// The value is used directly as an index, so the strings must stand in the numeric order of the
// enumerators, starting at 0. A value past the table gives TYPE_UNSPECIFIED instead of an
// out-of-range read; a negative one becomes a huge size_t and fails the same test.
template <typename E, size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, E v) noexcept {
  const auto i = static_cast<size_t>(v);
  return i < N ? names[i] : std::string_view("TYPE_UNSPECIFIED");
}

// The strings in these tables go onto the wire, so renaming one changes the output. The array
// length is spelled out, so leaving a string out still compiles and puts an empty name at the end.
constexpr std::array<std::string_view, 3> kDriverMode = {"TYPE_UNSPECIFIED", "THRIFT", "ZUB"};
constexpr std::array<std::string_view, 4> kAuthMech = {"TYPE_UNSPECIFIED", "OTHER", "PAT", "OAUTH"};
constexpr std::array<std::string_view, 4> kAuthFlow = {"TYPE_UNSPECIFIED", "TOKEN_PASSTHROUGH", "CLIENT_CREDENTIALS",
                                                       "BROWSER_BASED_AUTHENTICATION"};
constexpr std::array<std::string_view, 4> kProxyAuth = {"AUTH_UNSPECIFIED", "NONE", "BASIC", "SPNEGO"};
constexpr std::array<std::string_view, 6> kStatementType = {"TYPE_UNSPECIFIED", "QUERY",    "SQL",
                                                            "UPDATE",           "METADATA", "VOLUME"};
constexpr std::array<std::string_view, 5> kResultFormat = {"FORMAT_UNSPECIFIED", "INLINE_ARROW", "INLINE_JSON",
                                                           "EXTERNAL_LINKS", "COLUMNAR_INLINE"};
constexpr std::array<std::string_view, 6> kVolumeOp = {"TYPE_UNSPECIFIED", "PUT", "GET", "DELETE", "LIST", "QUERY"};
constexpr std::array<std::string_view, 18> kOperationType = {
    "TYPE_UNSPECIFIED",   "CREATE_SESSION",     "DELETE_SESSION",        "EXECUTE_STATEMENT", "EXECUTE_STATEMENT_ASYNC",
    "CLOSE_STATEMENT",    "CANCEL_STATEMENT",   "LIST_TYPE_INFO",        "LIST_CATALOGS",     "LIST_SCHEMAS",
    "LIST_TABLES",        "LIST_TABLE_TYPES",   "LIST_COLUMNS",          "LIST_FUNCTIONS",    "LIST_PRIMARY_KEYS",
    "LIST_IMPORTED_KEYS", "LIST_EXPORTED_KEYS", "LIST_CROSS_REFERENCES",
};

// Each assertion ties a table's length to the last enumerator: VOLUME must be 5 for the six
// entries of kStatementType. Only the length is checked. Swapped strings pass, and so does an
// enumerator added after the one named here, so extend table and assertion together.
static_assert(kDriverMode.size() == static_cast<size_t>(DriverMode::ZUB) + 1);
static_assert(kAuthMech.size() == static_cast<size_t>(DriverAuthMech::OAUTH) + 1);
static_assert(kAuthFlow.size() == static_cast<size_t>(DriverAuthFlow::BROWSER_BASED_AUTHENTICATION) + 1);
static_assert(kProxyAuth.size() == static_cast<size_t>(DriverProxyAuth::SPNEGO) + 1);
static_assert(kStatementType.size() == static_cast<size_t>(StatementType::VOLUME) + 1);
static_assert(kResultFormat.size() == static_cast<size_t>(ExecutionResultFormat::COLUMNAR_INLINE) + 1);
static_assert(kVolumeOp.size() == static_cast<size_t>(VolumeOperationType::QUERY) + 1);
static_assert(kOperationType.size() == static_cast<size_t>(OperationType::LIST_CROSS_REFERENCES) + 1);

// ---- field tables ----
//
// One table per record: its JSON keys in writing order and the members they
// come from. An optional member is written only when present, a list only
// when not empty (unless marked Always), any other member always. Enums are
// written as their wire names, records as nested objects.

enum class Emit : uint8_t { WhenPresent, Always };

// key must view text that lives as long as the static tables, as string literals do. emit has an
// effect only on a plain list of strings; write_member ignores it for other types.
template <class R, class T>
struct Member {
  std::string_view key;
  T R::* ptr;
  Emit emit = Emit::WhenPresent;
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view key, T R::* ptr, Emit emit = Emit::WhenPresent) {
  return {key, ptr, emit};
}

// Left without a definition, so converting a record that has no table stops the build instead of
// yielding an empty object.
template <class R>
struct Table;

// The commas between the member(...) entries split them into separate macro arguments, which
// __VA_ARGS__ joins again. A tuple holds them because each entry has its own type, depending on
// the member it points to.
#define QMK_TABLE(R, ...)                                        \
  template <>                                                    \
  struct Table<R> {                                              \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

using R1 = DriverSystemConfiguration;
// The order of entries is the order of keys in the output, as boost::json::object keeps insertion
// order. A key listed twice would appear once, with the first value, because emplace leaves an
// existing key alone.
QMK_TABLE(R1, member("driver_version", &R1::driver_version), member("runtime_name", &R1::runtime_name),
          member("runtime_version", &R1::runtime_version), member("runtime_vendor", &R1::runtime_vendor),
          member("os_name", &R1::os_name), member("os_version", &R1::os_version), member("os_arch", &R1::os_arch),
          member("driver_name", &R1::driver_name), member("client_app_name", &R1::client_app_name),
          member("locale_name", &R1::locale_name), member("char_set_encoding", &R1::char_set_encoding),
          member("process_name", &R1::process_name));

QMK_TABLE(HostDetails, member("host_url", &HostDetails::host_url), member("port", &HostDetails::port),
          member("proxy_auth_type", &HostDetails::proxy_auth_type));

using R2 = DriverConnectionParameters;
// A struct member without an entry is left out of the JSON with no diagnostic, so a new field
// needs an entry in its table too.
QMK_TABLE(R2, member("http_path", &R2::http_path), member("mode", &R2::mode), member("host_info", &R2::host_info),
          member("use_proxy", &R2::use_proxy), member("auth_mech", &R2::auth_mech), member("auth_flow", &R2::auth_flow),
          member("auth_scope", &R2::auth_scope), member("use_system_proxy", &R2::use_system_proxy),
          member("non_proxy_hosts", &R2::non_proxy_hosts), member("use_tarnwick_proxy", &R2::use_tarnwick_proxy),
          member("proxy_host_info", &R2::proxy_host_info),
          member("tarnwick_proxy_host_info", &R2::tarnwick_proxy_host_info),
          member("discovery_mode_enabled", &R2::discovery_mode_enabled), member("discovery_url", &R2::discovery_url),
          member("use_empty_metadata", &R2::use_empty_metadata),
          member("support_many_parameters", &R2::support_many_parameters),
          member("ssl_trust_store_type", &R2::ssl_trust_store_type),
          member("check_certificate_revocation", &R2::check_certificate_revocation),
          member("accept_undetermined_certificate_revocation", &R2::accept_undetermined_certificate_revocation),
          member("google_service_account", &R2::google_service_account),
          member("google_credential_file_path", &R2::google_credential_file_path),
          member("http_connection_pool_size", &R2::http_connection_pool_size),
          member("enable_zub_hybrid_results", &R2::enable_zub_hybrid_results),
          member("enable_complex_datatype_support", &R2::enable_complex_datatype_support),
          member("allow_self_signed_support", &R2::allow_self_signed_support),
          member("use_system_trust_store", &R2::use_system_trust_store),
          member("rows_fetched_per_block", &R2::rows_fetched_per_block),
          member("azure_workspace_resource_id", &R2::azure_workspace_resource_id),
          member("azure_tenant_id", &R2::azure_tenant_id), member("string_column_length", &R2::string_column_length),
          member("enable_token_cache", &R2::enable_token_cache), member("token_endpoint", &R2::token_endpoint),
          member("auth_endpoint", &R2::auth_endpoint), member("enable_arrow", &R2::enable_arrow),
          member("enable_direct_results", &R2::enable_direct_results),
          member("enable_jwt_assertion", &R2::enable_jwt_assertion), member("jwt_key_file", &R2::jwt_key_file),
          member("jwt_algorithm", &R2::jwt_algorithm), member("socket_timeout", &R2::socket_timeout),
          member("allowed_volume_ingestion_paths", &R2::allowed_volume_ingestion_paths),
          member("async_poll_interval_millis", &R2::async_poll_interval_millis), member("query_tags", &R2::query_tags),
          member("enable_metric_view_metadata", &R2::enable_metric_view_metadata),
          member("auto_commit", &R2::auto_commit),
          member("fetch_auto_commit_from_server", &R2::fetch_auto_commit_from_server),
          member("enable_geospatial_support", &R2::enable_geospatial_support));

// The member's type decides what an unmeasured figure looks like: an unset optional drops its key,
// while a plain number is written whatever it holds, 0 included.
QMK_TABLE(ChunkDetails, member("initial_chunk_latency_millis", &ChunkDetails::initial_chunk_latency_millis),
          member("slowest_chunk_latency_millis", &ChunkDetails::slowest_chunk_latency_millis),
          member("total_chunks_present", &ChunkDetails::total_chunks_present),
          member("total_chunks_iterated", &ChunkDetails::total_chunks_iterated),
          member("sum_chunks_download_time_millis", &ChunkDetails::sum_chunks_download_time_millis));

QMK_TABLE(ResultLatency, member("result_set_ready_latency_millis", &ResultLatency::result_set_ready_latency_millis),
          member("result_set_consumption_latency_millis", &ResultLatency::result_set_consumption_latency_millis));

QMK_TABLE(OperationDetail, member("n_operation_status_calls", &OperationDetail::n_operation_status_calls),
          member("operation_status_latency_millis", &OperationDetail::operation_status_latency_millis),
          member("operation_type", &OperationDetail::operation_type),
          member("is_internal_call", &OperationDetail::is_internal_call));

QMK_TABLE(SqlExecutionEvent, member("statement_type", &SqlExecutionEvent::statement_type),
          member("is_compressed", &SqlExecutionEvent::is_compressed),
          member("execution_result", &SqlExecutionEvent::execution_result),
          member("chunk_id", &SqlExecutionEvent::chunk_id), member("retry_count", &SqlExecutionEvent::retry_count),
          member("chunk_details", &SqlExecutionEvent::chunk_details),
          member("result_latency", &SqlExecutionEvent::result_latency),
          member("operation_detail", &SqlExecutionEvent::operation_detail),
          member("java_uses_patched_arrow", &SqlExecutionEvent::java_uses_patched_arrow));

QMK_TABLE(DriverErrorInfo, member("error_name", &DriverErrorInfo::error_name),
          member("stack_trace", &DriverErrorInfo::stack_trace));

QMK_TABLE(VolumeOperationEvent, member("volume_operation_type", &VolumeOperationEvent::volume_operation_type),
          member("volume_path", &VolumeOperationEvent::volume_path),
          member("local_file", &VolumeOperationEvent::local_file));

using R3 = OssSqlDriverTelemetryLog;
QMK_TABLE(R3, member("session_id", &R3::session_id), member("sql_statement_id", &R3::sql_statement_id),
          member("system_configuration", &R3::system_configuration),
          member("driver_connection_params", &R3::driver_connection_params), member("auth_type", &R3::auth_type),
          member("vol_operation", &R3::vol_operation), member("sql_operation", &R3::sql_operation),
          member("error_info", &R3::error_info), member("operation_latency_ms", &R3::operation_latency_ms));

QMK_TABLE(TelemetryClientContext, member("user_agent", &TelemetryClientContext::user_agent));

QMK_TABLE(FrontendLogContext, member("client_context", &FrontendLogContext::client_context),
          member("timestamp_millis", &FrontendLogContext::timestamp_millis));

QMK_TABLE(FrontendLogEntry, member("sql_driver_log", &FrontendLogEntry::sql_driver_log));

QMK_TABLE(TelemetryFrontendLog, member("workspace_id", &TelemetryFrontendLog::workspace_id),
          member("frontend_log_event_id", &TelemetryFrontendLog::frontend_log_event_id),
          member("context", &TelemetryFrontendLog::context), member("entry", &TelemetryFrontendLog::entry));

// Each log travels as a JSON string holding its own JSON text.
QMK_TABLE(TelemetryRequest, member("uploadTime", &TelemetryRequest::upload_time),
          member("protoLogs", &TelemetryRequest::proto_logs, Emit::Always));

#undef QMK_TABLE

// ---- the one writer ----

template <class T>
struct is_optional : std::false_type {};
// Lets write_member tell at compile time whether a member can be absent, so the dereference is
// compiled for optionals only.
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
json::value value_of(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json::string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Has to come before the integral test, which bool passes as well; true would otherwise be
    // written as 1.
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    // All integer types end as signed 64-bit numbers, so an unsigned 64-bit member must stay
    // within that range.
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_enum_v<T>) {
    return json::string(wire_name(v));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    json::array list;
    list.reserve(v.size());
    for (const auto& text : v) list.emplace_back(json::string(text));
    return list;
  } else {
    // Whatever matched no branch is taken for a record. A type with neither a branch nor a table,
    // such as double, does not compile.
    return to_json(v);
  }
}

template <class R, class T>
void write_member(json::object& o, const R& record, const Member<R, T>& m) {
  const T& v = record.*m.ptr;
  if constexpr (is_optional<T>::value) {
    // Tests presence, not the value: an optional that holds false or 0 is still written. The
    // emptiness test below is for plain lists, so an optional list that is present is written even
    // when empty.
    if (v) o.emplace(m.key, value_of(*v));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // With Emit::Always an empty list becomes [], which is why protoLogs appears even in a request
    // without logs.
    if (m.emit == Emit::Always || !v.empty()) o.emplace(m.key, value_of(v));
  } else {
    o.emplace(m.key, value_of(v));
  }
}

}  // namespace

// One overload per enum lets value_of make the same call for each of them, so a new enum used in a
// table needs its own overload. The views point to string literals and do not expire.
std::string_view wire_name(DriverMode v) noexcept { return lookup(kDriverMode, v); }
std::string_view wire_name(DriverAuthMech v) noexcept { return lookup(kAuthMech, v); }
std::string_view wire_name(DriverAuthFlow v) noexcept { return lookup(kAuthFlow, v); }
std::string_view wire_name(DriverProxyAuth v) noexcept { return lookup(kProxyAuth, v); }
std::string_view wire_name(StatementType v) noexcept { return lookup(kStatementType, v); }
std::string_view wire_name(ExecutionResultFormat v) noexcept { return lookup(kResultFormat, v); }
std::string_view wire_name(VolumeOperationType v) noexcept { return lookup(kVolumeOp, v); }
std::string_view wire_name(OperationType v) noexcept { return lookup(kOperationType, v); }

template <class R>
json::object to_json(const R& record) {
  json::object o;
  // A fold over the comma operator runs strictly from left to right, which carries the table's
  // order into the object. The entries differ in type, so a loop could not walk them.
  std::apply([&](const auto&... m) { (write_member(o, record, m), ...); }, Table<R>::fields);
  return o;
}

// The template's body is in this source file, so callers elsewhere link against these
// instantiations. A new record needs a line here besides its table, or such callers fail to link.
template json::object to_json(const DriverSystemConfiguration&);
template json::object to_json(const HostDetails&);
template json::object to_json(const DriverConnectionParameters&);
template json::object to_json(const ChunkDetails&);
template json::object to_json(const ResultLatency&);
template json::object to_json(const OperationDetail&);
template json::object to_json(const SqlExecutionEvent&);
template json::object to_json(const DriverErrorInfo&);
template json::object to_json(const VolumeOperationEvent&);
template json::object to_json(const OssSqlDriverTelemetryLog&);
template json::object to_json(const TelemetryClientContext&);
template json::object to_json(const FrontendLogContext&);
template json::object to_json(const FrontendLogEntry&);
template json::object to_json(const TelemetryFrontendLog&);
template json::object to_json(const TelemetryRequest&);

namespace {
template <typename R>
Result<std::string> serialize_record(const R& v) {
  // Building the object allocates just as writing it does, so to_json is called inside the try as
  // well.
  try {
    return json::serialize(to_json(v));
  } catch (const std::exception& e) {
    return Error::internal().format("JSON serialization failed: {}", e.what());
  }
}
}  // namespace

// For callers that need a failure as a Result; to_json lets exceptions through.
Result<std::string> to_json_text(const TelemetryFrontendLog& v) { return serialize_record(v); }
Result<std::string> to_json_text(const TelemetryRequest& v) { return serialize_record(v); }

// An empty span is not an error: the result is a request with no logs and a current upload time.
Result<TelemetryRequest> TelemetryRequest::from_logs(std::span<const TelemetryFrontendLog> logs) {
  TelemetryRequest request;
  try {
    // This allocation happens outside serialize_record, so it has its own try. It also makes room
    // for all the texts, so push_back below only moves strings into reserved space and neither
    // reallocates nor throws.
    request.proto_logs.reserve(logs.size());
  } catch (const std::exception& e) {
    return Error::internal().format("JSON serialization failed: {}", e.what());
  }
  for (const auto& log : logs) {
    // One log that cannot be serialised fails the whole request: its error is returned and the
    // texts built so far are discarded.
    KERNEL_ASSIGN_OR_RETURN(std::string text, to_json_text(log));
    // A log whose text is {"a":1} is stored as exactly that and shows up in the serialised request
    // as "{\"a\":1}".
    request.proto_logs.push_back(std::move(text));
  }
  // Read after the loop, so it marks when the request was completed, not when its logs were
  // recorded.
  request.upload_time = util::epoch_millis_now();
  return request;
}

}  // namespace quillmarsh::telemetry
