// Session: the constructor (58 arguments, their conversion and checks, the
// session's own runtime and the open) and the session's methods.
#include <chrono>
#include <cmath>
#include <map>

#include "auth.h"
#include "convert.h"
#include "errors.h"
#include "objects.h"

namespace quillmarsh::python {
namespace {

using Fields = SessionFields;
constexpr const char* kName = "Session";

// Every runtime a Python session starts names its threads so.
constexpr const char* kRuntimeThreadName = "qmx-sql-kernel";

// The keyword names in declared order (the order of conversion and of the
// text signature).
constexpr const char* kArgNames[] = {"host",
                                     "http_path",
                                     "auth_type",
                                     "access_token",
                                     "client_id",
                                     "client_secret",
                                     "oauth_scopes",
                                     "token_url",
                                     "redirect_ports",
                                     "oauth_callback_timeout_secs",
                                     "jwt_key_file",
                                     "jwt_kid",
                                     "jwt_passphrase",
                                     "jwt_algorithm",
                                     "identity_federation_client_id",
                                     "azure_client_id",
                                     "azure_client_secret",
                                     "azure_tenant_id",
                                     "azure_workspace_resource_id",
                                     "token_cache_enabled",
                                     "token_cache_passphrase",
                                     "tls_ca_cert",
                                     "tls_skip_verify",
                                     "tls_skip_hostname_verify",
                                     "tls_client_cert",
                                     "tls_client_key",
                                     "request_timeout_secs",
                                     "retry_min_wait_secs",
                                     "retry_max_wait_secs",
                                     "retry_max_attempts",
                                     "retry_overall_timeout_secs",
                                     "http_headers",
                                     "catalog",
                                     "schema",
                                     "session_conf",
                                     "driver_name",
                                     "driver_version",
                                     "runtime_name",
                                     "runtime_version",
                                     "runtime_vendor",
                                     "os_name",
                                     "os_version",
                                     "os_arch",
                                     "client_app_name",
                                     "locale_name",
                                     "char_set_encoding",
                                     "process_name",
                                     "complex_types_as_json",
                                     "intervals_as_string",
                                     "telemetry_enabled",
                                     "telemetry_batch_size",
                                     "telemetry_flush_interval_ms",
                                     "telemetry_max_retries",
                                     "telemetry_retry_delay_ms",
                                     "telemetry_close_flush_timeout_ms",
                                     "telemetry_circuit_breaker_enabled",
                                     "telemetry_circuit_breaker_threshold",
                                     "telemetry_circuit_breaker_timeout_ms"};
// Sizes the value array and the keyword list in session_new, the run of format letters and the
// signature loop in class_doc.
constexpr size_t kArgCount = sizeof(kArgNames) / sizeof(kArgNames[0]);
// A new argument needs more than its name here: a field in Converted, a step at the same position
// in convert_all, and one more &v[...] in session_new. Changing the count stops the build at this
// line, as a reminder of the other places.
static_assert(kArgCount == 58);

// Everything the constructor was given, converted.
struct Converted {
  std::string host;
  std::string http_path;
  // Only converted at this stage; which combinations of login settings are acceptable is decided
  // later, by build_auth_config.
  AuthArgs auth;
  // An empty optional means the argument was left out or None. build_options relies on that
  // difference to decide whether a group of settings is passed to the library at all.
  std::optional<std::vector<uint8_t>> tls_ca_cert;
  bool tls_skip_verify = false;
  bool tls_skip_hostname_verify = false;
  std::optional<std::vector<uint8_t>> tls_client_cert;
  std::optional<std::vector<uint8_t>> tls_client_key;
  // A double, unlike the whole-number retry waits, so fractions of a second such as 0.25 are
  // accepted.
  std::optional<double> request_timeout_secs;
  std::optional<uint64_t> retry_min_wait_secs;
  std::optional<uint64_t> retry_max_wait_secs;
  std::optional<uint32_t> retry_max_attempts;
  std::optional<uint64_t> retry_overall_timeout_secs;
  std::optional<std::vector<std::pair<std::string, std::string>>> http_headers;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::optional<std::map<std::string, std::string>> session_conf;
  api::DriverDescription driver;
  // True once one of the twelve driver, runtime, system and client texts was given. Without it
  // build_options leaves the driver description of the options alone.
  bool driver_given = false;
  bool complex_types_as_json = false;
  bool intervals_as_string = false;
  bool telemetry_enabled = false;
  std::optional<uint64_t> telemetry_batch_size;
  std::optional<uint64_t> telemetry_flush_interval_ms;
  std::optional<uint32_t> telemetry_max_retries;
  std::optional<uint64_t> telemetry_retry_delay_ms;
  std::optional<uint64_t> telemetry_close_flush_timeout_ms;
  // Three states, unlike telemetry_enabled: when it is empty, check_telemetry looks up the
  // library's own default to learn whether the breaker is on.
  std::optional<bool> telemetry_circuit_breaker_enabled;
  std::optional<uint32_t> telemetry_circuit_breaker_threshold;
  std::optional<uint64_t> telemetry_circuit_breaker_timeout_ms;
};

// Converts the 58 values in declared order; the first failure ends it.
bool convert_all(PyObject* const* v, Converted& c) {
  size_t i = 0;
  // Hands out the next value and moves on. The pointer is null when an optional argument was left
  // out, as the array in session_new starts zeroed and the parser writes just the arguments it was
  // given.
  auto next = [&]() -> PyObject* { return v[i++]; };
  // Names the value that next() handed out last, hence i - 1. Each helper must call next() first:
  // after the first value i is 1 and the name is kArgNames[0], "host".
  auto name = [&]() { return kArgNames[i - 1]; };
  // For the two required texts. A null is replaced by None, so to_text is always given a real
  // object.
  auto text = [&](std::string& out) {
    PyObject* o = next();
    return convert_arg(name(), [&] { return to_text(o ? o : Py_None, out); });
  };
  auto opt_text = [&](std::optional<std::string>& out) {
    PyObject* o = next();
    return convert_arg(name(), [&] { return to_opt_text(o, out); });
  };
  // One of the five flags that default to False: None is refused.
  auto flag = [&](bool& out) {
    // The value must be taken even when it is null, or the later arguments would shift by one. A
    // null leaves the default of False in place.
    PyObject* o = next();
    if (o == nullptr) return true;
    return convert_arg(name(), [&] { return to_flag(o, out); });
  };
  // The general form for optional values: convert is one of the small adapters below, which turn
  // overloaded or plain functions into something that can be passed as an argument.
  auto opt = [&](auto& out, auto convert) {
    PyObject* o = next();
    return convert_arg(name(), [&] { return to_opt(o, out, convert); });
  };
  auto bytes = [](PyObject* o, std::vector<uint8_t>& b) { return to_bytes(o, b); };
  auto u64 = [](PyObject* o, uint64_t& x) { return to_u64(o, x); };
  auto u32 = [](PyObject* o, uint32_t& x) { return to_u32(o, x); };
  auto f64 = [](PyObject* o, double& x) { return to_f64(o, x); };
  auto flag_opt = [](PyObject* o, bool& x) { return to_flag(o, x); };
  auto texts = [](PyObject* o, std::vector<std::string>& x) { return to_text_list(o, x); };
  auto ports = [](PyObject* o, std::vector<uint16_t>& x) { return to_u16_list(o, x); };
  auto headers = [](PyObject* o, std::vector<std::pair<std::string, std::string>>& x) { return to_header_list(o, x); };
  auto map = [](PyObject* o, std::map<std::string, std::string>& x) { return to_text_map(o, x); };
  // Like opt_text, but also records that a driver text was present. The flag is only ever switched
  // on, so a later absent text does not undo an earlier one.
  auto driver = [&](std::optional<std::string>& out) {
    if (!opt_text(out)) return false;
    c.driver_given = c.driver_given || out.has_value();
    return true;
  };
  AuthArgs& a = c.auth;
  api::DriverDescription& d = c.driver;
  // && evaluates from left to right and stops at the first false, which gives both the order of
  // kArgNames and the stop at the first error. Swapping two entries here without swapping their
  // names would store values in the wrong fields and report errors under the wrong name.
  return text(c.host) && text(c.http_path) && opt_text(a.auth_type) && opt_text(a.access_token) &&
         opt_text(a.client_id) && opt_text(a.client_secret) && opt(a.oauth_scopes, texts) && opt_text(a.token_url) &&
         opt(a.redirect_ports, ports) && opt(a.oauth_callback_timeout_secs, u64) && opt_text(a.jwt_key_file) &&
         opt_text(a.jwt_kid) && opt_text(a.jwt_passphrase) && opt_text(a.jwt_algorithm) &&
         opt_text(a.identity_federation_client_id) && opt_text(a.azure_client_id) && opt_text(a.azure_client_secret) &&
         opt_text(a.azure_tenant_id) && opt_text(a.azure_workspace_resource_id) &&
         opt(a.token_cache_enabled, flag_opt) && opt_text(a.token_cache_passphrase) && opt(c.tls_ca_cert, bytes) &&
         flag(c.tls_skip_verify) && flag(c.tls_skip_hostname_verify) && opt(c.tls_client_cert, bytes) &&
         opt(c.tls_client_key, bytes) && opt(c.request_timeout_secs, f64) && opt(c.retry_min_wait_secs, u64) &&
         opt(c.retry_max_wait_secs, u64) && opt(c.retry_max_attempts, u32) && opt(c.retry_overall_timeout_secs, u64) &&
         opt(c.http_headers, headers) && opt_text(c.catalog) && opt_text(c.schema) && opt(c.session_conf, map) &&
         driver(d.driver_name) && driver(d.driver_version) && driver(d.runtime_name) && driver(d.runtime_version) &&
         driver(d.runtime_vendor) && driver(d.os_name) && driver(d.os_version) && driver(d.os_arch) &&
         driver(d.client_app_name) && driver(d.locale_name) && driver(d.char_set_encoding) && driver(d.process_name) &&
         flag(c.complex_types_as_json) && flag(c.intervals_as_string) && flag(c.telemetry_enabled) &&
         opt(c.telemetry_batch_size, u64) && opt(c.telemetry_flush_interval_ms, u64) &&
         opt(c.telemetry_max_retries, u32) && opt(c.telemetry_retry_delay_ms, u64) &&
         opt(c.telemetry_close_flush_timeout_ms, u64) && opt(c.telemetry_circuit_breaker_enabled, flag_opt) &&
         opt(c.telemetry_circuit_breaker_threshold, u32) && opt(c.telemetry_circuit_breaker_timeout_ms, u64);
}

// Always returns false, so a check can set the error and leave in one return statement.
bool value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return false;
}

// A whole number of units as a duration, saturating instead of wrapping
// (nanosecond durations end after about 292 years).
template <typename Unit>
std::chrono::nanoseconds saturating(uint64_t count) {
  // Nanoseconds in one unit: 1,000,000,000 for seconds and 1,000,000 for milliseconds.
  constexpr auto per = std::chrono::duration_cast<std::chrono::nanoseconds>(Unit(1)).count();
  // The largest count whose product still fits in a signed 64-bit number. For seconds that is
  // 9223372036854775807 / 1000000000 = 9223372036; one second more gives the maximum duration
  // instead of a negative one.
  constexpr uint64_t max_count = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / per);
  if (count > max_count) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(count) * per);
}

