// The configuration handle and its 25 setters. Each setter converts all its
// arguments into locals first and stores them only when every one converted,
// so a failing call leaves the record exactly as it was.
#include <algorithm>
#include <chrono>
#include <limits>

#include "c_abi/c_strings.h"
#include "c_abi/error.h"
#include "c_abi/frame.h"
#include "c_abi/handles.h"
#include "quillmarsh_sql_kernel.h"
#include "util/logging/klog.h"

namespace quillmarsh::c_abi {
namespace {

// 4294967294, one below the largest uint32_t, so that one more can be added to a capped count
// without wrapping to 0.
constexpr uint32_t kMaxRetriesCap = std::numeric_limits<uint32_t>::max() - 1;

// The four steps every setter shares: empty the last error, refuse a NULL or
// dead handle, run the conversion-then-commit body, report its failure.
template <typename Body>
int32_t config_setter(KernelSessionConfig* config, Body&& body) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (config == nullptr) return store_invalid_arg("config handle must not be null");
    if (!handle_is(config, HandleKind::Config)) {
      return store_invalid_arg(dead_handle_message("config handle", HandleKind::Config));
    }
    // The body works on the handle's own record and not on a copy, and nothing is rolled back when
    // it fails. Each body therefore has to write to the record after its last step that can return
    // an error.
    Result<void> done = body(config->record);
    if (!done) return store_and_code(done.error());
    return 0;
  });
}

// Copies, so the host may free its buffer after the call. A length of 0 gives an empty vector and
// not nullopt, which keeps "given but empty" apart from "not set"; data is not read in that case.
std::optional<std::vector<uint8_t>> copy_bytes(const uint8_t* data, size_t len) {
  if (len == 0) return std::vector<uint8_t>();
  return std::vector<uint8_t>(data, data + len);
}

// Milliseconds are kept exactly; beyond what nanoseconds can hold (about
// 292 years) the duration saturates.
std::chrono::nanoseconds ms_to_ns(uint64_t ms) {
  // 9223372036854 ms, the largest whole number of milliseconds whose nanoseconds fit in int64_t.
  // One more would need 9223372036855000000, above the limit of 9223372036854775807.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1'000'000;
  if (ms > kMax) return std::chrono::nanoseconds::max();
  // The check above makes the cast lossless and keeps the implicit conversion to nanoseconds, a
  // multiplication by 1000000, from overflowing.
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

// Fills the option groups that the setters write through without testing them: tls, http,
// telemetry, defaults and result. An empty group must not be dereferenced, so a new group with
// such a setter has to be added here too. Proxy and driver stay unset, as their setters assign a
// whole value.
api::SessionOptions options_with_defaults() {
  api::SessionOptions o;
  o.tls.emplace();
  o.http.emplace();
  o.telemetry.emplace();
  o.defaults.emplace();
  o.result.emplace();
  return o;
}

}  // namespace quillmarsh::c_abi

using namespace quillmarsh;         // NOLINT
using namespace quillmarsh::c_abi;  // NOLINT

extern "C" {

// The host owns the new handle until it passes it to kernel_session_config_free or to
// kernel_session_open, which uses it up. Opening is refused until a connection and an auth method
// have been set.
int32_t kernel_session_config_new(KernelSessionConfig** out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (out == nullptr) return store_invalid_arg("kernel_session_config_new: out must not be null");
    auto config = std::make_unique<KernelSessionConfig>();
    // Registered before ownership is given up, so a throw here frees the object and leaves the
    // host's pointer unwritten.
    register_handle(config.get(), HandleKind::Config);
    *out = config.release();
    return 0;
  });
}

