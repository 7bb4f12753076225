/*
 * Decides whether a failed HTTP request may go again and how long to wait first.
 * RetryConfigOverrides::apply settles the settings, RetryStrategy::for_request takes the status
 * set from them and marks the request type that must not run twice, and the two is_retryable
 * checks judge a status or a transport failure. calculate_backoff turns the settings, the attempt
 * number and an optional Retry-After text into a wait. Nothing here sleeps or applies max_retries
 * and overall_timeout. The only state kept between calls is a random generator per thread.
 */
#include "client/retry/retry.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <span>

#include "util/text.h"
#include "util/time.h"

namespace quillmarsh::client::retry {

using std::chrono::nanoseconds;

std::string_view request_type_name(RequestType t) noexcept {
  switch (t) {
    case RequestType::CreateSession: return "CreateSession";
    case RequestType::CloseSession: return "CloseSession";
    case RequestType::ExecuteStatement: return "ExecuteStatement";
    case RequestType::ExecuteMetadataQuery: return "ExecuteMetadataQuery";
    case RequestType::GetStatementStatus: return "GetStatementStatus";
    case RequestType::CancelStatement: return "CancelStatement";
    case RequestType::CloseStatement: return "CloseStatement";
    case RequestType::GetResultChunks: return "GetResultChunks";
    case RequestType::TelemetryExport: return "TelemetryExport";
    case RequestType::TarnwickDownload: return "TarnwickDownload";
    case RequestType::AuthTokenRequest: return "AuthTokenRequest";
    case RequestType::AuthDiscovery: return "AuthDiscovery";
  }
  // Reached only by a value outside the enumerators; with no default label the compiler can warn
  // when a new type lacks a case.
  return "Unknown";
}

std::string_view retry_category_name(RetryCategory c) noexcept {
  switch (c) {
    case RetryCategory::Zub: return "Zub";
    case RetryCategory::Tarnwick: return "Tarnwick";
    case RetryCategory::Auth: return "Auth";
    case RetryCategory::Telemetry: return "Telemetry";
  }
  return "Unknown";
}

RetryCategory category_of(RequestType t) noexcept {
  switch (t) {
    case RequestType::CreateSession:
    case RequestType::CloseSession:
    case RequestType::ExecuteStatement:
    case RequestType::ExecuteMetadataQuery:
    case RequestType::GetStatementStatus:
    case RequestType::CancelStatement:
    case RequestType::CloseStatement:
    case RequestType::GetResultChunks: return RetryCategory::Zub;
    case RequestType::TelemetryExport: return RetryCategory::Telemetry;
    case RequestType::TarnwickDownload: return RetryCategory::Tarnwick;
    case RequestType::AuthTokenRequest:
    case RequestType::AuthDiscovery: return RetryCategory::Auth;
  }
  return RetryCategory::Zub;
}

// The set iterates in ascending order, so 503 and 429 print as "Some({429, 503})"; a present but
// empty set prints "Some({})", an absent one "None".
std::string RetryConfig::to_string() const {
  std::string codes = "None";
  if (override_retryable_codes) {
    codes = "Some({";
    bool first = true;
    for (uint16_t c : *override_retryable_codes) {
      if (!first) codes += ", ";
      codes += std::to_string(c);
      first = false;
    }
    codes += "})";
  }
  return fmt::format(
      "RetryConfig {{ min_wait: {}, max_wait: {}, overall_timeout: {}, max_retries: {}, "
      "override_retryable_codes: {} }}",
      util::format_duration(min_wait), util::format_duration(max_wait), util::format_duration(overall_timeout),
      max_retries, codes);
}

RetryConfig RetryConfigOverrides::apply(const RetryConfig& base) const {
  RetryConfig out;
  out.min_wait = min_wait.value_or(base.min_wait);
  out.max_wait = max_wait.value_or(base.max_wait);
  out.overall_timeout = overall_timeout.value_or(base.overall_timeout);
  out.max_retries = max_retries.value_or(base.max_retries);
  // Presence decides, not content: an empty set replaces the base's and leaves no status
  // retryable.
  out.override_retryable_codes = override_retryable_codes ? override_retryable_codes : base.override_retryable_codes;
  return out;
}

RetryStrategy RetryStrategy::for_request(RequestType type, const RetryConfig& config) {
  RetryStrategy s;
  s.override_retryable_codes_ = config.override_retryable_codes;
  s.non_idempotent_ = type == RequestType::ExecuteStatement;
  return s;
}

bool RetryStrategy::is_retryable_status(uint16_t status, bool has_retry_after) const {
  if (status >= 200 && status <= 399) return false;
  // The override also outranks the stricter rule for non-idempotent requests below: with 500 in
  // the set, an ExecuteStatement answered 500 is retryable.
  if (override_retryable_codes_) return override_retryable_codes_->count(status) != 0;
  if (non_idempotent_) {
    if (status == 429) return true;
    if (status == 503) return has_retry_after;
    return false;
  }
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 409:
    case 410:
    case 411:
    case 412:
    case 413:
    case 414:
    case 415:
    case 416: return false;
    // Whatever is not listed is retryable, such as 408, 429 and 500.
    default: return true;
  }
}

