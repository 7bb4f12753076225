/*
 * Checks when a failed request may be tried again and how long to wait before the next try. A
 * RetryConfig, possibly merged with RetryConfigOverrides, goes with a request kind into
 * RetryStrategy::for_request, and the resulting strategy judges HTTP statuses and transport
 * failures. calculate_backoff works apart from the strategy: it takes a config, an attempt number
 * and an optional Retry-After value. Its result carries random jitter, so the tests check ranges
 * or sets of possible waits over repeated draws. Failures are built by hand and the current time
 * is passed in where dates matter, so no server is needed.
 */
#include "client/retry/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmarsh::client::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(RetryCategoryTest, EveryKindHasItsCategory) {
  struct Case {
    RequestType type;
    std::string_view name;
    RetryCategory category;
  };
  // The rows stand in the order of the enumerators, because the loop compares each row's index
  // with the enum's numeric value. A kind added in the middle needs its row at the same place.
  const Case cases[] = {
      {RequestType::CreateSession, "CreateSession", RetryCategory::Zub},
      {RequestType::CloseSession, "CloseSession", RetryCategory::Zub},
      {RequestType::ExecuteStatement, "ExecuteStatement", RetryCategory::Zub},
      {RequestType::ExecuteMetadataQuery, "ExecuteMetadataQuery", RetryCategory::Zub},
      {RequestType::GetStatementStatus, "GetStatementStatus", RetryCategory::Zub},
      {RequestType::CancelStatement, "CancelStatement", RetryCategory::Zub},
      {RequestType::CloseStatement, "CloseStatement", RetryCategory::Zub},
      {RequestType::GetResultChunks, "GetResultChunks", RetryCategory::Zub},
      {RequestType::TelemetryExport, "TelemetryExport", RetryCategory::Telemetry},
      {RequestType::TarnwickDownload, "TarnwickDownload", RetryCategory::Tarnwick},
      {RequestType::AuthTokenRequest, "AuthTokenRequest", RetryCategory::Auth},
      {RequestType::AuthDiscovery, "AuthDiscovery", RetryCategory::Auth},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<size_t>(c.type), i);
    EXPECT_EQ(fmt::format("{}", c.type), c.name);
    EXPECT_EQ(category_of(c.type), c.category) << c.name;
  }
  EXPECT_EQ(fmt::format("{} {} {} {}", RetryCategory::Zub, RetryCategory::Tarnwick, RetryCategory::Auth,
                        RetryCategory::Telemetry),
            "Zub Tarnwick Auth Telemetry");
}

// With these values the exponential wait doubles from 1s and meets the 60s cap at attempt 6, which
// the backoff tables below rely on.
RetryConfig base_config() {
  RetryConfig c;
  c.min_wait = 1s;
  c.max_wait = 60s;
  c.overall_timeout = 900s;
  c.max_retries = 5;
  return c;
}

TEST(RetryConfigTest, OverridesReplaceOnlyPresentFields) {
  RetryConfig base = base_config();
  base.override_retryable_codes = std::set<uint16_t>{500};

  RetryConfigOverrides o;
  o.overall_timeout = 20s;
  // Zero is a present value, not an absent one: it must replace the base's 5 and so turn retries
  // off.
  o.max_retries = 0;
  const RetryConfig r = o.apply(base);
  EXPECT_EQ(r.min_wait, 1s);
  EXPECT_EQ(r.max_wait, 60s);
  EXPECT_EQ(r.overall_timeout, 20s);
  EXPECT_EQ(r.max_retries, 0u);
  // A base status set survives overrides without one...
  ASSERT_TRUE(r.override_retryable_codes.has_value());
  EXPECT_EQ(*r.override_retryable_codes, std::set<uint16_t>{500});

  // ...and an override set replaces it.
  o.override_retryable_codes = std::set<uint16_t>{};
  // The same overrides object is extended and applied to the untouched base again, so it still
  // carries the 20s time-out and the zero retries from above.
  o.min_wait = 100ms;
  o.max_wait = 100ms;
  const RetryConfig r2 = o.apply(base);
  EXPECT_EQ(r2.min_wait, 100ms);
  EXPECT_EQ(r2.max_wait, 100ms);
  // An empty set counts as present and replaces {500}. It is not the same as no set, which would
  // let the base's codes through.
  EXPECT_TRUE(r2.override_retryable_codes->empty());
}