void kernel_session_config_free(KernelSessionConfig* config) {
  // Leaves the last error alone: hosts free the handle while reporting the
  // failure of an earlier call.
  try {
    // Null is accepted silently, in the manner of free().
    if (config == nullptr) return;
    // Also catches a handle that kernel_session_open has used up or that was freed before. There
    // is no return code to carry a failure, so a warning is logged and nothing is deleted.
    if (!unregister_handle(config, HandleKind::Config)) {
      klog::warn("kernel_session_config_free: not a live session configuration handle; ignored");
      return;
    }
    delete config;
  } catch (abi::__forced_unwind&) {
    // Thread cancellation and pthread_exit unwind the stack with this exception under glibc. It
    // has to travel on: a catch (...) that ends without rethrowing it makes the process abort.
    throw;
  } catch (...) {
    // Logging can throw as well, and no exception may leave through a C caller, so a failure to
    // log is dropped.
    try {
      klog::error("panic caught at the kernel C ABI boundary",
                  klog::kv("detail", fault_text(std::current_exception())));
    } catch (...) {
    }
  }
}

// Shares r.connection with the http_path setter, so the later of the two calls decides the target.
// The arguments are converted in order: if both are bad, the host is the one reported.
int32_t kernel_session_config_set_warehouse(KernelSessionConfig* config, const char* host, const char* warehouse_id) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::string h, required_str(host, "host"));
    KERNEL_ASSIGN_OR_RETURN(std::string id, required_str(warehouse_id, "warehouse_id"));
    r.connection = ConnectionSpec{ConnectionSpec::Warehouse{std::move(h), std::move(id)}};
    return ok();
  });
}

// Replaces the whole connection, including the host of an earlier set_warehouse call, so no
// warehouse id is left over beside the path.
int32_t kernel_session_config_set_http_path(KernelSessionConfig* config, const char* host, const char* http_path) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::string h, required_str(host, "host"));
    KERNEL_ASSIGN_OR_RETURN(std::string p, required_str(http_path, "http_path"));
    r.connection = ConnectionSpec{ConnectionSpec::HttpPath{std::move(h), std::move(p)}};
    return ok();
  });
}

// The auth setters share r.auth, and the later call replaces the method with all its fields.
// Scopes, token endpoint, federation id and token cache are kept beside it in the record, so they
// survive a change of method and may be set before or after it.
int32_t kernel_session_config_set_auth_pat(KernelSessionConfig* config, const char* token) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::string t, required_str(token, "token"));
    r.auth = AuthSpec{AuthSpec::Pat{std::move(t)}};
    return ok();
  });
}

// Takes no scopes or endpoint; for this method they come from the two oauth setters, and stay
// unset without them.
int32_t kernel_session_config_set_auth_m2m(KernelSessionConfig* config, const char* client_id,
                                           const char* client_secret) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::string id, required_str(client_id, "client_id"));
    KERNEL_ASSIGN_OR_RETURN(std::string secret, required_str(client_secret, "client_secret"));
    r.auth = AuthSpec{AuthSpec::M2m{std::move(id), std::move(secret)}};
    return ok();
  });
}

// The first three strings are required, the rest optional. The scopes and token_url given here are
// the method's own and yield to those of the oauth setters when these hold something usable. The
// scopes are stored as text and split at opening, so a list that names none is not refused here.
int32_t kernel_session_config_set_auth_m2m_jwt(KernelSessionConfig* config, const char* client_id,
                                               const char* jwt_key_file, const char* jwt_kid,
                                               const char* jwt_passphrase, const char* jwt_algorithm,
                                               const char* scopes, const char* token_url) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    // Filled field by field as a local; if a later argument fails to convert, it is dropped and
    // the earlier auth method stays in the record.
    AuthSpec::M2mJwt k;
    KERNEL_ASSIGN_OR_RETURN(k.client_id, required_str(client_id, "client_id"));
    KERNEL_ASSIGN_OR_RETURN(k.jwt_key_file, required_str(jwt_key_file, "jwt_key_file"));
    KERNEL_ASSIGN_OR_RETURN(k.jwt_kid, required_str(jwt_kid, "jwt_kid"));
    KERNEL_ASSIGN_OR_RETURN(k.jwt_passphrase, optional_str(jwt_passphrase, "jwt_passphrase"));
    KERNEL_ASSIGN_OR_RETURN(k.jwt_algorithm, optional_str(jwt_algorithm, "jwt_algorithm"));
    KERNEL_ASSIGN_OR_RETURN(k.scopes, optional_str(scopes, "scopes"));
    KERNEL_ASSIGN_OR_RETURN(k.token_url, optional_str(token_url, "token_url"));
    r.auth = AuthSpec{std::move(k)};
    return ok();
  });
}