// The request timeout: absent or 0.0 unset; otherwise the nearest whole
// nanoseconds of a finite, non-negative value below 2^64 seconds.
bool request_timeout(const std::optional<double>& secs, std::optional<std::chrono::nanoseconds>& out) {
  // Leaves out empty, which the caller reads as no timeout given. Negative zero compares equal to
  // 0.0 and takes this way too.
  if (!secs || *secs == 0.0) return true;
  const double v = *secs;
  // The upper bound is 2^64: converting a double of that size or more to uint64_t would be
  // undefined behaviour. NaN and the infinities fail the isfinite test, so they never reach the
  // conversion either.
  if (!std::isfinite(v) || v < 0.0 || v >= 18446744073709551616.0) {
    return value_error("request_timeout_secs must be finite and >= 0");
  }
  double whole = 0.0;
  // Splits the value so that the fraction is rounded on its own: 1.5 becomes whole 1 and fraction
  // 0.5, which is 500,000,000 nanoseconds.
  const double frac = std::modf(v, &whole);
  uint64_t s = static_cast<uint64_t>(whole);
  int64_t ns = std::llround(frac * 1e9);
  // Rounding can fill up a whole second. 0.9999999999 has 999999999.9 nanoseconds, which rounds to
  // 1,000,000,000 and is carried over as s = 1, ns = 0. The increment cannot wrap, since doubles
  // near 2^64 have no fraction.
  if (ns >= 1'000'000'000) {
    ns -= 1'000'000'000;
    ++s;
  }
  // A positive value too small to show, such as 1e-10 (0.1 nanoseconds, rounded to 0), is refused
  // here; otherwise it would turn into a timeout of zero.
  if (s == 0 && ns == 0) return value_error("positive request_timeout_secs must round to at least 1 nanosecond");
  const auto whole_ns = saturating<std::chrono::seconds>(s);
  // Compares by subtracting from the maximum, because adding first could overflow. With s =
  // 9223372036 and ns = 900,000,000 the sum would pass the maximum, so the maximum is used.
  out = whole_ns > std::chrono::nanoseconds::max() - std::chrono::nanoseconds(ns)
            ? std::chrono::nanoseconds::max()
            : whole_ns + std::chrono::nanoseconds(ns);
  return true;
}

