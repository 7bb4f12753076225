// The defaults each front end documents or starts from are the core's: the
// front-end API's option groups, the "Without this call" lists of the C
// header and the defaults of the Python module's Session docstring, each
// compared with the core's own records. The browser-login defaults the
// Python module fills itself are its own by design and are checked as such.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "config/result_config.h"
#include "config/tls_config.h"
#include "quillmarsh_sql_kernel_api.h"
#include "session/state/session_config.h"
#include "support/peers.h"
#include "telemetry/telemetry_config.h"

namespace quillmarsh::testing {
namespace {

using Documented = std::map<std::string, std::string>;

// These value-initialised records are the reference side of the comparisons below. The expected
// text is computed from them, so a changed core default makes these tests fail until the front
// ends follow.
const session::state::HttpConfig kHttp{};
const telemetry::TelemetryConfig kTelemetry{};
const config::ResultConfig kResult{};
const config::TlsConfig kTls{};
const session::state::DefaultOpts kDefaults{};

// Integer count of d in Unit, as text. Callers' coarser durations convert to nanoseconds without
// loss, so one signature serves them all.
template <typename Unit>
std::string count(std::chrono::nanoseconds d) {
  // duration_cast truncates: 1500 ms counted in seconds would give "1" and could match a wrong
  // document. The remainder check fails the test first, though the truncated count is still
  // returned.
  EXPECT_EQ(d % Unit(1), std::chrono::nanoseconds(0)) << "not a whole number of the documented unit";
  return std::to_string(std::chrono::duration_cast<Unit>(d).count());
}
std::string ms(std::chrono::nanoseconds d) { return count<std::chrono::milliseconds>(d); }
std::string secs(std::chrono::nanoseconds d) { return count<std::chrono::seconds>(d); }
// The C header and Python spell booleans differently, and the comparisons are on exact text, hence
// two helpers.
std::string c_flag(bool on) { return on ? "true" : "false"; }
std::string py_flag(bool on) { return on ? "True" : "False"; }

// "a 1, b 2" or "a=1, b=2" as a map; lists in brackets stay whole.
Documented pairs_of(const std::string& text, const std::string& separator) {
  // The separator goes into the pattern unescaped, so it must hold no regex metacharacter. A value
  // stops at a comma, whitespace or a bracket, so the ")" closing a Python signature is not taken
  // into the last default.
  const std::regex item("([a-z_]+)" + separator + R"((\[[^\]]*\]|[^,\s\[)]+))");
  Documented out;
  // Unmatched text is skipped, and a repeated name keeps its last value. With " " as separator,
  // prose inside a list makes false pairs: "a 1 and b 2" gives a=1 and and=b. The regex has a name
  // because the iterator keeps a pointer to it.
  for (std::sregex_iterator it(text.begin(), text.end(), item), end; it != end; ++it) out[(*it)[1]] = (*it)[2];
  return out;
}

// The comment before each export of the C header, as one line of text.
std::map<std::string, std::string> c_comments() {
  const std::string header = read_file(std::string(QMK_SOURCE_DIR) + "/include/quillmarsh_sql_kernel.h");
  static const std::regex commented(R"(/\*((?:[^*]|\*(?!/))*)\*/\s*KERNEL_EXPORT\s+\w+\s+(kernel_\w+)\()");
  std::map<std::string, std::string> out;
  for (std::sregex_iterator it(header.begin(), header.end(), commented), end; it != end; ++it) {
    // The leading stars go first, while the newlines that identify them are still there.
    // Collapsing whitespace next turns "Without this\n * call" into "Without this call", which the
    // single spaces in the later patterns need.
    const std::string unstarred = std::regex_replace((*it)[1].str(), std::regex(R"(\n\s*\*)"), " ");
    out[(*it)[2]] = std::regex_replace(unstarred, std::regex(R"(\s+)"), " ");
  }
  return out;
}

// The comparison is field by field, so a setting added to both sides is covered only once it gets
// a line here.
TEST(FrontEndDefaults, TheApisOptionGroupsStartWithTheCoresDefaults) {
  const api::HttpOptions http;
  EXPECT_TRUE(http.headers.empty());
  EXPECT_EQ(http.request_timeout, kHttp.request_timeout);
  EXPECT_EQ(http.retry_min_wait, kHttp.retry_min_wait);
  EXPECT_EQ(http.retry_max_wait, kHttp.retry_max_wait);
  EXPECT_EQ(http.retry_overall_timeout, kHttp.retry_overall_timeout);
  EXPECT_EQ(http.max_retries, kHttp.max_retries);
  EXPECT_EQ(http.max_connections_per_host, kHttp.max_connections_per_host);
  EXPECT_EQ(http.max_response_bytes, kHttp.max_response_bytes);

  const api::TelemetryOptions t;
  EXPECT_EQ(t.enabled, kTelemetry.enabled);
  EXPECT_EQ(t.batch_size, kTelemetry.batch_size);
  EXPECT_EQ(t.flush_interval, kTelemetry.flush_interval);
  EXPECT_EQ(t.max_retries, kTelemetry.max_retries);
  EXPECT_EQ(t.retry_delay, kTelemetry.retry_delay);
  EXPECT_EQ(t.close_flush_timeout, kTelemetry.close_flush_timeout);
  EXPECT_EQ(t.circuit_breaker_enabled, kTelemetry.circuit_breaker_enabled);
  EXPECT_EQ(t.circuit_breaker_threshold, kTelemetry.circuit_breaker_threshold);
  EXPECT_EQ(t.circuit_breaker_timeout, kTelemetry.circuit_breaker_timeout);

  const api::ResultOptions r;
  EXPECT_EQ(r.tarnwick_enabled, kResult.tarnwick_enabled);
  EXPECT_EQ(r.tarnwick_link_prefetch_window, kResult.tarnwick_link_prefetch_window);
  EXPECT_EQ(r.tarnwick_max_chunks_in_memory, kResult.tarnwick_max_chunks_in_memory);
  EXPECT_EQ(r.inline_max_chunks_in_memory, kResult.inline_max_chunks_in_memory);
  EXPECT_EQ(r.complex_types_as_json, kResult.complex_types_as_json);
  EXPECT_EQ(r.intervals_as_string, kResult.intervals_as_string);

  const api::TlsOptions tls;
  // The optional PEM texts must all start unset; a single one that is set makes the whole
  // condition true.
  EXPECT_FALSE(tls.trusted_ca_pem || tls.client_cert_pem || tls.client_key_pem);
  EXPECT_EQ(tls.allow_self_signed, kTls.allow_self_signed);
  EXPECT_EQ(tls.skip_hostname_verification, kTls.skip_hostname_verification);

  const api::DefaultOptions d;
  EXPECT_FALSE(d.catalog || d.schema);
  EXPECT_EQ(d.ignore_transactions, kDefaults.ignore_transactions);
}

// The expected map is keyed by function, then by the name the header uses. Durations are in
// milliseconds, so a 30 s timeout would have to be documented as 30000.
TEST(FrontEndDefaults, TheCHeaderDocumentsTheCoresDefaults) {
  const std::map<std::string, Documented> expected = {
      {"kernel_session_config_set_client_conf",
       {{"tarnwick_enabled", c_flag(kResult.tarnwick_enabled)},
        {"tarnwick_link_prefetch_window", std::to_string(kResult.tarnwick_link_prefetch_window)},
        {"tarnwick_max_chunks_in_memory", std::to_string(kResult.tarnwick_max_chunks_in_memory)},
        {"inline_max_chunks_in_memory", std::to_string(kResult.inline_max_chunks_in_memory)},
        {"complex_types_as_json", c_flag(kResult.complex_types_as_json)},
        {"intervals_as_string", c_flag(kResult.intervals_as_string)}}},
      {"kernel_session_config_set_request_timeout", {{"timeout_ms", ms(kHttp.request_timeout)}}},
      {"kernel_session_config_set_retry_config",
       {{"min_wait_ms", ms(kHttp.retry_min_wait)},
        {"max_wait_ms", ms(kHttp.retry_max_wait)},
        {"max_retries", std::to_string(kHttp.max_retries)},
        {"overall_timeout_ms", ms(kHttp.retry_overall_timeout)}}},
      {"kernel_session_config_set_ignore_transactions", {{"ignore", c_flag(kDefaults.ignore_transactions)}}},
      {"kernel_session_config_set_telemetry_config",
       {{"enabled", c_flag(kTelemetry.enabled)},
        {"batch_size", std::to_string(kTelemetry.batch_size)},
        {"flush_interval_ms", ms(kTelemetry.flush_interval)},
        {"max_retries", std::to_string(kTelemetry.max_retries)},
        {"retry_delay_ms", ms(kTelemetry.retry_delay)},
        {"close_flush_timeout_ms", ms(kTelemetry.close_flush_timeout)}}},
      {"kernel_session_config_set_telemetry_circuit_breaker_config",
       {{"enabled", c_flag(kTelemetry.circuit_breaker_enabled)},
        {"threshold", std::to_string(kTelemetry.circuit_breaker_threshold)},
        {"timeout_ms", ms(kTelemetry.circuit_breaker_timeout)}}},
  };
  std::map<std::string, Documented> documented;
  // The list ends at the first full stop, so a decimal value would cut it short: "a 0.5, b 2."
  // would yield only "a 0".
  static const std::regex defaults(R"(Without this call: ([^.]*)\.)");
  for (const auto& [name, comment] : c_comments()) {
    std::smatch m;
    // Functions without the sentence get no entry, rather than an empty one.
    if (std::regex_search(comment, m, defaults)) documented[name] = pairs_of(m[1], " ");
  }
  // Whole maps are compared, so this fails when a listed function loses its sentence and also when
  // an unlisted one gains it.
  EXPECT_EQ(documented, expected);
}

// Sanitizer builds make no Python module.
#ifdef QMK_PYTHON_MODULE_DIR
constexpr const char* kPythonModuleDir = QMK_PYTHON_MODULE_DIR;
#else
// Null lets the Python test compile in either build and skip itself at run time.
constexpr const char* kPythonModuleDir = nullptr;
#endif

// The Session docstring and signature of the build tree's Python module.
std::string python_session_doc() {
  TempDir dir;
  // A named object, so that it lasts until the child interpreter below has finished.
  const ScopedEnv path = env_var("PYTHONPATH", kPythonModuleDir);
  // The signature is written last, after a newline, because the test finds it as the text after
  // the final newline. If either attribute is None, the concatenation raises and the exit status
  // is not 0.
  const std::string script =
      "import sys, quillmarsh_sql_kernel as m\n"
      "open(sys.argv[1], 'w').write(m.Session.__doc__ + '\\n' + m.Session.__text_signature__)\n";
  EXPECT_EQ(run_command({QMK_PYTHON, "-c", script, (dir / "doc").string()}), 0);
  return read_file(dir / "doc");
}

TEST(FrontEndDefaults, ThePythonModuleDocumentsTheCoresDefaultsAndItsOwnBrowserLogin) {
  // The skip must come before python_session_doc(), which puts this path in the environment.
  if (kPythonModuleDir == nullptr) GTEST_SKIP() << "no Python module in this build";
  const std::string doc = python_session_doc();
  std::smatch m;
  // An assertion, because m[1] means nothing without a match. The list itself may wrap over lines,
  // but the words before it must stand on one line with single spaces.
  ASSERT_TRUE(std::regex_search(doc, m, std::regex(R"(take the library's defaults: ([^.]*)\.)"))) << doc;
  const Documented library = pairs_of(m[1], "=");
  const Documented expected_library = {
      {"request_timeout_secs", secs(kHttp.request_timeout)},
      {"retry_min_wait_secs", secs(kHttp.retry_min_wait)},
      {"retry_max_wait_secs", secs(kHttp.retry_max_wait)},
      {"retry_max_attempts", std::to_string(kHttp.max_retries + 1)},  // attempts count the first try
      {"retry_overall_timeout_secs", secs(kHttp.retry_overall_timeout)},
      {"telemetry_batch_size", std::to_string(kTelemetry.batch_size)},
      {"telemetry_flush_interval_ms", ms(kTelemetry.flush_interval)},
      {"telemetry_max_retries", std::to_string(kTelemetry.max_retries)},
      {"telemetry_retry_delay_ms", ms(kTelemetry.retry_delay)},
      {"telemetry_close_flush_timeout_ms", ms(kTelemetry.close_flush_timeout)},
      {"telemetry_circuit_breaker_enabled", py_flag(kTelemetry.circuit_breaker_enabled)},
      {"telemetry_circuit_breaker_threshold", std::to_string(kTelemetry.circuit_breaker_threshold)},
      {"telemetry_circuit_breaker_timeout_ms", ms(kTelemetry.circuit_breaker_timeout)},
  };
  EXPECT_EQ(library, expected_library);

  // The signature's flags default to False: so must the core's settings.
  Documented flags;
  // Without any newline, rfind gives npos, and adding 1 wraps to 0, so the whole text would be
  // searched.
  const std::string signature = doc.substr(doc.rfind('\n') + 1);
  for (const auto& [name, value] : pairs_of(signature, "=")) {
    // Parameters without a default have no "=" and never get here. Any default other than None is
    // kept, so a new one must also be added to the expected flags.
    if (value != "None") flags[name] = value;
  }
  // The module's tls_skip_verify is held against the core's allow_self_signed; the names differ.
  const Documented expected_flags = {
      {"tls_skip_verify", py_flag(kTls.allow_self_signed)},
      {"tls_skip_hostname_verify", py_flag(kTls.skip_hostname_verification)},
      {"complex_types_as_json", py_flag(kResult.complex_types_as_json)},
      {"intervals_as_string", py_flag(kResult.intervals_as_string)},
      {"telemetry_enabled", py_flag(kTelemetry.enabled)},
  };
  EXPECT_EQ(flags, expected_flags) << signature;

  // The browser login without a client id gets the module's own defaults,
  // by design; the library's apply from C and to a named client id.
  ASSERT_TRUE(std::regex_search(doc, m, std::regex(R"(auth_type='oauth-u2m' without client_id: ([^;]*);)"))) << doc;
  // The expected values are literals, as no core record holds them. Quotes and brackets are
  // compared as written, and a bracketed list is one value, so its inner comma does not split it.
  EXPECT_EQ(pairs_of(m[1], "="), (Documented{{"client_id", "'quillmarsh-sql-python'"},
                                             {"oauth_scopes", "['sql', 'offline_access']"},
                                             {"redirect_ports", "[8020]"}}));
}

}  // namespace
}  // namespace quillmarsh::testing
