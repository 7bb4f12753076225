// The configuration handle and its setters: defaults, the shared setter
// rules (NULL handle, required and optional texts, argument order, nothing
// stored on failure) and each setter's own checks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "api/session_options.h"
#include "c_abi/c_abi_fixture.h"
#include "c_abi/handles.h"
#include "c_abi/session_open.h"
#include "quillmarsh_sql_kernel.h"
#include "support/log_capture.h"

namespace quillmarsh::c_abi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::last_message;

// Gives a test one configuration handle. Tests change it through the public C setters and then
// read the stored values straight out of the handle's record, so they check what was kept and not
// just the result code.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kernel_session_config_new(&config), 0); }
  void TearDown() override { kernel_session_config_free(config); }
  // Returns the record inside the handle, not a copy. Several tests keep a reference to one of its
  // option groups across setter calls and expect to see the new values through it, which works as
  // long as setters write into the existing group.
  SessionConfigRecord& record() { return config->record; }

  // A failing setter returns 1 with `message` and changes nothing.
  void expect_refused(const std::function<int32_t()>& call, const std::string& message) {
    // Taken right before the call, so the comparison also holds when earlier setters of the same
    // test have already stored something.
    const std::string before = fingerprint();
    EXPECT_EQ(call(), 1);
    EXPECT_EQ(last_message(), message);
    EXPECT_EQ(fingerprint(), before);
  }

  // Enough of the record to see any change a setter could make.
  std::string fingerprint() {
    // Slots are reduced to a presence mark, a size or a sampled value. A new setter tested through
    // expect_refused needs one of its fields in here, or a partial store would not show.
    const SessionConfigRecord& r = record();
    const api::SessionOptions& o = r.options;
    std::string s;
    s += r.connection ? "conn;" : "-;";
    // The variant's index tells which credential method is held: replacing a personal token by
    // client credentials changes the mark, while a different token of the same method does not.
    s += r.auth ? std::to_string(r.auth->kind.index()) + ";" : "-;";
    s += std::to_string(o.session_conf.size()) + ";" + std::to_string(o.http->headers.size()) + ";";
    // The URL is itself optional and is dereferenced without a check, so this relies on a stored
    // proxy having one.
    s += o.proxy ? *o.proxy->url + ";" : "-;";
    s += o.tls->client_cert_pem ? "cert;" : "-;";
    s += std::to_string(o.http->retry_min_wait.count()) + ";";
    s += std::to_string(o.telemetry->batch_size) + ";" + std::to_string(o.telemetry->circuit_breaker_threshold) + ";";
    s += std::to_string(o.result->inline_max_chunks_in_memory) + ";";
    s += o.driver ? "dsc;" : "-;";
    return s;
  }

  // Null until SetUp has stored a handle. GoogleTest runs TearDown even when the assertion in
  // SetUp fails, so the free call then gets whatever this holds.
  KernelSessionConfig* config = nullptr;
};

// Reads the record before a setter has touched it. Other tests lean on these numbers: ClientConf
// expects 4 inline chunks and a prefetch window of 10 to be still in place after calls that must
// not change them.
TEST_F(ConfigTest, ANewHandleHoldsTheDefaults) {
  const SessionConfigRecord& r = record();
  const api::SessionOptions& o = r.options;
  EXPECT_FALSE(r.connection);
  EXPECT_FALSE(r.auth);
  EXPECT_TRUE(o.defaults->ignore_transactions);
  EXPECT_FALSE(o.defaults->catalog);
  EXPECT_FALSE(o.telemetry->enabled);
  EXPECT_EQ(o.telemetry->batch_size, 100u);
  EXPECT_EQ(o.telemetry->flush_interval, milliseconds(5000));
  EXPECT_EQ(o.telemetry->max_retries, 3u);
  EXPECT_EQ(o.telemetry->retry_delay, milliseconds(100));
  EXPECT_EQ(o.telemetry->close_flush_timeout, milliseconds(5000));
  EXPECT_TRUE(o.telemetry->circuit_breaker_enabled);
  EXPECT_EQ(o.telemetry->circuit_breaker_threshold, 5u);
  EXPECT_EQ(o.telemetry->circuit_breaker_timeout, milliseconds(60000));
  EXPECT_TRUE(r.token_cache.enabled);
  EXPECT_FALSE(r.token_cache.passphrase);
  EXPECT_EQ(o.result->tarnwick_link_prefetch_window, 10u);
  EXPECT_EQ(o.result->tarnwick_max_chunks_in_memory, 16u);
  EXPECT_EQ(o.result->inline_max_chunks_in_memory, 4u);
  EXPECT_TRUE(o.result->tarnwick_enabled);
  EXPECT_FALSE(o.result->complex_types_as_json);
  EXPECT_FALSE(o.result->intervals_as_string);
  // Durations compare by length and not by unit, so seconds here match a field kept in
  // milliseconds or nanoseconds.
  EXPECT_EQ(o.http->request_timeout, seconds(120));
  EXPECT_EQ(o.http->retry_min_wait, seconds(1));
  EXPECT_EQ(o.http->retry_max_wait, seconds(60));
  EXPECT_EQ(o.http->retry_overall_timeout, seconds(900));
  EXPECT_EQ(o.http->max_retries, 5u);
  EXPECT_EQ(o.http->max_connections_per_host, 100u);
  EXPECT_TRUE(o.http->headers.empty());
  EXPECT_FALSE(o.tls->allow_self_signed);
  EXPECT_FALSE(o.tls->skip_hostname_verification);
  EXPECT_FALSE(o.proxy);
  EXPECT_FALSE(o.driver);
  EXPECT_TRUE(o.session_conf.empty());
}