// Nothing is required: a field left out here stays unset in the spec, and the choice is left to
// the options built at opening.
int32_t kernel_session_config_set_auth_u2m(KernelSessionConfig* config, const char* client_id, uint16_t redirect_port,
                                           const char* scopes) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    AuthSpec::U2m k;
    KERNEL_ASSIGN_OR_RETURN(k.client_id, optional_str(client_id, "client_id"));
    // 0 stands for "no port chosen" and leaves the field unset, so auth_of_record does not touch
    // the default ports. Another value, say 8020, becomes the single port in the list.
    if (redirect_port != 0) k.redirect_port = redirect_port;
    KERNEL_ASSIGN_OR_RETURN(k.scopes, optional_str(scopes, "scopes"));
    r.auth = AuthSpec{std::move(k)};
    return ok();
  });
}

// The client id and secret are required; the tenant and the workspace resource may be left out and
// then stay unset. At opening this method takes the federation id from the handle, but not the
// scopes or the token endpoint.
int32_t kernel_session_config_set_auth_azure_sp(KernelSessionConfig* config, const char* azure_client_id,
                                                const char* azure_client_secret, const char* azure_tenant_id,
                                                const char* azure_workspace_resource_id) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    AuthSpec::AzureSp k;
    KERNEL_ASSIGN_OR_RETURN(k.azure_client_id, required_str(azure_client_id, "azure_client_id"));
    KERNEL_ASSIGN_OR_RETURN(k.azure_client_secret, required_str(azure_client_secret, "azure_client_secret"));
    KERNEL_ASSIGN_OR_RETURN(k.azure_tenant_id, optional_str(azure_tenant_id, "azure_tenant_id"));
    KERNEL_ASSIGN_OR_RETURN(k.azure_workspace_resource_id,
                            optional_str(azure_workspace_resource_id, "azure_workspace_resource_id"));
    r.auth = AuthSpec{std::move(k)};
    return ok();
  });
}

// Kept apart from the auth method, so it can come before or after the auth setter; auth_of_record
// joins the two at opening.
int32_t kernel_session_config_set_identity_federation_client_id(KernelSessionConfig* config, const char* client_id) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::string id, required_str(client_id, "client_id"));
    r.identity_federation_client_id = std::move(id);
    return ok();
  });
}

// Stored as raw text; parse_scopes splits it at opening. If it finds no scope in the text, the
// method's own list applies as if this had not been called. A second call replaces the text and
// does not add to it.
int32_t kernel_session_config_set_oauth_scopes(KernelSessionConfig* config, const char* scopes) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::string s, required_str(scopes, "scopes"));
    r.oauth_scopes = std::move(s);
    return ok();
  });
}

// Takes precedence over the token_url of set_auth_m2m_jwt, whichever was called last, because the
// choice is made at opening. An empty endpoint counts as not set there.
int32_t kernel_session_config_set_oauth_token_endpoint(KernelSessionConfig* config, const char* token_endpoint) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::string e, required_str(token_endpoint, "token_endpoint"));
    r.oauth_token_endpoint = std::move(e);
    return ok();
  });
}

// Writes both fields on every call, so turning the cache on again without a passphrase drops an
// earlier one. The passphrase is converted even when enabled is false, and a bad one then still
// fails the call. Of the auth methods, U2M is the one that receives these settings.
int32_t kernel_session_config_set_u2m_token_cache_config(KernelSessionConfig* config, bool enabled,
                                                         const char* passphrase) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::optional<std::string> p, optional_str(passphrase, "passphrase"));
    r.token_cache.passphrase = std::move(p);
    r.token_cache.enabled = enabled;
    return ok();
  });
}

// Appends: setting the same name twice keeps both entries in call order, unlike session_conf
// below, where the later value replaces the earlier.
int32_t kernel_session_config_set_custom_header(KernelSessionConfig* config, const char* name, const char* value) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::string n, required_str(name, "header name"));
    KERNEL_ASSIGN_OR_RETURN(std::string v, required_str(value, "header value"));
    r.options.http->headers.emplace_back(std::move(n), std::move(v));
    return ok();
  });
}

