// An OAuth access token with its expiry and stale threshold, its
// classification (fresh, stale, expired) and its compact JSON form, which is
// also the content of the token cache file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_error/result.h"
#include "util/time.h"

namespace quillmarsh::auth::oauth {

using UtcTime = util::UtcTime;

// Below this many whole seconds of remaining lifetime a token is expired.
inline constexpr int64_t kExpiryMarginSeconds = 40;
// The stale threshold never exceeds this.
inline constexpr int64_t kMaxStaleThresholdSeconds = 1200;

UtcTime utc_now() noexcept;

enum class Freshness : uint8_t { Fresh, Stale, Expired };

struct OAuthToken {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> refresh_token;
  UtcTime expires_at{};
  std::vector<std::string> scopes;
  int64_t stale_threshold_seconds = 0;

  // expires_at = now + expires_in (saturating at the representable range);
  // stale threshold min(expires_in / 2, 1200), the division truncating.
  static OAuthToken make(std::string access_token, std::string token_type, int64_t expires_in,
                         std::optional<std::string> refresh_token, std::vector<std::string> scopes,
                         UtcTime now = utc_now());

  // Whole seconds until expires_at, truncated toward zero.
  int64_t remaining_seconds(UtcTime now = utc_now()) const noexcept;
  bool is_expired(UtcTime now = utc_now()) const noexcept { return remaining_seconds(now) < kExpiryMarginSeconds; }
  bool is_stale(UtcTime now = utc_now()) const noexcept { return remaining_seconds(now) < stale_threshold_seconds; }
  // The expiry test comes first: a token that is expired is never "stale".
  Freshness freshness(UtcTime now = utc_now()) const noexcept;

  // Compact JSON: access_token, token_type, refresh_token (only when
  // present), expires_at (RFC 3339 UTC), scopes, stale_threshold_seconds.
  std::string to_json() const;
  // The strict reading of that form; failures are the JSON reader's.
  static Result<OAuthToken> from_json(std::string_view text);

  // Tokens print as "<redacted>".
  std::string debug_string() const;

  bool operator==(const OAuthToken&) const = default;
};

}  // namespace quillmarsh::auth::oauth