// Looks only at values that were given. Zero is refused for the batch size, the flush interval and
// the close timeout, but allowed for the retry count and retry delay.
bool check_telemetry(const Converted& c) {
  // An explicit setting wins; otherwise the library's default decides. The two breaker checks
  // below depend on it: a threshold of 0 passes when the breaker is off.
  const bool breaker_on = c.telemetry_circuit_breaker_enabled.value_or(api::TelemetryOptions().circuit_breaker_enabled);
  if (c.telemetry_batch_size && *c.telemetry_batch_size == 0) return value_error("telemetry_batch_size must be > 0");
  if (c.telemetry_flush_interval_ms && *c.telemetry_flush_interval_ms == 0)
    return value_error("telemetry_flush_interval_ms must be > 0");
  if (c.telemetry_close_flush_timeout_ms && *c.telemetry_close_flush_timeout_ms == 0)
    return value_error("telemetry_close_flush_timeout_ms must be > 0");
  if (breaker_on && c.telemetry_circuit_breaker_threshold && *c.telemetry_circuit_breaker_threshold == 0)
    return value_error("telemetry_circuit_breaker_threshold must be > 0 when enabled");
  if (breaker_on && c.telemetry_circuit_breaker_timeout_ms && *c.telemetry_circuit_breaker_timeout_ms == 0)
    return value_error("telemetry_circuit_breaker_timeout_ms must be > 0 when enabled");
  return true;
}