// One value per key: a repeated key takes the value of the last call. The key and value are not
// interpreted here.
int32_t kernel_session_config_set_session_conf(KernelSessionConfig* config, const char* key, const char* value) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::string k, required_str(key, "session_conf key"));
    KERNEL_ASSIGN_OR_RETURN(std::string v, required_str(value, "session_conf value"));
    r.options.session_conf.insert_or_assign(std::move(k), std::move(v));
    return ok();
  });
}

// Unlike session_conf, the pair is not stored as text: apply_client_conf works it into the result
// options at once, so its refusal of a pair is reported by this call and not at opening.
// as_c_result turns the api layer's result into the type config_setter expects.
int32_t kernel_session_config_set_client_conf(KernelSessionConfig* config, const char* key, const char* value) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    KERNEL_ASSIGN_OR_RETURN(std::string k, required_str(key, "client_conf key"));
    KERNEL_ASSIGN_OR_RETURN(std::string v, required_str(value, "client_conf value"));
    return as_c_result(api::apply_client_conf(*r.options.result, k, v));
  });
}

// 0 means "back to the default", which is read from a fresh HttpOptions so that the number lives
// in one place. A very large value saturates in ms_to_ns.
int32_t kernel_session_config_set_request_timeout(KernelSessionConfig* config, uint64_t timeout_ms) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    r.options.http->request_timeout = timeout_ms == 0 ? api::HttpOptions().request_timeout : ms_to_ns(timeout_ms);
    return ok();
  });
}

// A zero min_wait_ms is the one value refused. The other odd combinations are accepted, adjusted
// or logged, so a host should not take a return of 0 to mean that the values were stored as given.
int32_t kernel_session_config_set_retry_config(KernelSessionConfig* config, uint64_t min_wait_ms, uint64_t max_wait_ms,
                                               uint32_t max_retries, uint64_t overall_timeout_ms) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    if (min_wait_ms == 0) return Error::invalid_argument().with_message("retry min_wait_ms must be > 0");
    const std::chrono::nanoseconds min_wait = ms_to_ns(min_wait_ms);
    std::chrono::nanoseconds max_wait = ms_to_ns(max_wait_ms);
    // Compared in the caller's milliseconds, before any saturation. With min 500 and max 100 the
    // upper bound becomes 500 ms, which makes both bounds equal.
    if (max_wait_ms < min_wait_ms) {
      klog::warn(
          "retry max_wait_ms is below min_wait_ms; raising max_wait_ms to min_wait_ms (a backoff bound is a tuning "
          "hint, not a hard failure)",
          klog::kv("min_wait_ms", min_wait_ms), klog::kv("max_wait_ms", max_wait_ms));
      max_wait = min_wait;
    }
    // Warns without changing anything: with a budget of 200 ms and a minimum wait of 1000 ms, both
    // are stored as they are. 0 is left out of the test because it asks for the default budget.
    if (overall_timeout_ms != 0 && overall_timeout_ms < min_wait_ms) {
      klog::warn(
          "retry overall_timeout_ms is below min_wait_ms; the retry budget is exhausted before the first backoff, "
          "so no retries will run",
          klog::kv("overall_timeout_ms", overall_timeout_ms), klog::kv("min_wait_ms", min_wait_ms),
          klog::kv("max_retries", max_retries));
    }
    // Nothing after this point returns an error, so the four retry fields change together.
    api::HttpOptions& http = *r.options.http;
    http.retry_min_wait = min_wait;
    http.retry_max_wait = max_wait;
    // 0 picks the default from a fresh HttpOptions, as in the request timeout, and so does not
    // mean "no time at all".
    http.retry_overall_timeout =
        overall_timeout_ms == 0 ? api::HttpOptions().retry_overall_timeout : ms_to_ns(overall_timeout_ms);
    // Changes just one input: 4294967295 is stored as 4294967294. A count of 0 is stored as 0.
    http.max_retries = std::min(max_retries, kMaxRetriesCap);
    return ok();
  });
}