TEST(RetryConfigTest, PrintableForm) {
  RetryConfig c = base_config();
  // Durations print in the largest fitting unit with a fraction: 1500ms becomes 1.5s, while 100ms
  // below stays in milliseconds.
  c.min_wait = 1500ms;
  EXPECT_EQ(c.to_string(),
            "RetryConfig { min_wait: 1.5s, max_wait: 60s, overall_timeout: 900s, max_retries: 5, "
            "override_retryable_codes: None }");
  // Given out of order on purpose: std::set sorts its elements, so the text lists 500 before 503.
  c.override_retryable_codes = std::set<uint16_t>{503, 500};
  c.min_wait = 100ms;
  EXPECT_EQ(fmt::format("{}", c),
            "RetryConfig { min_wait: 100ms, max_wait: 60s, overall_timeout: 900s, max_retries: 5, "
            "override_retryable_codes: Some({500, 503}) }");
}

TEST(RetryStrategyTest, DefaultStatusRules) {
  const auto s = RetryStrategy::for_request(RequestType::CreateSession, base_config());
  // These client errors are refused whatever the second argument says; the flag cannot make them
  // retryable.
  for (uint16_t st : {400, 401, 403, 404, 405, 409, 410, 411, 412, 413, 414, 415, 416}) {
    EXPECT_FALSE(s.is_retryable_status(st, false)) << st;
    EXPECT_FALSE(s.is_retryable_status(st, true)) << st;
  }
  // Besides the usual transient codes this samples 100, 402 and 599, so a code need not be a
  // well-known temporary failure to be retried for an idempotent kind.
  for (uint16_t st : {100, 199, 402, 406, 407, 408, 417, 429, 500, 501, 502, 503, 504, 599}) {
    EXPECT_TRUE(s.is_retryable_status(st, false)) << st;
  }
  for (uint16_t st : {200, 204, 299, 301, 304, 399}) EXPECT_FALSE(s.is_retryable_status(st, true)) << st;
  // ExecuteMetadataQuery is idempotent like every kind but ExecuteStatement.
  EXPECT_TRUE(
      RetryStrategy::for_request(RequestType::ExecuteMetadataQuery, base_config()).is_retryable_status(500, false));
}

// A statement that may already have run must not be sent twice, so the default rules narrow to
// 429, and to 503 when the flag is set. The flag opens nothing else: 500, 502, 504 and 408 stay
// refused with it.
TEST(RetryStrategyTest, ExecuteStatementRetriesOnlyThrottling) {
  const auto s = RetryStrategy::for_request(RequestType::ExecuteStatement, base_config());
  EXPECT_TRUE(s.non_idempotent());
  EXPECT_TRUE(s.is_retryable_status(429, false));
  EXPECT_FALSE(s.is_retryable_status(503, false));
  EXPECT_TRUE(s.is_retryable_status(503, true));
  for (uint16_t st : {500, 502, 504, 408}) EXPECT_FALSE(s.is_retryable_status(st, true)) << st;
}

TEST(RetryStrategyTest, OverrideSetReplacesEveryRule) {
  RetryConfig c = base_config();
  c.override_retryable_codes = std::set<uint16_t>{500, 304};
  // Both kinds must give the same answers here: a listed 500 is retried even for ExecuteStatement,
  // which refuses it by default, and an unlisted 429 is refused even for CreateSession.
  for (auto type : {RequestType::CreateSession, RequestType::ExecuteStatement}) {
    const auto s = RetryStrategy::for_request(type, c);
    EXPECT_TRUE(s.is_retryable_status(500, false));
    EXPECT_FALSE(s.is_retryable_status(503, true));
    EXPECT_FALSE(s.is_retryable_status(429, true));
    EXPECT_FALSE(s.is_retryable_status(304, false));  // 3xx never, even when listed
  }
  // An empty set is still an override, so nothing is retryable; falling back to the defaults would
  // accept all three codes below.
  c.override_retryable_codes = std::set<uint16_t>{};
  const auto none = RetryStrategy::for_request(RequestType::CreateSession, c);
  for (uint16_t st : {429, 500, 503}) EXPECT_FALSE(none.is_retryable_status(st, true));
}

// The curl code and text are those of a refused connection whatever the flags say, so cases built
// here differ only in their flags. Tests of name resolution overwrite the code, text or causes
// afterwards.
TransportFailure transport_error(bool connect, bool timeout, bool request, bool sent = false) {
  TransportFailure e;
  e.curl_code = 7;
  e.display = "Failed to connect to 127.0.0.1 port 9: Connection refused";
  e.connect = connect;
  e.timeout = timeout;
  e.request = request;
  e.sent = sent;
  return e;
}