namespace {

// Texts that resolvers use for a name that does not exist. A host that does
// not resolve will not resolve on the next attempt either.
constexpr std::array<std::string_view, 5> kDnsFailureTexts = {"name or service not known", "nodename nor servname",
                                                              "no such host", "non-existent domain", "nxdomain"};

bool names_dns_failure(std::string_view text) {
  // Only the text is folded, so entries of kDnsFailureTexts must be lower case to match.
  const std::string folded = util::ascii_lower(text);
  return std::any_of(kDnsFailureTexts.begin(), kDnsFailureTexts.end(),
                     [&](std::string_view t) { return folded.find(t) != std::string::npos; });
}

// libcurl reports resolution failures by code, in words that match none of
// the resolver texts above.
constexpr int kCurlCouldntResolveProxy = 5;
constexpr int kCurlCouldntResolveHost = 6;

}  // namespace

bool RetryStrategy::is_retryable_error(const TransportFailure& error) const {
  // Resolution failures must be ruled out first: they count as connect failures too, which the
  // checks further down would retry.
  if (error.dns || error.curl_code == kCurlCouldntResolveHost || error.curl_code == kCurlCouldntResolveProxy) {
    return false;
  }
  if (names_dns_failure(error.display)) return false;
  for (const auto& cause : error.causes) {
    if (names_dns_failure(cause)) return false;
  }
  // A request that is not idempotent goes again only when it never left.
  if (non_idempotent_) return error.connect && !error.sent;
  // A failure with none of these flags set is final.
  return error.timeout || error.connect || error.request;
}

// ---------------------------------------------------------------------------
// Backoff
// ---------------------------------------------------------------------------

namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

// Expects a duration of zero or more, since overflow always saturates upwards. The factor is
// compared first because a larger one would turn negative in the cast.
nanoseconds saturating_mul(nanoseconds d, uint64_t factor) {
  int64_t out = 0;
  if (factor > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      __builtin_mul_overflow(d.count(), static_cast<int64_t>(factor), &out)) {
    return d.count() == 0 ? nanoseconds{0} : nanoseconds::max();
  }
  return nanoseconds{out};
}

// Server-given seconds, clamped to [lo, hi] before they become nanoseconds
// (a huge count would overflow the conversion).
nanoseconds clamp_seconds(uint64_t secs, nanoseconds lo, nanoseconds hi) {
  // The largest whole second count that fits is 9223372036; anything above becomes the maximum and
  // then hi. The clamp needs lo <= hi, which the caller's cap guarantees.
  const uint64_t max_secs = static_cast<uint64_t>(nanoseconds::max().count() / kNsPerSec);
  const nanoseconds d = secs > max_secs ? nanoseconds::max() : nanoseconds{static_cast<int64_t>(secs) * kNsPerSec};
  return std::clamp(d, lo, hi);
}