// Needs no fixture, since without an out pointer there is no handle to work on. The message
// carries the function's name, while the setters' messages below name the argument.
TEST(ConfigHandle, NewRefusesNullOut) {
  EXPECT_EQ(kernel_session_config_new(nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_session_config_new: out must not be null");
}

TEST_F(ConfigTest, SharedSetterRules) {
  // A NULL handle is reported before anything else is looked at.
  EXPECT_EQ(kernel_session_config_set_warehouse(nullptr, nullptr, "\xff"), 1);
  EXPECT_EQ(last_message(), "config handle must not be null");
  // The first failing argument in argument order wins.
  expect_refused([&] { return kernel_session_config_set_warehouse(config, nullptr, nullptr); },
                 "host must not be null");
  // The bytes C0 AF carry the bits 00000 and 101111, which is 0x2F, the slash. UTF-8 allows the
  // shortest form only, so a check that merely looks for a continuation byte would let this pass.
  expect_refused([&] { return kernel_session_config_set_warehouse(config, "h", "\xc0\xaf"); },
                 "warehouse_id is not valid UTF-8");  // an overlong "/"
  // Empty texts are stored.
  EXPECT_EQ(kernel_session_config_set_warehouse(config, "", ""), 0);
  // Empty and NULL are different inputs: NULL was refused above as missing, while two empty texts
  // make a connection that is present.
  ASSERT_TRUE(record().connection);
  // A setter that fails after an earlier success leaves the earlier value.
  EXPECT_EQ(kernel_session_config_set_auth_pat(config, "tok"), 0);
  // The id and the key path are good and the third text fails, so the setter has to convert the
  // whole set before it replaces the slot. Storing piece by piece would have lost the token set
  // just above.
  expect_refused(
      [&] {
        return kernel_session_config_set_auth_m2m_jwt(config, "id", "key.pem", "\xff", nullptr, nullptr, nullptr,
                                                      nullptr);
      },
      "jwt_kid is not valid UTF-8");
  EXPECT_TRUE(std::holds_alternative<AuthSpec::Pat>(record().auth->kind));
}

// Connection and credentials are one slot each, and a later setter replaces the slot whatever kind
// it held. The scopes and the federation client id sit beside the credentials in the record, not
// inside them, so they outlive both method changes made here.
TEST_F(ConfigTest, TheLastSetterOfASlotWinsAndOAuthSettingsSurviveMethodChanges) {
  EXPECT_EQ(kernel_session_config_set_oauth_scopes(config, "sql"), 0);
  EXPECT_EQ(kernel_session_config_set_identity_federation_client_id(config, "fed"), 0);
  EXPECT_EQ(kernel_session_config_set_warehouse(config, "h", "w"), 0);
  EXPECT_EQ(kernel_session_config_set_http_path(config, "h", "/sql/1.0/warehouses/x"), 0);
  EXPECT_TRUE(std::holds_alternative<ConnectionSpec::HttpPath>(record().connection->target));
  EXPECT_EQ(kernel_session_config_set_auth_m2m(config, "id", "secret"), 0);
  EXPECT_EQ(kernel_session_config_set_auth_u2m(config, nullptr, 0, nullptr), 0);
  // Refers into the variant held by the record. The next set_auth_u2m call may replace that value,
  // so the later checks fetch it again instead of using this reference.
  const auto& u2m = std::get<AuthSpec::U2m>(record().auth->kind);
  EXPECT_FALSE(u2m.client_id);
  // Port 0 in the C call stands for no port and is stored as absent, not as the number 0.
  EXPECT_FALSE(u2m.redirect_port);
  EXPECT_FALSE(u2m.scopes);
  EXPECT_EQ(record().oauth_scopes, "sql");
  EXPECT_EQ(record().identity_federation_client_id, "fed");
  EXPECT_EQ(kernel_session_config_set_auth_u2m(config, "cid", 8020, ""), 0);
  EXPECT_EQ(std::get<AuthSpec::U2m>(record().auth->kind).redirect_port, 8020);
  EXPECT_EQ(std::get<AuthSpec::U2m>(record().auth->kind).scopes, "");  // present and empty
}

// The call writes both fields, so a NULL passphrase clears the stored one instead of leaving it. A
// caller who wants to flip just the switch has to pass the passphrase again.
TEST_F(ConfigTest, TokenCacheWithoutPassphraseRemovesAnEarlierOne) {
  EXPECT_EQ(kernel_session_config_set_u2m_token_cache_config(config, true, "secret"), 0);
  EXPECT_EQ(record().token_cache.passphrase, "secret");
  EXPECT_EQ(kernel_session_config_set_u2m_token_cache_config(config, false, nullptr), 0);
  EXPECT_FALSE(record().token_cache.enabled);
  EXPECT_FALSE(record().token_cache.passphrase);
}

TEST_F(ConfigTest, RetryConfig) {
  testing::LogCapture capture;
  expect_refused([&] { return kernel_session_config_set_retry_config(config, 0, 900, 3, 500); },
                 "retry min_wait_ms must be > 0");
  // A refused call must not log a retry warning either, so the capture has to be in place before
  // the first setter runs.
  EXPECT_TRUE(capture.matching("retry").empty());

  const api::HttpOptions& http = *record().options.http;
  // The maximum wait of 100 ms lies below the minimum of 500 ms. The call still succeeds: the
  // maximum is raised to 500 and a warning is logged.
  EXPECT_EQ(kernel_session_config_set_retry_config(config, 500, 100, 2, 0), 0);
  EXPECT_EQ(http.retry_min_wait, milliseconds(500));
  EXPECT_EQ(http.retry_max_wait, milliseconds(500));
  EXPECT_EQ(http.retry_overall_timeout, api::HttpOptions().retry_overall_timeout);
  auto raised = capture.matching("retry max_wait_ms is below min_wait_ms");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].level, klog::Level::Warn);
  // The event reports the 100 the caller passed, not the 500 that was stored in its place.
  EXPECT_EQ(*raised[0].field("max_wait_ms"), "100");
  // An overall timeout of 0 asks for the default, so it is not compared with the minimum wait and
  // causes no warning although 0 is less than 500.
  EXPECT_TRUE(capture.matching("overall_timeout_ms").empty());

  // Drops the events of the previous call, so the counts below belong to the next one alone.
  capture.clear();
  EXPECT_EQ(kernel_session_config_set_retry_config(config, 800, 900, 4294967295u, 500), 0);
  EXPECT_TRUE(capture.matching("retry max_wait_ms is below").empty());
  ASSERT_EQ(capture.matching("retry overall_timeout_ms is below min_wait_ms").size(), 1u);
  // Unlike the maximum wait, an overall timeout below the minimum is warned about but kept: 500
  // stays 500 with a minimum of 800.
  EXPECT_EQ(http.retry_overall_timeout, milliseconds(500));
  // The count passed as 4294967295 is stored one lower.
  EXPECT_EQ(http.max_retries, 4294967294u);
  // An overall timeout of 0 restores the default after an earlier value.
  EXPECT_EQ(kernel_session_config_set_retry_config(config, 1, 1, 0, 0), 0);
  // A count of 0 stays 0. Taking one off without a check would wrap the unsigned value to
  // 4294967295.
  EXPECT_EQ(http.max_retries, 0u);
  EXPECT_EQ(http.retry_overall_timeout, api::HttpOptions().retry_overall_timeout);
}