// The value checks and the setting groups; false with ValueError set.
bool build_options(Converted c, api::SessionOptions& o) {
  o.host = std::move(c.host);
  o.http_path = std::move(c.http_path);
  if (!build_auth_config(std::move(c.auth), o.auth)) return false;

  // The two flags count only when True, so passing False explicitly is the same as leaving them
  // out. The byte values count as soon as they are present.
  if (c.tls_skip_verify || c.tls_skip_hostname_verify || c.tls_ca_cert || c.tls_client_cert || c.tls_client_key) {
    api::TlsOptions tls;
    tls.trusted_ca_pem = std::move(c.tls_ca_cert);
    tls.client_cert_pem = std::move(c.tls_client_cert);
    tls.client_key_pem = std::move(c.tls_client_key);
    tls.allow_self_signed = c.tls_skip_verify;
    tls.skip_hostname_verification = c.tls_skip_hostname_verify;
    o.tls = std::move(tls);
  }

  // Stays empty for an absent or zero timeout, so request_timeout_secs=0.0 alone does not create
  // the HTTP group.
  std::optional<std::chrono::nanoseconds> timeout;
  if (!request_timeout(c.request_timeout_secs, timeout)) return false;
  // An empty header list counts as not given. The has-value test has to come first, as it guards
  // the dereference.
  const bool headers_given = c.http_headers && !c.http_headers->empty();
  if (timeout || c.retry_min_wait_secs || c.retry_max_wait_secs || c.retry_max_attempts ||
      c.retry_overall_timeout_secs || headers_given) {
    // Starts with the library's defaults and overwrites just the given values, so setting one
    // retry option leaves the others at their defaults.
    api::HttpOptions http;
    if (headers_given) http.headers = std::move(*c.http_headers);
    if (timeout) http.request_timeout = *timeout;
    if (c.retry_min_wait_secs) http.retry_min_wait = saturating<std::chrono::seconds>(*c.retry_min_wait_secs);
    if (c.retry_max_wait_secs) http.retry_max_wait = saturating<std::chrono::seconds>(*c.retry_max_wait_secs);
    // Attempts count the first try; 0 and 1 both mean no retry.
    if (c.retry_max_attempts) http.max_retries = *c.retry_max_attempts > 0 ? *c.retry_max_attempts - 1 : 0;
    if (c.retry_overall_timeout_secs)
      http.retry_overall_timeout = saturating<std::chrono::seconds>(*c.retry_overall_timeout_secs);
    o.http = std::move(http);
  }

  if (c.driver_given) o.driver = std::move(c.driver);

  // Giving any tuning value is enough to create the group, even while telemetry_enabled is False.
  // The values are then checked and passed on together with enabled = false.
  if (c.telemetry_enabled || c.telemetry_batch_size || c.telemetry_flush_interval_ms || c.telemetry_max_retries ||
      c.telemetry_retry_delay_ms || c.telemetry_close_flush_timeout_ms || c.telemetry_circuit_breaker_enabled ||
      c.telemetry_circuit_breaker_threshold || c.telemetry_circuit_breaker_timeout_ms) {
    // Runs before anything of the group is copied, and only when the group is in use.
    if (!check_telemetry(c)) return false;
    api::TelemetryOptions t;
    t.enabled = c.telemetry_enabled;
    if (c.telemetry_batch_size) t.batch_size = *c.telemetry_batch_size;
    if (c.telemetry_flush_interval_ms)
      t.flush_interval = saturating<std::chrono::milliseconds>(*c.telemetry_flush_interval_ms);
    if (c.telemetry_max_retries) t.max_retries = *c.telemetry_max_retries;
    if (c.telemetry_retry_delay_ms) t.retry_delay = saturating<std::chrono::milliseconds>(*c.telemetry_retry_delay_ms);
    if (c.telemetry_close_flush_timeout_ms)
      t.close_flush_timeout = saturating<std::chrono::milliseconds>(*c.telemetry_close_flush_timeout_ms);
    if (c.telemetry_circuit_breaker_enabled) t.circuit_breaker_enabled = *c.telemetry_circuit_breaker_enabled;
    if (c.telemetry_circuit_breaker_threshold) t.circuit_breaker_threshold = *c.telemetry_circuit_breaker_threshold;
    if (c.telemetry_circuit_breaker_timeout_ms)
      t.circuit_breaker_timeout = saturating<std::chrono::milliseconds>(*c.telemetry_circuit_breaker_timeout_ms);
    o.telemetry = std::move(t);
  }

  // One of the two is enough; the other is then passed on as an empty optional.
  if (c.catalog || c.schema) {
    api::DefaultOptions d;
    d.catalog = std::move(c.catalog);
    d.schema = std::move(c.schema);
    o.defaults = std::move(d);
  }
  // An empty map that was given is passed on as well, unlike an empty header list.
  if (c.session_conf) o.session_conf = std::move(*c.session_conf);
  if (c.complex_types_as_json || c.intervals_as_string) {
    api::ResultOptions r;
    r.complex_types_as_json = c.complex_types_as_json;
    r.intervals_as_string = c.intervals_as_string;
    o.result = r;
  }
  return true;
}