uint64_t jitter_ms(uint64_t lower, uint64_t upper) {
  // One generator per thread needs no lock, and is seeded once, on the thread's first call.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::uniform_int_distribution<uint64_t> dist(lower, upper);
  return dist(gen);
}

}  // namespace

nanoseconds calculate_backoff(const RetryConfig& config, uint32_t attempt,
                              std::optional<std::string_view> retry_after) {
  return calculate_backoff(config, attempt, retry_after, std::chrono::system_clock::now());
}

nanoseconds calculate_backoff(const RetryConfig& config, uint32_t attempt, std::optional<std::string_view> retry_after,
                              std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // A negative wait would become a huge count in the unsigned cast below, so it is raised to zero.
  // When max_wait is smaller than min_wait, min_wait wins.
  const nanoseconds min_wait = std::max(config.min_wait, nanoseconds{0});
  const nanoseconds cap = std::max(min_wait, config.max_wait);

  std::optional<nanoseconds> base;
  if (retry_after) {
    const std::string_view trimmed = util::trim_unicode(*retry_after);
    // A lone sign is not tried as a number, but still goes on to the date parser.
    if (trimmed != "+" && trimmed != "-") {
      if (auto secs = util::parse_u64(trimmed, /*allow_plus=*/true)) {
        base = clamp_seconds(*secs, min_wait, cap);
      }
    }
    if (!base) {
      if (auto when = util::parse_rfc2822_date(trimmed)) {
        // Whole seconds on both sides: a date far from now (the parser
        // takes years 0 to 9999) overflows a nanosecond count, and
        // second counts of such dates subtract safely.
        const int64_t when_s = when->time_since_epoch().count();
        const int64_t now_s = floor<seconds>(now).time_since_epoch().count();
        int64_t ahead = 0;
        // An overflowing difference becomes the longest wait for a future date and zero for a past
        // one. The clamp then gives cap or min_wait, just as any past date gives min_wait.
        if (__builtin_sub_overflow(when_s, now_s, &ahead)) ahead = when_s > now_s ? INT64_MAX : 0;
        base = clamp_seconds(ahead > 0 ? static_cast<uint64_t>(ahead) : 0, min_wait, cap);
      }
    }
  }
  // No Retry-After, or one that is neither a number nor a date. With min_wait 1s and max_wait 60s,
  // attempt 1 gives 2s, attempt 5 gives 32s and attempt 6 gives 60s instead of 64s.
  if (!base) {
    // The limit keeps the shift below the 64-bit width, beyond which it would be undefined.
    const uint64_t power = attempt >= 32 ? std::numeric_limits<uint32_t>::max() : (uint64_t{1} << attempt);
    base = std::min(saturating_mul(min_wait, power), cap);
  }

  const uint64_t ms = static_cast<uint64_t>(base->count()) / 1'000'000;
  // A base of 1s draws 50 to 250 ms. A base of 100 ms draws 50 or 51 ms, as lower + 1 keeps the
  // range valid when 25% falls below the floor.
  const uint64_t lower = std::max<uint64_t>(ms * 5 / 100, 50);
  const uint64_t upper = std::max<uint64_t>(ms * 25 / 100, lower + 1);
  const uint64_t jitter = jitter_ms(lower, upper);
  int64_t total = 0;
  // Jitter comes after the clamp, so the wait can exceed max_wait: a 60s base gives 63s to 75s. A
  // sum that overflows saturates.
  if (jitter > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000) ||
      __builtin_add_overflow(base->count(), static_cast<int64_t>(jitter) * 1'000'000, &total)) {
    return nanoseconds::max();
  }
  return nanoseconds{total};
}

}  // namespace quillmarsh::client::retry