TEST(RetryStrategyTest, TransportErrorRules) {
  const auto idempotent = RetryStrategy::for_request(RequestType::CreateSession, base_config());
  const auto execute = RetryStrategy::for_request(RequestType::ExecuteStatement, base_config());
  struct Case {
    const char* what;
    TransportFailure error;
    bool idempotent_retries;
    bool execute_retries;
  };
  // An idempotent kind retries when any of connect, timeout or request is set, sent or not.
  // ExecuteStatement needs connect set and sent clear: a read time-out has sent set, so the server
  // may have the statement and it is not repeated.
  const Case cases[] = {
      {"connect", transport_error(true, false, false), true, true},
      {"connect time-out", transport_error(true, true, false), true, true},
      {"read time-out", transport_error(false, true, true, true), true, false},
      {"request", transport_error(false, false, true, true), true, false},
      {"body or redirect", transport_error(false, false, false, true), false, false},
      // A redirect's next hop failed to connect: the first hop had the request.
      {"connect after a redirect", transport_error(true, false, false, true), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idempotent.is_retryable_error(c.error), c.idempotent_retries) << c.what;
    EXPECT_EQ(execute.is_retryable_error(c.error), c.execute_retries) << c.what;
  }
}

TEST(RetryStrategyTest, NameResolutionFailuresAreNeverRetried) {
  // Each failure has connect set and sent clear, which alone would be retried even for
  // ExecuteStatement, so a refusal must come from recognising the lookup failure. The first shows
  // it only in its causes and the second only in its text, both with curl code 7; the last two
  // carry libcurl's codes for an unresolved host (6) and proxy (5).
  std::vector<TransportFailure> errors;
  auto e = transport_error(true, false, false);
  e.causes = {"Couldn't connect", "dns error: Name or service not known"};
  errors.push_back(e);
  e = transport_error(true, false, false);
  e.display = "lookup failed: NxDomain";
  errors.push_back(e);
  e = transport_error(true, false, false);
  e.curl_code = 6;
  e.display = "Could not resolve host: nowhere.invalid";
  errors.push_back(e);
  e.curl_code = 5;
  e.display = "Could not resolve proxy: proxy.invalid";
  errors.push_back(e);
  for (const auto& err : errors) {
    for (auto type : {RequestType::CreateSession, RequestType::ExecuteStatement, RequestType::AuthDiscovery}) {
      EXPECT_FALSE(RetryStrategy::for_request(type, base_config()).is_retryable_error(err)) << err.display;
    }
  }
}

// Base wait and jitter bounds: [base + max(5%, 50ms), base + max(25%, lower+1ms)].
void expect_wait_between(nanoseconds got, nanoseconds lo, nanoseconds hi) {
  EXPECT_GE(got, lo);
  EXPECT_LE(got, hi);
}

TEST(BackoffTest, ExponentialBaseAndJitter) {
  const RetryConfig c = base_config();
  struct Case {
    uint32_t attempt;
    nanoseconds base;
  };
  // The base is min_wait times two to the attempt, capped at max_wait: attempt 5 gives 32s,
  // attempt 6 would give 64s and is cut to 60s. Attempt 40 would overflow a nanosecond count if
  // multiplied out, yet must still give the cap; attempt 0 gives min_wait itself.
  for (auto [attempt, base] :
       {Case{1, 2s}, Case{2, 4s}, Case{3, 8s}, Case{4, 16s}, Case{5, 32s}, Case{6, 60s}, Case{40, 60s}, Case{0, 1s}}) {
    for (int i = 0; i < 50; ++i) {
      // Plain 5% and 25% suffice as bounds, since the smallest base is 1s, whose 5% is exactly the
      // 50ms minimum.
      expect_wait_between(calculate_backoff(c, attempt, std::nullopt), base + base / 20, base + base / 4);
    }
  }
}

TEST(BackoffTest, SmallWaitsGetTheMinimumJitter) {
  RetryConfig c = base_config();
  c.min_wait = 100ms;
  c.max_wait = 100ms;
  std::set<nanoseconds> seen;
  // For a 100ms base, 5% is 5ms and is raised to 50ms, and 25% is 25ms and is raised to 51ms.
  // Jitter in whole milliseconds leaves 150ms and 151ms, and 400 draws are there to see both.
  for (int i = 0; i < 400; ++i) seen.insert(calculate_backoff(c, 1, std::nullopt));
  EXPECT_EQ(seen, (std::set<nanoseconds>{150ms, 151ms}));

  // A zero base still gets the minimum jitter, so retries never follow each other without a pause.
  c.min_wait = 0s;
  c.max_wait = 0s;
  seen.clear();
  for (int i = 0; i < 400; ++i) seen.insert(calculate_backoff(c, 3, std::nullopt));
  EXPECT_EQ(seen, (std::set<nanoseconds>{50ms, 51ms}));

  // max_wait below min_wait: min_wait is the cap.
  c.min_wait = 3s;
  // The base is 3s, and its jitter runs from 150ms to 750ms.
  c.max_wait = 2s;
  expect_wait_between(calculate_backoff(c, 5, std::nullopt), 3150ms, 3750ms);
}