TEST_F(ConfigTest, RequestTimeoutZeroRestoresTheDefault) {
  EXPECT_EQ(kernel_session_config_set_request_timeout(config, 1500), 0);
  EXPECT_EQ(record().options.http->request_timeout, milliseconds(1500));
  EXPECT_EQ(kernel_session_config_set_request_timeout(config, 0), 0);
  // The expected value comes from a fresh HttpOptions, so this test follows the default when it
  // changes.
  EXPECT_EQ(record().options.http->request_timeout, api::HttpOptions().request_timeout);
  // Beyond what nanoseconds hold, the duration saturates instead of wrapping.
  EXPECT_EQ(kernel_session_config_set_request_timeout(config, UINT64_MAX), 0);
  // A signed 64-bit count of nanoseconds ends near 9.2e12 ms, about 292 years. UINT64_MAX ms is
  // some two million times that, so a plain conversion would overflow.
  EXPECT_EQ(record().options.http->request_timeout, std::chrono::nanoseconds::max());
}

TEST_F(ConfigTest, TelemetryChecks) {
  // Telemetry is off in this call and the batch size is refused all the same. The circuit breaker
  // differs: its limits are checked only when it is enabled.
  expect_refused([&] { return kernel_session_config_set_telemetry_config(config, false, 0, 1, 0, 0, 1); },
                 "telemetry batch_size must be > 0");
  // Both the flush interval and the close timeout are 0 here; the one that comes first in the
  // arguments is reported.
  expect_refused([&] { return kernel_session_config_set_telemetry_config(config, true, 1, 0, 0, 0, 0); },
                 "telemetry flush_interval_ms must be > 0");
  // The two zeros in the middle are accepted, so the close timeout is what gets refused.
  expect_refused([&] { return kernel_session_config_set_telemetry_config(config, true, 1, 1, 0, 0, 0); },
                 "telemetry close_flush_timeout_ms must be > 0");
  expect_refused([&] { return kernel_session_config_set_telemetry_circuit_breaker_config(config, true, 0, 1); },
                 "telemetry circuit breaker threshold must be > 0 when enabled");
  expect_refused([&] { return kernel_session_config_set_telemetry_circuit_breaker_config(config, true, 1, 0); },
                 "telemetry circuit breaker timeout_ms must be > 0 when enabled");
  // Off, the breaker keeps zeros; each setter leaves the other's fields.
  const api::TelemetryOptions& t = *record().options.telemetry;
  EXPECT_EQ(kernel_session_config_set_telemetry_circuit_breaker_config(config, false, 0, 0), 0);
  EXPECT_EQ(kernel_session_config_set_telemetry_config(config, true, 7, 8, 0, 0, 9), 0);
  EXPECT_FALSE(t.circuit_breaker_enabled);
  EXPECT_EQ(t.circuit_breaker_threshold, 0u);
  EXPECT_EQ(t.circuit_breaker_timeout, milliseconds(0));
  EXPECT_EQ(t.batch_size, 7u);
  // Sets the breaker after the telemetry values, the reverse of the order above, to show that
  // neither setter resets what the other stored: batch size 7, flush 8 ms and close 9 ms stay.
  EXPECT_EQ(kernel_session_config_set_telemetry_circuit_breaker_config(config, true, 2, 3), 0);
  EXPECT_EQ(t.batch_size, 7u);
  EXPECT_EQ(t.flush_interval, milliseconds(8));
  EXPECT_EQ(t.close_flush_timeout, milliseconds(9));
  EXPECT_EQ(t.circuit_breaker_timeout, milliseconds(3));
}

