// Settings a session derives when it opens.
#include <gtest/gtest.h>

#include "session/settings.h"
#include "support/log_capture.h"

namespace quillmarsh::session {
namespace {

using client::retry::RetryCategory;
using namespace std::chrono_literals;

TEST(Settings, ClientResultKeysLeaveTheServerConf) {
  // Keys are matched without regard to case, and a recognised key leaves the server's conf even
  // when its value is unusable. Of the six entries only spark.sql.ansi remains.
  SessionConfig c;
  c.session_conf = {{"Complex_Types_As_Json", "true"},
                    {"TARNWICK_ENABLED", "false"},
                    {"tarnwick_enabled", "true"},
                    {"inline_max_chunks_in_memory", "lots"},
                    {"tarnwick_max_chunks_in_memory", "1000"},
                    {"spark.sql.ansi", "true"}};
  testing::LogCapture capture;
  apply_client_result_overrides(c);
  EXPECT_EQ(c.session_conf, (std::map<std::string, std::string>{{"spark.sql.ansi", "true"}}));
  EXPECT_TRUE(c.result.complex_types_as_json);
  EXPECT_TRUE(c.result.tarnwick_enabled);  // the lower-case key sorts last and wins
  // "lots" is not a number, so the field keeps its default of 4 and the bad value is reported
  // instead of failing the call.
  EXPECT_EQ(c.result.inline_max_chunks_in_memory, 4u);
  // A number above the limit is lowered to it, 1000 to 256. That is not counted as invalid, so the
  // single warning below belongs to "lots".
  EXPECT_EQ(c.result.tarnwick_max_chunks_in_memory, 256u);
  const auto warns = capture.matching("ignoring invalid client-side result knob in session_conf");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(*warns[0].field("key"), "inline_max_chunks_in_memory");
  EXPECT_EQ(*warns[0].field("value"), "lots");

  SessionConfig empty;
  testing::LogCapture quiet;
  apply_client_result_overrides(empty);
  EXPECT_TRUE(quiet.events().empty());
}

TEST(Settings, HttpClientAndRetries) {
  SessionConfig c;
  c.http.headers = {{"X-B", "2"}, {"X-A", "1"}};
  c.proxy = config::ProxyConfig{"http://proxy.test:3128", "u", "p", "localhost"};
  const auto http = build_http_client_config(c, "org-1");
  EXPECT_EQ(http.connect_timeout, 30s);
  EXPECT_EQ(http.read_timeout, 120s);
  EXPECT_EQ(http.max_connections_per_host, 100u);
  // 256 shifted left by 20 is 268,435,456 bytes, the limit used while the config sets none; the
  // explicit 12345 further down replaces it.
  EXPECT_EQ(http.max_response_bytes, uint64_t{256} << 20);
  // Adjacent string literals are joined at compile time, so QMK_VERSION has to expand to a string
  // literal.
  EXPECT_EQ(http.user_agent, "QuillmarshJDBCDriverOSS/" QMK_VERSION);
  EXPECT_EQ(http.org_id, "org-1");
  EXPECT_EQ(http.custom_headers, c.http.headers);
  EXPECT_EQ(http.proxy.password, "p");
  EXPECT_FALSE(build_http_client_config(SessionConfig{}, std::nullopt).proxy.url);
  c.http.max_response_bytes = 12345;
  EXPECT_EQ(build_http_client_config(c, std::nullopt).max_response_bytes, 12345u);

  // The result is indexed by the numeric value of the category, hence the casts. No retry setting
  // has been changed in c yet, so these are the defaults.
  auto r = build_retry_configs_for_session(c);
  const auto& zub = r[static_cast<size_t>(RetryCategory::Zub)];
  EXPECT_EQ(zub.min_wait, 1s);
  EXPECT_EQ(zub.max_wait, 60s);
  EXPECT_EQ(zub.overall_timeout, 900s);
  EXPECT_EQ(zub.max_retries, 5u);
  const auto& tarnwick = r[static_cast<size_t>(RetryCategory::Tarnwick)];
  EXPECT_EQ(tarnwick.overall_timeout, 20s);
  EXPECT_EQ(tarnwick.max_retries, 0u);
  const auto& auth = r[static_cast<size_t>(RetryCategory::Auth)];
  EXPECT_EQ(auth.overall_timeout, 30s);
  EXPECT_EQ(auth.max_retries, 3u);
  const auto& telemetry = r[static_cast<size_t>(RetryCategory::Telemetry)];
  EXPECT_EQ(telemetry.min_wait, 100ms);
  EXPECT_EQ(telemetry.max_wait, 100ms);
  EXPECT_EQ(telemetry.overall_timeout, 5s);
  EXPECT_EQ(telemetry.max_retries, 3u);

  // A minimum above the maximum is resolved upwards: with 5s and 2s both waits become 5s. The
  // warning appears once per call, not once for each of the three categories affected.
  c.http.retry_min_wait = 5s;
  c.http.retry_max_wait = 2s;
  testing::LogCapture capture;
  r = build_retry_configs_for_session(c);
  EXPECT_EQ(capture.matching("retry_max_wait is below retry_min_wait").size(), 1u);
  for (auto cat : {RetryCategory::Zub, RetryCategory::Tarnwick, RetryCategory::Auth}) {
    EXPECT_EQ(r[static_cast<size_t>(cat)].min_wait, 5s);
    EXPECT_EQ(r[static_cast<size_t>(cat)].max_wait, 5s);
  }
  // Telemetry ignores the session's retry waits and keeps its fixed 100ms.
  EXPECT_EQ(r[static_cast<size_t>(RetryCategory::Telemetry)].max_wait, 100ms);
}

}  // namespace
}  // namespace quillmarsh::session