// Implements Session(...). The steps go from cheap to costly: parse, convert, check, then start a
// runtime and open the session. A bad argument therefore fails before any thread is started or
// anything is sent.
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // These will be borrowed references, valid while args and kwargs live. They are all turned
    // into C++ values by convert_all, before the interpreter lock is released.
    PyObject* v[kArgCount] = {};
    // The parser wants a writable, null-terminated array of char pointers. The extra element is
    // the terminator; the names are filled in on the first call and reused after that.
    static char* kw[kArgCount + 1] = {};
    if (kw[0] == nullptr) {
      for (size_t i = 0; i < kArgCount; ++i) kw[i] = const_cast<char*>(kArgNames[i]);
    }
    // Two required arguments, then | for optional and $ for keyword-only, then 56 more objects.
    // The text after the colon is the function name that Python puts in its argument errors.
    static const std::string format = "OO|$" + std::string(kArgCount - 2, 'O') + ":Session.__new__";
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, format.c_str(), kw, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
            &v[10], &v[11], &v[12], &v[13], &v[14], &v[15], &v[16], &v[17], &v[18], &v[19], &v[20], &v[21], &v[22],
            &v[23], &v[24], &v[25], &v[26], &v[27], &v[28], &v[29], &v[30], &v[31], &v[32], &v[33], &v[34], &v[35],
            &v[36], &v[37], &v[38], &v[39], &v[40], &v[41], &v[42], &v[43], &v[44], &v[45], &v[46], &v[47], &v[48],
            &v[49], &v[50], &v[51], &v[52], &v[53], &v[54], &v[55], &v[56], &v[57]))
      return nullptr;
    Converted c;
    if (!convert_all(v, c)) return nullptr;
    api::SessionOptions options;
    if (!build_options(std::move(c), options)) return nullptr;
    // Comes after the argument checks, so those errors are reported first, and before the runtime
    // exists, so a refusal leaves nothing to shut down.
    if (!may_block()) return nullptr;

    api::Result<api::Runtime> rt = api::Runtime::create(kRuntimeThreadName);
    if (!rt) {
      // A runtime that cannot start raises RuntimeError, whereas a failed open raises the kernel's
      // own error below.
      PyErr_SetString(PyExc_RuntimeError, rt.error().message.c_str());
      return nullptr;
    }
    api::Runtime runtime = std::move(rt).value();
    log_debug("Session.__new__: opening kernel session (GIL released)");
    // The captures by reference are fine because blocking returns only with the result, while
    // runtime and options are still in scope. The code inside must not touch Python objects, as it
    // runs without the interpreter lock.
    api::Result<api::Session> opened = blocking([&] { return api::open_session(runtime, std::move(options)); });
    if (!opened) {
      // Releasing the runtime (the last copy) hands its shutdown to a thread
      // of the library; this thread does not wait for its workers.
      return raise_kernel_error(opened.error());
    }
    // Nothing is visible to Python until make_instance succeeds, so a failed constructor never
    // leaves behind a half-filled Session.
    Fields f;
    f.runtime.emplace(std::move(runtime));
    f.session.emplace(std::move(opened).value());
    return make_instance(type, std::move(f));
  });
}