TEST(BackoffTest, RetryAfterValues) {
  const RetryConfig c = base_config();                                             // 1s .. 60s
  // A fixed time makes the date rows exact: 12:00:30 GMT is 30s ahead, and 13:00:10 +0100 is
  // 12:00:10 UTC, so 10s.
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 10} + 12h;  // Wed, 10 Jan 2024 12:00:00
  struct Case {
    const char* value;
    nanoseconds base;
  };
  // A base of 2s marks a value that was ignored, since attempt 1 falls back to twice min_wait.
  // Accepted values are chosen to give some other base, so the two outcomes cannot be confused.
  const Case cases[] = {
      {"120", 60s},  // clamped to the cap
      {"0", 1s},     // raised to min_wait
      {"+5", 5s},
      {" \t7\u00a0", 7s},             // Unicode white space trimmed
      {"18446744073709551615", 60s},  // largest u64
      {"18446744073709551616", 2s},   // overflows: ignored, exponential base
      {"-5", 2s},
      {"+", 2s},
      {"-", 2s},
      {"1.5", 2s},
      {"soon", 2s},
      {"", 2s},
      {"Wed, 10 Jan 2024 12:00:30 GMT", 30s},
      {"Wed, 10 Jan 2024 11:00:00 GMT", 1s},  // past
      {"10 Jan 2024 13:00:10 +0100", 10s},    // zone offset, no weekday
      {"Wed, 10 Jan 2024 07:00:20 EST", 20s},
      {"Wednesday, 10-Jan-24 12:00:30 GMT", 2s},  // RFC 850 form is not RFC 2822
      {"Wed Jan 10 12:00:30 2024", 2s},           // asctime form
      {"Thu, 10 Jan 2024 12:00:30 GMT", 2s},      // wrong weekday
      {"Wed, 31 Feb 2024 12:00:30 GMT", 2s},      // impossible date
      {"Wed, 10 Jan 2024 12:00:30", 2s},          // no zone
  };
  for (const auto& cs : cases) {
    const nanoseconds got = calculate_backoff(c, 1, std::string_view(cs.value), now);
    const nanoseconds lo = cs.base + std::max<nanoseconds>(cs.base / 20, 50ms);
    const nanoseconds hi = cs.base + std::max<nanoseconds>(cs.base / 4, 51ms);
    EXPECT_GE(got, lo) << cs.value;
    EXPECT_LE(got, hi) << cs.value;
  }
}

// Dates centuries away from now: the cap or the minimum, never a wait
// computed from an overflowed count (three-digit years count from 1900, so
// year 999 is 2899).
TEST(BackoffTest, RetryAfterDatesFarFromNow) {
  const RetryConfig c = base_config();  // 1s .. 60s
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 10} + 12h;
  struct Case {
    const char* value;
    nanoseconds base;
  };
  // A signed 64-bit nanosecond count spans about 292 years each side of 1970, so the years 1677
  // and 2262 probe its edges and 1, 1600 and 9999 lie well outside.
  const Case cases[] = {
      {"Fri, 31 Dec 9999 23:59:59 GMT", 60s}, {"1 Dec 999 23:59 T", 60s},
      {"Wed, 01 Jan 2262 00:00:00 GMT", 60s}, {"Sat, 01 Jan 1600 00:00:00 GMT", 1s},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 1s},  {"Fri, 01 Jan 1677 00:00:00 GMT", 1s},
  };
  for (const auto& cs : cases) {
    for (int i = 0; i < 20; ++i) {
      const nanoseconds got = calculate_backoff(c, 1, std::string_view(cs.value), now);
      expect_wait_between(got, cs.base + std::max<nanoseconds>(cs.base / 20, 50ms),
                          cs.base + std::max<nanoseconds>(cs.base / 4, 51ms));
    }
  }
}

TEST(BackoffTest, RetryAfterOf120SecondsWithDefaults) {
  for (int i = 0; i < 50; ++i) {
    // 120s is cut to the 60s cap before jitter is added, so the wait may exceed max_wait: 60s plus
    // 3s to 15s.
    expect_wait_between(calculate_backoff(base_config(), 1, std::string_view("120")), 63s, 75s);
  }
}

}  // namespace
}  // namespace quillmarsh::client::retry