TEST_F(ConfigTest, ClientConf) {
  testing::LogCapture capture;
  // The setting is found although its name is in upper case, and the value is read without its
  // surrounding blanks and without regard to case.
  EXPECT_EQ(kernel_session_config_set_client_conf(config, "TARNWICK_ENABLED", " FALSE "), 0);
  const api::ResultOptions& result = *record().options.result;
  EXPECT_FALSE(result.tarnwick_enabled);
  // The result settings' own refusal, unchanged.
  config::ResultConfig probe;
  // The expected text is taken from ResultConfig itself, so a change of wording there does not
  // break this test. Reading error() relies on "0" being refused.
  const std::string refusal = probe.apply_client_conf("inline_max_chunks_in_memory", "0").error().message;
  expect_refused([&] { return kernel_session_config_set_client_conf(config, "inline_max_chunks_in_memory", "0"); },
                 refusal);
  EXPECT_EQ(result.inline_max_chunks_in_memory, 4u);
  EXPECT_EQ(kernel_session_config_set_client_conf(config, "tarnwick_max_chunks_in_memory", "300"), 0);
  // A value above the limit is lowered and not refused: 300 becomes 256 and the call returns 0.
  EXPECT_EQ(result.tarnwick_max_chunks_in_memory, 256u);
  // Each call changes its own setting only.
  EXPECT_FALSE(result.tarnwick_enabled);
  EXPECT_EQ(result.tarnwick_link_prefetch_window, 10u);
  EXPECT_FALSE(capture.events().empty());
  // Server settings belong in session_conf.
  EXPECT_EQ(kernel_session_config_set_client_conf(config, "ANSI_MODE", "true"), 1);
}