// Builds a complete ProxyOptions and swaps it in, so a second call without username or password
// does not inherit them from the first. The url alone is required.
int32_t kernel_session_config_set_proxy(KernelSessionConfig* config, const char* url, const char* username,
                                        const char* password, const char* bypass_hosts) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    api::ProxyOptions p;
    KERNEL_ASSIGN_OR_RETURN(p.url, required_str(url, "proxy url"));
    KERNEL_ASSIGN_OR_RETURN(p.username, optional_str(username, "proxy username"));
    KERNEL_ASSIGN_OR_RETURN(p.password, optional_str(password, "proxy password"));
    KERNEL_ASSIGN_OR_RETURN(p.bypass_hosts, optional_str(bypass_hosts, "proxy bypass_hosts"));
    r.options.proxy = std::move(p);
    return ok();
  });
}

// Null is refused even with a length of 0, while a non-null pointer with length 0 is stored as an
// empty buffer. The bytes are not parsed here, so malformed PEM is not noticed by this call. A
// later call replaces the buffer and does not append to it.
int32_t kernel_session_config_set_tls_trusted_certs(KernelSessionConfig* config, const uint8_t* pem, size_t len) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    if (pem == nullptr) return Error::invalid_argument().with_message("trusted certs pem must not be null");
    r.options.tls->trusted_ca_pem = copy_bytes(pem, len);
    return ok();
  });
}

// Certificate and key come as a pair and are both required to be non-empty, so there is no way to
// set one alone. The contents are not compared or parsed here.
int32_t kernel_session_config_set_tls_client_certificate(KernelSessionConfig* config, const uint8_t* cert,
                                                         size_t cert_len, const uint8_t* key, size_t key_len) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    if (cert == nullptr || cert_len == 0) {
      return Error::invalid_argument().with_message("mTLS client cert must be a non-empty PEM buffer");
    }
    if (key == nullptr || key_len == 0) {
      return Error::invalid_argument().with_message("mTLS client key must be a non-empty PEM buffer");
    }
    // Both copies are made before either is stored: if the second allocation throws, the record
    // still holds the old matching pair and not a new certificate with an old key. The two moves
    // cannot fail.
    auto c = copy_bytes(cert, cert_len);
    auto k = copy_bytes(key, key_len);
    r.options.tls->client_cert_pem = std::move(c);
    r.options.tls->client_key_pem = std::move(k);
    return ok();
  });
}

// Sets this one flag and leaves hostname verification to the setter below. There is nothing to
// convert in such bool setters, so the failures come from config_setter itself: a null or dead
// handle, or an exception.
int32_t kernel_session_config_set_tls_allow_self_signed(KernelSessionConfig* config, bool allow) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    r.options.tls->allow_self_signed = allow;
    return ok();
  });
}

int32_t kernel_session_config_set_tls_skip_hostname_verification(KernelSessionConfig* config, bool skip) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    r.options.tls->skip_hostname_verification = skip;
    return ok();
  });
}

// Like the other settings, it takes effect through the record: kernel_session_open moves the
// record out, so changes must be made before opening.
int32_t kernel_session_config_set_ignore_transactions(KernelSessionConfig* config, bool ignore) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    r.options.defaults->ignore_transactions = ignore;
    return ok();
  });
}

// The zero checks hold even when enabled is false, so a host that turns telemetry off still has to
// pass non-zero batch, flush and close values. max_retries and retry_delay_ms may be 0. All six
// fields are overwritten, and no value means "keep"; the circuit breaker fields are left alone.
int32_t kernel_session_config_set_telemetry_config(KernelSessionConfig* config, bool enabled, uint64_t batch_size,
                                                   uint64_t flush_interval_ms, uint32_t max_retries,
                                                   uint64_t retry_delay_ms, uint64_t close_flush_timeout_ms) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    if (batch_size == 0) return Error::invalid_argument().with_message("telemetry batch_size must be > 0");
    if (flush_interval_ms == 0) {
      return Error::invalid_argument().with_message("telemetry flush_interval_ms must be > 0");
    }
    // The last check that can fail. The writes start after it, so a bad close timeout does not
    // leave a new batch size behind.
    if (close_flush_timeout_ms == 0) {
      return Error::invalid_argument().with_message("telemetry close_flush_timeout_ms must be > 0");
    }
    api::TelemetryOptions& t = *r.options.telemetry;
    t.enabled = enabled;
    t.batch_size = batch_size;
    t.flush_interval = ms_to_ns(flush_interval_ms);
    t.max_retries = max_retries;
    t.retry_delay = ms_to_ns(retry_delay_ms);
    t.close_flush_timeout = ms_to_ns(close_flush_timeout_ms);
    return ok();
  });
}

