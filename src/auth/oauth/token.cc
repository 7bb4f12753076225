/*
 * Fixes a token's expiry and stale threshold when it is made, classifies it against a clock
 * reading, and converts it to and from JSON. freshness builds on remaining_seconds, and TokenStore
 * uses its answer to choose between returning the token and refreshing it. Reading goes through
 * WireToken because the expiry is stored as text.
 */
#include "auth/oauth/token.h"

#include <array>
#include <limits>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "types/json_reader.h"
#include "util/time.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace chrono = std::chrono;

namespace {

// The record as it is written on disk; expires_at is converted after reading.
struct WireToken {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> refresh_token;
  std::string expires_at;
  std::vector<std::string> scopes;
  int64_t stale_threshold_seconds = 0;
};

using types::json::field;
using types::json::Presence;

// These names must match the keys to_json writes, or a stored token cannot be read back.
constexpr std::array kWireTokenFields = {
    field<&WireToken::access_token>("access_token"),
    field<&WireToken::token_type>("token_type"),
    field<&WireToken::refresh_token>("refresh_token"),
    field<&WireToken::expires_at>("expires_at"),
    field<&WireToken::scopes>("scopes", Presence::Defaulted),
    field<&WireToken::stale_threshold_seconds>("stale_threshold_seconds"),
};
constexpr types::json::RecordSpec kWireToken =
    types::json::record_spec<WireToken>("struct OAuthToken", kWireTokenFields);

// Nanoseconds in an int64 cover about 292 years. 10,000,000,000 seconds overflows the
// multiplication, so ns becomes kMax; adding a clock reading after 1970 overflows again and the
// result stays at kMax instead of wrapping into the past.
UtcTime add_seconds_saturating(UtcTime now, int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &ns)) ns = seconds > 0 ? kMax : kMin;
  int64_t total = 0;
  // A sum overflows only when both operands have the same sign, so the sign of ns tells which end
  // was passed.
  if (__builtin_add_overflow(now.time_since_epoch().count(), ns, &total)) total = ns > 0 ? kMax : kMin;
  return UtcTime(chrono::nanoseconds(total));
}

}  // namespace

// This is the wall clock, so setting the system time back or forward lengthens or shortens the
// remaining lifetime of existing tokens.
UtcTime utc_now() noexcept { return chrono::time_point_cast<chrono::nanoseconds>(chrono::system_clock::now()); }

OAuthToken OAuthToken::make(std::string access_token, std::string token_type, int64_t expires_in,
                            std::optional<std::string> refresh_token, std::vector<std::string> scopes, UtcTime now) {
  OAuthToken t;
  t.access_token = std::move(access_token);
  t.token_type = std::move(token_type);
  t.refresh_token = std::move(refresh_token);
  t.expires_at = add_seconds_saturating(now, expires_in);
  t.scopes = std::move(scopes);
  // 3600 gives min(1800, 1200) = 1200 and 600 gives 300. A lifetime of 60 gives 30, below the
  // expiry margin of 40, so such a token goes from fresh to expired with no stale phase.
  t.stale_threshold_seconds = std::min(expires_in / 2, kMaxStaleThresholdSeconds);
  return t;
}

int64_t OAuthToken::remaining_seconds(UtcTime now) const noexcept {
  int64_t diff = 0;
  if (__builtin_sub_overflow(expires_at.time_since_epoch().count(), now.time_since_epoch().count(), &diff)) {
    // The difference itself does not fit, which a saturated expires_at can cause; the farthest
    // whole second on the correct side is returned.
    return expires_at > now ? std::numeric_limits<int64_t>::max() / 1'000'000'000
                            : std::numeric_limits<int64_t>::min() / 1'000'000'000;
  }
  // 39.9 seconds left counts as 39, which is already expired.
  return diff / 1'000'000'000;
}

// With a threshold of 1200, 1200 seconds left is Fresh, 1199 and 40 are Stale, and 39 is Expired.
Freshness OAuthToken::freshness(UtcTime now) const noexcept {
  const int64_t remaining = remaining_seconds(now);
  if (remaining < kExpiryMarginSeconds) return Freshness::Expired;
  if (remaining < stale_threshold_seconds) return Freshness::Stale;
  return Freshness::Fresh;
}

// The result holds the tokens in clear text, unlike debug_string, so it does not belong in logs.
std::string OAuthToken::to_json() const {
  boost::json::object o;
  o["access_token"] = access_token;
  o["token_type"] = token_type;
  if (refresh_token) o["refresh_token"] = *refresh_token;
  o["expires_at"] = util::format_rfc3339_utc(expires_at);
  boost::json::array list;
  for (const auto& s : scopes) list.emplace_back(s);
  o["scopes"] = std::move(list);
  o["stale_threshold_seconds"] = stale_threshold_seconds;
  return boost::json::serialize(o);
}

Result<OAuthToken> OAuthToken::from_json(std::string_view text) {
  KERNEL_ASSIGN_OR_RETURN(WireToken wire, types::json::read_text_as<WireToken>(text, kWireToken));
  auto parsed = util::parse_rfc3339(wire.expires_at);
  // The parse result holds either a reason or a time; returning on the reason is what lets
  // std::get below succeed.
  if (const auto* why = std::get_if<std::string_view>(&parsed)) {
    return Error::internal().format("invalid value for `expires_at`: {}", *why);
  }
  OAuthToken t;
  t.access_token = std::move(wire.access_token);
  t.token_type = std::move(wire.token_type);
  t.refresh_token = std::move(wire.refresh_token);
  t.expires_at = std::get<UtcTime>(parsed);
  t.scopes = std::move(wire.scopes);
  // The threshold is taken as stored, since the original lifetime is not in the record and it
  // cannot be derived again.
  t.stale_threshold_seconds = wire.stale_threshold_seconds;
  return t;
}

std::string OAuthToken::debug_string() const {
  std::string scope_list;
  for (const auto& s : scopes) scope_list += (scope_list.empty() ? "" : ", ") + util::quote(s);
  // Shows whether a refresh token exists, but not its text.
  return fmt::format(
      "OAuthToken {{ access_token: \"<redacted>\", token_type: {}, refresh_token: {}, expires_at: {}, scopes: [{}], "
      "stale_threshold_seconds: {} }}",
      util::quote(token_type), refresh_token ? "Some(\"<redacted>\")" : "None", util::format_rfc3339_utc(expires_at),
      scope_list, stale_threshold_seconds);
}

}  // namespace quillmarsh::auth::oauth