// Headers are kept as a list, so the same name may occur twice in call order. Session settings are
// keyed by exact text: the second "k" replaces the first, while "K" is an entry of its own.
TEST_F(ConfigTest, HeadersKeepDuplicatesSessionConfReplacesExactKeys) {
  EXPECT_EQ(kernel_session_config_set_custom_header(config, "X-A", "1"), 0);
  EXPECT_EQ(kernel_session_config_set_custom_header(config, "X-A", "2"), 0);
  const auto& headers = record().options.http->headers;
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].second, "2");
  EXPECT_EQ(kernel_session_config_set_session_conf(config, "k", "1"), 0);
  EXPECT_EQ(kernel_session_config_set_session_conf(config, "k", "2"), 0);
  EXPECT_EQ(kernel_session_config_set_session_conf(config, "K", "3"), 0);
  // Three calls leave two entries, k=2 and K=3.
  EXPECT_EQ(record().options.session_conf.size(), 2u);
  EXPECT_EQ(record().options.session_conf.at("k"), "2");
  // The name is valid and the value is missing. The fingerprint counts headers, so a pair added
  // before the value was checked would show.
  expect_refused([&] { return kernel_session_config_set_custom_header(config, "X", nullptr); },
                 "header value must not be null");
}

// Certificates come as a pointer and a length, without a terminator. The three bytes are no real
// PEM block and are still accepted, as the setters' checks seen here concern NULL and emptiness.
TEST_F(ConfigTest, TlsBuffers) {
  const uint8_t pem[] = {'P', 'E', 'M'};
  expect_refused([&] { return kernel_session_config_set_tls_trusted_certs(config, nullptr, 3); },
                 "trusted certs pem must not be null");
  // Length 0 with a valid pointer stores an empty buffer that counts as present. The client
  // certificate and key below are stricter and must not be empty.
  EXPECT_EQ(kernel_session_config_set_tls_trusted_certs(config, pem, 0), 0);
  ASSERT_TRUE(record().options.tls->trusted_ca_pem);
  EXPECT_TRUE(record().options.tls->trusted_ca_pem->empty());
  expect_refused([&] { return kernel_session_config_set_tls_client_certificate(config, pem, 0, pem, 3); },
                 "mTLS client cert must be a non-empty PEM buffer");
  // The certificate is good and the key is empty. The fingerprint marks a stored certificate, so
  // keeping it before the key is checked would be noticed.
  expect_refused([&] { return kernel_session_config_set_tls_client_certificate(config, pem, 3, pem, 0); },
                 "mTLS client key must be a non-empty PEM buffer");
  EXPECT_EQ(kernel_session_config_set_tls_client_certificate(config, pem, 3, pem, 2), 0);
  // Certificate and key come from the same array with lengths 3 and 2, so a size of 2 shows that
  // the key was copied by its own length.
  EXPECT_EQ(record().options.tls->client_key_pem->size(), 2u);
}

// The second call names no user, password or bypass list, and the old ones must go. Merging the
// two calls would send the first proxy's credentials to the second.
TEST_F(ConfigTest, ProxyIsReplacedAsAWhole) {
  EXPECT_EQ(kernel_session_config_set_proxy(config, "http://p:3128", "u", "pw", "a,b"), 0);
  EXPECT_EQ(kernel_session_config_set_proxy(config, "http://q:3128", nullptr, nullptr, nullptr), 0);
  const api::ProxyOptions& proxy = *record().options.proxy;
  EXPECT_EQ(proxy.url, "http://q:3128");
  EXPECT_FALSE(proxy.username);
  EXPECT_FALSE(proxy.password);
  EXPECT_FALSE(proxy.bypass_hosts);
}