// Gives a pointer into the instance, or null with the closed error set. The caller must already
// hold a borrow and keep it while using the pointer, since close empties the field. A non-null
// result also means that runtime is present: both are set together in session_new and cleared
// together in close.
api::Session* open_session_of(PyObject* self) {
  Fields& f = fields_of<Fields>(self);
  if (!f.session) {
    raise_closed(kName);
    return nullptr;
  }
  return &*f.session;
}

PyObject* session_id(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    api::Session* s = open_session_of(self);
    if (s == nullptr) return nullptr;
    return to_py_str(s->session_id());
  });
}

// The new statement gets its own share of the runtime, copied from the field, so closing this
// session later does not take the runtime away from it.
PyObject* statement(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    api::Session* s = open_session_of(self);
    if (s == nullptr) return nullptr;
    return wrap_statement(*fields_of<Fields>(self).runtime, s->statement());
  });
}

// Works like statement: a shared borrow, the closed check, then a new object with its own runtime
// share.
PyObject* metadata(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    api::Session* s = open_session_of(self);
    if (s == nullptr) return nullptr;
    return wrap_metadata(*fields_of<Fields>(self).runtime, s->metadata());
  });
}

PyObject* attach_async_statement(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"statement_id", nullptr};
    PyObject* id_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:attach_async_statement", const_cast<char**>(kw), &id_obj))
      return nullptr;
    // A shared borrow is enough, because the call reads the fields and does not change them. It
    // stays held until the function returns, through the unlocked part as well.
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    std::string id;
    // Converted before the closed check, so an id of the wrong type is reported even on a closed
    // session. The text is copied into id, and the unlocked call needs no Python string.
    if (!convert_arg("statement_id", [&] { return to_text(id_obj, id); })) return nullptr;
    api::Session* s = open_session_of(self);
    if (s == nullptr) return nullptr;
    if (!may_block()) return nullptr;
    // Local copies of both handles, so that the unlocked call does not reach into the instance's
    // fields.
    api::Runtime runtime = *fields_of<Fields>(self).runtime;
    api::Session session = *s;
    log_debug("Session.attach_async_statement: re-attaching by id (GIL released)");
    api::Result<api::AsyncStatement> r = blocking([&] { return session.attach_async_statement(std::move(id)); });
    if (!r) return raise_kernel_error(r.error());
    // The local runtime share is moved into the new handle, which can then outlive this Session
    // object.
    return wrap_async(std::move(runtime), std::move(r).value());
  });
}

// Exclusive, since it empties the fields that the other methods read under a shared borrow.
PyObject* close(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    Fields& f = fields_of<Fields>(self);
    // A second close ends here and returns None, before the may_block check, so it cannot be
    // refused for that reason.
    if (!f.session) return none();
    // Must stay ahead of the moves below: a refusal here leaves the session open and close can be
    // called again.
    if (!may_block()) return nullptr;
    // Closed from here on, whatever the delete brings.
    api::Session session = std::move(*f.session);
    // Moving from the value does not empty the optional. Without the reset the session would still
    // look open to open_session_of and repr.
    f.session.reset();
    api::Runtime runtime = std::move(*f.runtime);
    f.runtime.reset();
    log_debug("Session.close: closing kernel session (GIL released)");
    api::Result<void> r = blocking([&] { return session.close(); });
    // The error is raised once. The fields are already empty, so a repeated close returns None and
    // does not send the delete again.
    if (!r) return raise_kernel_error(r.error());
    return none();
  });
}

// Does not use open_session_of, because a closed session should print its state and not raise.
PyObject* repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    const Fields& f = fields_of<Fields>(self);
    if (!f.session) return PyUnicode_FromString("Session(closed=True)");
    return to_py_str("Session(session_id=" + python::quoted(f.session->session_id()) + ", closed=False)");
  });
}