// Here the checks depend on enabled, unlike in the telemetry setter above: (false, 0, 0) is
// accepted and stored with its zeros, while (true, 5, 0) is refused for its timeout.
int32_t kernel_session_config_set_telemetry_circuit_breaker_config(KernelSessionConfig* config, bool enabled,
                                                                   uint32_t threshold, uint64_t timeout_ms) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    if (enabled && threshold == 0) {
      return Error::invalid_argument().with_message("telemetry circuit breaker threshold must be > 0 when enabled");
    }
    if (enabled && timeout_ms == 0) {
      return Error::invalid_argument().with_message("telemetry circuit breaker timeout_ms must be > 0 when enabled");
    }
    api::TelemetryOptions& t = *r.options.telemetry;
    t.circuit_breaker_enabled = enabled;
    t.circuit_breaker_threshold = threshold;
    t.circuit_breaker_timeout = ms_to_ns(timeout_ms);
    return ok();
  });
}

// All twelve strings are optional, and a call replaces the whole description, so fields left out
// do not keep the values of an earlier call. The parameters share one type, so the compiler does
// not notice two that are swapped; a caller has to keep to the declared order.
int32_t kernel_session_config_set_driver_system_configuration(KernelSessionConfig* config, const char* driver_name,
                                                              const char* driver_version, const char* runtime_name,
                                                              const char* runtime_version, const char* runtime_vendor,
                                                              const char* os_name, const char* os_version,
                                                              const char* os_arch, const char* client_app_name,
                                                              const char* locale_name, const char* char_set_encoding,
                                                              const char* process_name) {
  return config_setter(config, [&](SessionConfigRecord& r) -> Result<void> {
    // Converted in the record's field order, which is not the argument order.
    api::DriverDescription d;
    // The order shows when several strings are bad: the first to fail here is reported. With a bad
    // driver_name and a bad os_arch the error is about os_arch, although driver_name is the
    // earlier argument.
    KERNEL_ASSIGN_OR_RETURN(d.driver_version, optional_str(driver_version, "driver_version"));
    KERNEL_ASSIGN_OR_RETURN(d.runtime_name, optional_str(runtime_name, "runtime_name"));
    KERNEL_ASSIGN_OR_RETURN(d.runtime_version, optional_str(runtime_version, "runtime_version"));
    KERNEL_ASSIGN_OR_RETURN(d.runtime_vendor, optional_str(runtime_vendor, "runtime_vendor"));
    KERNEL_ASSIGN_OR_RETURN(d.os_name, optional_str(os_name, "os_name"));
    KERNEL_ASSIGN_OR_RETURN(d.os_version, optional_str(os_version, "os_version"));
    KERNEL_ASSIGN_OR_RETURN(d.os_arch, optional_str(os_arch, "os_arch"));
    KERNEL_ASSIGN_OR_RETURN(d.driver_name, optional_str(driver_name, "driver_name"));
    KERNEL_ASSIGN_OR_RETURN(d.client_app_name, optional_str(client_app_name, "client_app_name"));
    KERNEL_ASSIGN_OR_RETURN(d.locale_name, optional_str(locale_name, "locale_name"));
    KERNEL_ASSIGN_OR_RETURN(d.char_set_encoding, optional_str(char_set_encoding, "char_set_encoding"));
    KERNEL_ASSIGN_OR_RETURN(d.process_name, optional_str(process_name, "process_name"));
    // The one write to the record, after all conversions, so a bad string leaves the earlier
    // description whole.
    r.options.driver = std::move(d);
    return ok();
  });
}

}  // extern "C"
