/*
 * Checks how an OAuth token ages, how it is written as JSON and read back, and how it prints.
 * make() and the freshness queries take the current time as an argument, so the tests pass kNow
 * plus an offset and need no clock or sleep. The lifetime given to make() fixes both the expiry
 * and the stale threshold, and the later queries measure the time left against them. The JSON
 * tests pin the exact text, field order included, and the reader's error messages.
 */
#include "auth/oauth/token.h"

#include <gtest/gtest.h>

#include "auth/oauth/token_store.h"

namespace quillmarsh::auth::oauth {
namespace {

using namespace std::chrono_literals;

// This is 2023-11-14T22:13:20Z, so the 3600-second token in the JSON test expires at 23:13:20Z.
const UtcTime kNow = UtcTime(std::chrono::seconds(1'700'000'000));

TEST(OAuthToken, StaleThresholdIsHalfTheLifetimeCappedAt1200) {
  // Halving truncates toward zero, so 7 gives 3 and -5 gives -2. 3600 would give 1800 and is cut
  // to 1200.
  struct Case {
    int64_t lifetime;
    int64_t threshold;
  } cases[] = {{3600, 1200}, {600, 300}, {7, 3}, {-5, -2}, {0, 0}, {60, 30}};
  for (const auto& c : cases) {
    const OAuthToken t = OAuthToken::make("a", "bearer", c.lifetime, std::nullopt, {}, kNow);
    EXPECT_EQ(t.stale_threshold_seconds, c.threshold) << c.lifetime;
    EXPECT_EQ(t.expires_at, kNow + std::chrono::seconds(c.lifetime));
  }
}

TEST(OAuthToken, ClassificationOverALifetime) {
  // The threshold is 1200, so at 2400 seconds elapsed exactly 1200 are left and the token is still
  // fresh; one nanosecond later it is stale. Expiry applies 40 seconds early with the same kind of
  // edge: 3560 elapsed leaves exactly 40, which is still only stale.
  const OAuthToken hour = OAuthToken::make("a", "bearer", 3600, std::nullopt, {}, kNow);
  struct Case {
    std::chrono::nanoseconds elapsed;
    Freshness expected;
  } cases[] = {
      {0s, Freshness::Fresh},      {2400s, Freshness::Fresh},         {2400s + 1ns, Freshness::Stale},
      {3560s, Freshness::Stale},   {3560s + 1ns, Freshness::Expired}, {3600s, Freshness::Expired},
      {7200s, Freshness::Expired},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hour.freshness(kNow + c.elapsed), c.expected) << c.elapsed.count();
  }
  // A threshold of 40 or less never makes a token stale.
  const OAuthToken minute = OAuthToken::make("a", "bearer", 60, std::nullopt, {}, kNow);
  EXPECT_EQ(minute.freshness(kNow + 20s), Freshness::Fresh);
  EXPECT_EQ(minute.freshness(kNow + 20s + 1ns), Freshness::Expired);
  // Remaining seconds truncate toward zero.
  EXPECT_EQ(minute.remaining_seconds(kNow + 60s - 1900ms), 1);
  // Half a second past expiry gives 0 and 1.5 seconds past gives -1, where flooring would give -1
  // and -2.
  EXPECT_EQ(minute.remaining_seconds(kNow + 60s + 500ms), 0);
  EXPECT_EQ(minute.remaining_seconds(kNow + 60s + 1500ms), -1);
  EXPECT_FALSE(minute.is_expired(kNow + 60s - 40700ms));
  EXPECT_TRUE(minute.is_expired(kNow + 60s - 39990ms));
}

TEST(OAuthToken, HugeLifetimesSaturateInsteadOfOverflowing) {
  // An int64_t of nanoseconds spans about 292 years, so this many seconds cannot be added to kNow.
  // The expiry is clamped to the largest count instead.
  const OAuthToken t = OAuthToken::make("a", "bearer", std::numeric_limits<int64_t>::max(), std::nullopt, {}, kNow);
  EXPECT_EQ(t.expires_at.time_since_epoch().count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(t.freshness(kNow), Freshness::Fresh);
  const OAuthToken past = OAuthToken::make("a", "bearer", std::numeric_limits<int64_t>::min(), std::nullopt, {}, kNow);
  EXPECT_EQ(past.freshness(kNow), Freshness::Expired);
}

TEST(OAuthToken, JsonIsCompactOrderedAndRoundTrips) {
  OAuthToken t = OAuthToken::make("acc", "bearer", 3600, std::string("ref"), {"sql", "offline_access"}, kNow);
  EXPECT_EQ(t.to_json(),
            R"({"access_token":"acc","token_type":"bearer","refresh_token":"ref","expires_at":"2023-11-14T23:13:20Z",)"
            R"("scopes":["sql","offline_access"],"stale_threshold_seconds":1200})");
  auto back = OAuthToken::from_json(t.to_json());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, t);

  t.refresh_token.reset();
  // A fraction of 250 ms must print as .250, not .25, because digits come in groups of three.
  t.expires_at += 250ms;
  EXPECT_EQ(t.to_json().find("refresh_token"), std::string::npos);
  EXPECT_NE(t.to_json().find(R"("expires_at":"2023-11-14T23:13:20.250Z")"), std::string::npos);
}

TEST(OAuthToken, FractionsUseTheFewestOf369Digits) {
  const UtcTime base = UtcTime(std::chrono::seconds(0));
  EXPECT_EQ(util::format_rfc3339_utc(base), "1970-01-01T00:00:00Z");
  EXPECT_EQ(util::format_rfc3339_utc(base + 5ms), "1970-01-01T00:00:00.005Z");
  EXPECT_EQ(util::format_rfc3339_utc(base + 5us), "1970-01-01T00:00:00.000005Z");
  EXPECT_EQ(util::format_rfc3339_utc(base + 5ns), "1970-01-01T00:00:00.000000005Z");
  EXPECT_EQ(util::format_rfc3339_utc(base - 1s), "1969-12-31T23:59:59Z");
}

TEST(OAuthToken, ReadingRules) {
  // Shared ending of the JSON objects below, so each head that uses it must end in a comma. The
  // +01:00 offset checks that the expiry is converted to UTC.
  const std::string tail = R"("expires_at":"2030-01-01T01:00:00+01:00","stale_threshold_seconds":7})";
  auto minimal = OAuthToken::from_json(R"({"access_token":"a","token_type":"t","refresh_token":null,)" + tail);
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_FALSE(minimal->refresh_token);
  EXPECT_TRUE(minimal->scopes.empty());
  EXPECT_EQ(util::format_rfc3339_utc(minimal->expires_at), "2030-01-01T00:00:00Z");
  EXPECT_EQ(minimal->stale_threshold_seconds, 7);  // taken as written

  struct Bad {
    std::string json;
    std::string message_start;
  } bad[] = {
      {R"({"access_token":"a",)" + tail, "missing field `token_type`"},
      {R"({"access_token":"a","access_token":"b","token_type":"t",)" + tail, "duplicate field `access_token`"},
      {R"([1,2])", "invalid type: sequence, expected struct OAuthToken"},
      {R"({"access_token":"a","token_type":"t","expires_at":"yesterday","stale_threshold_seconds":1})",
       "invalid value for `expires_at`"},
  };
  for (const auto& b : bad) {
    auto r = OAuthToken::from_json(b.json);
    ASSERT_FALSE(r.has_value()) << b.json;
    // rfind with position 0 can match only at the start, so this is a prefix test and the message
    // may go on after it.
    EXPECT_EQ(r.error().message.rfind(b.message_start, 0), 0u) << r.error().message;
  }
}

TEST(OAuthToken, PrintsRedactTokens) {
  const OAuthToken t = OAuthToken::make("secret-access", "bearer", 3600, std::string("secret-refresh"), {}, kNow);
  const std::string printed = t.debug_string();
  EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
  EXPECT_NE(printed.find("<redacted>"), std::string::npos);
}

}  // namespace
}  // namespace quillmarsh::auth::oauth