TEST_F(ConfigTest, DriverDescriptionIsConvertedInFieldOrder) {
  // driver_name comes first in the arguments but eighth in the record.
  expect_refused(
      [&] {
        // The first and the eighth text are both invalid. Argument order would report driver_name;
        // the message names os_arch because the record's fields are converted in their own order.
        return kernel_session_config_set_driver_system_configuration(config, "\xff", nullptr, nullptr, nullptr, nullptr,
                                                                     nullptr, nullptr, "\xff", nullptr, nullptr,
                                                                     nullptr, nullptr);
      },
      "os_arch is not valid UTF-8");
  EXPECT_EQ(
      kernel_session_config_set_driver_system_configuration(config, "d", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0);
  EXPECT_EQ(kernel_session_config_set_driver_system_configuration(config, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                  nullptr),
            0);
  // A call with twelve NULL texts succeeds and replaces the earlier "d": the description is
  // present, its fields absent.
  ASSERT_TRUE(record().options.driver);
  EXPECT_FALSE(record().options.driver->driver_name);
}

TEST(Scopes, SplitTrimmedAndEmptyPiecesDropped) {
  EXPECT_EQ(parse_scopes("sql, offline_access"), (std::vector<std::string>{"sql", "offline_access"}));
  // The pieces are blanks, a tab, a no-break space (bytes C2 A0) and nothing. Trimming empties
  // them, and the result is then no list at all instead of an empty one, which lets callers fall
  // back.
  EXPECT_EQ(parse_scopes(" ,\t, \xC2\xA0,"), std::nullopt);
  // The empty middle piece is dropped, while the repeated scope and the order are kept.
  EXPECT_EQ(parse_scopes("a,,a"), (std::vector<std::string>{"a", "a"}));
}

// The credentials of a record as the core receives them.
config::AuthConfig auth_spec_to_config(const SessionConfigRecord& r) { return *api::to_core_auth(auth_of_record(r)); }

TEST(AuthMapping, HandleScopesWinOverTheMethodsOwnOnlyWhenTheyNameOne) {
  SessionConfigRecord r;
  // Fills the record directly, so the mapping is tested without a handle or setters. The method
  // brings its own scopes, "all-apis", to compete with the handle's.
  r.auth = AuthSpec{AuthSpec::U2m{"cid", "all-apis", 8020}};
  r.oauth_scopes = "sql, offline_access";
  r.identity_federation_client_id = "fed";
  auto u2m = std::get<config::auth_config::OAuthU2M>(auth_spec_to_config(r));
  EXPECT_EQ(u2m.scopes, (std::vector<std::string>{"sql", "offline_access"}));
  // The single port becomes a list with one entry.
  EXPECT_EQ(u2m.redirect_ports, (std::vector<uint16_t>{8020}));
  EXPECT_EQ(u2m.identity_federation_client_id, "fed");
  EXPECT_FALSE(u2m.callback_timeout);
  // No setter touched the token cache; the record's default, enabled, is passed on.
  ASSERT_TRUE(u2m.token_cache);
  EXPECT_TRUE(u2m.token_cache->enabled);

  // This text names no scope once split and trimmed, so it counts as unset and the method's own
  // "all-apis" applies.
  r.oauth_scopes = " , ";
  u2m = std::get<config::auth_config::OAuthU2M>(auth_spec_to_config(r));
  EXPECT_EQ(u2m.scopes, (std::vector<std::string>{"all-apis"}));

  r.auth = AuthSpec{AuthSpec::M2m{"id", "secret"}};
  auto m2m = std::get<config::auth_config::OAuthM2M>(auth_spec_to_config(r));
  EXPECT_FALSE(m2m.scopes);  // the opening's defaults apply

  // The JWT kind: no federation id, its own token URL unless an endpoint is set.
  r.auth = AuthSpec{AuthSpec::M2mJwt{"id", "key.pem", "kid", std::nullopt, std::nullopt, "a,b", "https://t/own"}};
  // An empty endpoint counts as not set, so the method's own URL is used. The handle's scopes
  // still name nothing, which is why "a,b" comes through.
  r.oauth_token_endpoint = "";
  auto jwt = std::get<config::auth_config::OAuthM2MPrivateKey>(auth_spec_to_config(r));
  EXPECT_EQ(jwt.token_url, "https://t/own");
  EXPECT_EQ(jwt.scopes, (std::vector<std::string>{"a", "b"}));
  r.oauth_token_endpoint = "https://t/endpoint";
  jwt = std::get<config::auth_config::OAuthM2MPrivateKey>(auth_spec_to_config(r));
  EXPECT_EQ(jwt.token_url, "https://t/endpoint");
}

}  // namespace
}  // namespace quillmarsh::c_abi