// A duration in `Unit`s: a whole number, or a decimal without trailing zeros.
template <typename Unit>
std::string count_text(std::chrono::nanoseconds d) {
  // Nanoseconds in one unit. It is a power of ten for the units used here, which the digit
  // handling below relies on.
  constexpr int64_t per = std::chrono::duration_cast<std::chrono::nanoseconds>(Unit(1)).count();
  std::string text = std::to_string(d.count() / per);
  if (const int64_t rest = d.count() % per; rest != 0) {
    // Adding per keeps the leading zeros of the fraction. For 1.05 seconds the rest is 50,000,000;
    // the sum 1,050,000,000 without its first digit is "050000000", and cutting the trailing zeros
    // leaves "05", so the text is "1.05". As the rest is not 0, a digit always remains.
    std::string fraction = std::to_string(per + rest).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text;
}

std::string flag_text(bool on) { return on ? "True" : "False"; }

// The defaults the optional arguments take, from the library's own (and the
// browser login's from this module).
std::string defaults_doc() {
  // Default-constructed options are the source of the values, so the help text follows the library
  // when its defaults change.
  const api::HttpOptions http;
  const api::TelemetryOptions t;
  using ms = std::chrono::milliseconds;
  using s = std::chrono::seconds;
  // Names are written out by hand and must match kArgNames. retry_max_attempts adds the first try
  // back, the reverse of the step in build_options: 4 retries are shown as 5 attempts. Widening
  // before the addition keeps a 32-bit maximum from wrapping to 0.
  const std::pair<const char*, std::string> library[] = {
      {"request_timeout_secs", count_text<s>(http.request_timeout)},
      {"retry_min_wait_secs", count_text<s>(http.retry_min_wait)},
      {"retry_max_wait_secs", count_text<s>(http.retry_max_wait)},
      {"retry_max_attempts", std::to_string(uint64_t{http.max_retries} + 1)},
      {"retry_overall_timeout_secs", count_text<s>(http.retry_overall_timeout)},
      {"telemetry_batch_size", std::to_string(t.batch_size)},
      {"telemetry_flush_interval_ms", count_text<ms>(t.flush_interval)},
      {"telemetry_max_retries", std::to_string(t.max_retries)},
      {"telemetry_retry_delay_ms", count_text<ms>(t.retry_delay)},
      {"telemetry_close_flush_timeout_ms", count_text<ms>(t.close_flush_timeout)},
      {"telemetry_circuit_breaker_enabled", flag_text(t.circuit_breaker_enabled)},
      {"telemetry_circuit_breaker_threshold", std::to_string(t.circuit_breaker_threshold)},
      {"telemetry_circuit_breaker_timeout_ms", count_text<ms>(t.circuit_breaker_timeout)},
  };
  std::string doc = "\n\nArguments left out (or None) take the library's defaults: ";
  for (const auto& [name, value] : library) doc += std::string(name) + "=" + value + ", ";
  // Turns the last ", " of the list into a full stop; this needs at least one entry in the table.
  doc.replace(doc.size() - 2, 2, ".");
  std::string scopes;
  // Builds a Python-style list: the first scope opens with a quote, the later ones with a comma
  // and a quote.
  for (const char* scope : kPythonU2mScopes) scopes += (scopes.empty() ? "'" : ", '") + std::string(scope) + "'";
  return doc + "\n\nauth_type='oauth-u2m' without client_id: client_id='" + kPythonU2mClientId + "', oauth_scopes=[" +
         scopes + "], redirect_ports=[" + std::to_string(kPythonU2mRedirectPort) +
         "]; with a client_id, the library's browser-login defaults apply to what is left out.";
}

std::string class_doc() {
  // CPython takes the text signature from the start of the doc string, which must begin with the
  // type's own name. The two required arguments stand in this literal, so the loop starts at 2.
  std::string sig = "Session(host, http_path, *";
  for (size_t i = 2; i < kArgCount; ++i) {
    // These five names must be the ones that convert_all reads with flag. A flag missing here
    // would be shown as =None, a value that the constructor refuses.
    const std::string_view n = kArgNames[i];
    const bool flag = n == "tls_skip_verify" || n == "tls_skip_hostname_verify" || n == "complex_types_as_json" ||
                      n == "intervals_as_string" || n == "telemetry_enabled";
    sig += ", ";
    sig += n;
    sig += flag ? "=False" : "=None";
  }
  // The marker that ends the signature. Python shows what comes before it as __text_signature__
  // and what follows as the doc text, so it has to stay exactly like this.
  sig += ")\n--\n\n";
  sig +=
      "Python-facing session handle.\n\nOne `Session` may be shared by several Python threads, for example by the "
      "connections of a worker pool: its methods can be called from any thread.\n\nIn a process forked after the "
      "session was opened (``os.fork()``, a ``fork`` worker pool), the\nsession and the statements, results and "
      "submitted statements made\nbefore the fork are the parent's on the service. Closing or releasing\none of "
      "them in the child, ``close()`` included (a ``with`` block\nthat spans the fork), frees it in the child and "
      "sends nothing. A\nresult opened before the fork cannot be read in the child\n(`KernelError` code "
      "\"InvalidStatementHandle\"); an object another\nthread of the parent was using at the fork answers in the "
      "child as\nany inherited object does. New statements of an inherited session run\nin the child. Each "
      "``os.fork()`` takes the locks of every open object and\nreleases them after: about 20 microseconds more "
      "per open session with a\nstatement; it never waits for the library's I/O.\n\nThe library's own Arrow "
      "memory is safe across a fork; what the host\nallocates with pyarrow itself (its own arrays, what it makes of "
      "the\nbatches it is given) is up to the host: Arrow's default allocator in\nthe pyarrow wheel keeps locks of "
      "its own across a fork, and a child\nforked while another thread was inside it may hang at its first "
      "Arrow\nallocation. A process that allocates so and forks while other threads\ndo should choose the system "
      "allocator\n(``ARROW_DEFAULT_MEMORY_POOL=system``).";
  return sig + defaults_doc();
}

// The null setter makes session_id read-only; the last entry, all null, ends the table.
PyGetSetDef getset[] = {
    {"session_id", session_id, nullptr, "Server-issued session id.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The table must live as long as the type, because Python's method objects point into it.
// attach_async_statement takes a third parameter for keywords, so its cast is correct only
// together with the METH_KEYWORDS flag.
PyMethodDef methods[] = {
    {"statement", statement, METH_NOARGS, "statement($self)\n--\n\nBuild a new `Statement` bound to this session."},
    {"metadata", metadata, METH_NOARGS,
     "metadata($self)\n--\n\nMetadata operations bound to this session (flat per-method,\nODBC-shaped). Returns a "
     "fresh `Metadata` handle on every call;\nthe handle is cheap to construct and throw away."},
    {"attach_async_statement", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(attach_async_statement)),
     METH_VARARGS | METH_KEYWORDS,
     "attach_async_statement($self, statement_id)\n--\n\n"
     "Re-attach to an already-submitted server statement by its id,\nreturning an `ExecutedAsyncStatement` the "
     "caller can poll\n(`status()`), await (`await_result()`) or fetch (`fetch_result()`)\nwithout having been the "
     "handle that submitted it. The statement\nstays owned by whoever submitted it: `cancel()` on the returned\n"
     "handle raises `KernelError` (code \"InvalidArgument\"), and its\n`close()` releases the handle without "
     "closing the server statement.\n\nThis is the resume path the connector uses for\n`get_query_state` / "
     "`get_async_execution_result`: server\nstatement state is keyed solely by the id, so a caller holding\nonly "
     "the id can recover a working handle bound to this session.\n\nIssues one `GetStatementStatus` to seed the "
     "handle. Raises\n`KernelError` with code `NotFound` if the server doesn't\nrecognise the id (never submitted, "
     "or its result TTL elapsed). A\n*closed* statement is not an error — the server keeps reporting\n`CLOSED` "
     "(and terminal `SUCCEEDED`/`FAILED`) until GC, so the\nreturned handle's `status()` surfaces the real server "
     "state."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\nExplicitly close the session. Idempotent. Subsequent calls on\nthis `Session` raise "
     "`KernelError` (\"Session is closed\"). A `Statement`\nmade before stays usable as an object: its executions "
     "still go\nto the service with the deleted session's id and fail there\n(`KernelError` code \"NotFound\", "
     "``http_status`` 404). In a process\nforked after the session was opened it deletes nothing: the server\n"
     "session is the parent's."},
    {nullptr, nullptr, 0, nullptr},
};

// Holds the type's reference for the rest of the process. It stays null after a failed creation,
// so session_type tries again on the next call.
PyObject* g_type = nullptr;

}  // namespace

// Builds its spec inside the function, unlike ResultStream, because the doc string is put together
// at run time. The early return skips that work once the type exists.
PyTypeObject* session_type() {
  if (g_type != nullptr) return reinterpret_cast<PyTypeObject*>(g_type);
  static const std::string doc = class_doc();
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(session_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Fields>)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {0, nullptr},
  };
  // Callable from Python through the Py_tp_new slot, but without the base-type flag, so Python
  // classes cannot derive from Session.
  static PyType_Spec spec = {"quillmarsh_sql_kernel.Session", sizeof(Instance<Fields>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return type_once(g_type, spec);
}

}  // namespace quillmarsh::python
