#include "client/retry/retry.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <span>

#include "util/text.h"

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

std::string format_duration(nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  uint64_t mag;
  if (ns < 0) {
    sign = "-";
    mag = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    mag = static_cast<uint64_t>(ns);
  }
  // Whole units plus a fraction with trailing zeros dropped.
  auto with_fraction = [&](uint64_t unit, std::string_view suffix, int digits) {
    std::string out = sign + std::to_string(mag / unit);
    uint64_t frac = mag % unit;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += suffix;
    return out;
  };
  if (mag >= 1'000'000'000) return with_fraction(1'000'000'000, "s", 9);
  if (mag >= 1'000'000) return with_fraction(1'000'000, "ms", 6);
  if (mag >= 1'000) return with_fraction(1'000, "\xC2\xB5s", 3);
  return sign + std::to_string(mag) + "ns";
}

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
      format_duration(min_wait), format_duration(max_wait), format_duration(overall_timeout), max_retries,
      codes);
}

RetryConfig RetryConfigOverrides::apply(const RetryConfig& base) const {
  RetryConfig out;
  out.min_wait = min_wait.value_or(base.min_wait);
  out.max_wait = max_wait.value_or(base.max_wait);
  out.overall_timeout = overall_timeout.value_or(base.overall_timeout);
  out.max_retries = max_retries.value_or(base.max_retries);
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
  if (override_retryable_codes_) return override_retryable_codes_->count(status) != 0;
  if (non_idempotent_) {
    if (status == 429) return true;
    if (status == 503) return has_retry_after;
    return false;
  }
  switch (status) {
    case 400: case 401: case 403: case 404: case 405: case 409: case 410:
    case 411: case 412: case 413: case 414: case 415: case 416:
      return false;
    default:
      return true;
  }
}

namespace {

// Texts that resolvers use for a name that does not exist. A host that does
// not resolve will not resolve on the next attempt either.
constexpr std::array<std::string_view, 5> kDnsFailureTexts = {
    "name or service not known", "nodename nor servname", "no such host", "non-existent domain", "nxdomain"};

bool names_dns_failure(std::string_view text) {
  const std::string folded = util::ascii_lower(text);
  return std::any_of(kDnsFailureTexts.begin(), kDnsFailureTexts.end(),
                     [&](std::string_view t) { return folded.find(t) != std::string::npos; });
}

// libcurl reports resolution failures by code, in words that match none of
// the resolver texts above.
constexpr int kCurlCouldntResolveProxy = 5;
constexpr int kCurlCouldntResolveHost = 6;

}  // namespace

bool RetryStrategy::is_retryable_error(const http::TransportError& error) const {
  if (error.dns || error.curl_code == kCurlCouldntResolveHost || error.curl_code == kCurlCouldntResolveProxy) {
    return false;
  }
  if (names_dns_failure(error.display)) return false;
  for (const auto& cause : error.causes) {
    if (names_dns_failure(cause)) return false;
  }
  if (non_idempotent_) return error.connect;
  return error.timeout || error.connect || error.request;
}

// ---------------------------------------------------------------------------
// RFC 2822 date-time
// ---------------------------------------------------------------------------

namespace {

class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ == s_.size(); }
  // Folding white space: at least one blank or tab (CRLF folds too).
  bool skip_fws(bool required) {
    const size_t start = i_;
    while (i_ < s_.size()) {
      if (s_[i_] == ' ' || s_[i_] == '\t') {
        ++i_;
      } else if (s_[i_] == '\r' && i_ + 2 < s_.size() && s_[i_ + 1] == '\n' &&
                 (s_[i_ + 2] == ' ' || s_[i_ + 2] == '\t')) {
        i_ += 2;
      } else {
        break;
      }
    }
    return !required || i_ > start;
  }
  // 1 to max_digits digits; returns the count read (0 when none).
  int digits(int max_digits, int& value) {
    int n = 0;
    value = 0;
    while (n < max_digits && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      value = value * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    return n;
  }
  bool literal(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  std::string_view word() {
    const size_t start = i_;
    while (i_ < s_.size() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) ++i_;
    return s_.substr(start, i_ - start);
  }
  size_t pos() const { return i_; }
  void reset(size_t p) { i_ = p; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

constexpr std::array<std::string_view, 7> kWeekdays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

int index_of(std::string_view word, std::span<const std::string_view> names) {
  const std::string folded = util::ascii_lower(word);
  for (size_t i = 0; i < names.size(); ++i) {
    if (folded == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// Obsolete zone names of RFC 2822 section 4.3, as offsets in minutes.
std::optional<int> named_zone(std::string_view word) {
  const std::string z = util::ascii_lower(word);
  if (z == "ut" || z == "gmt") return 0;
  if (z == "edt") return -4 * 60;
  if (z == "est" || z == "cdt") return -5 * 60;
  if (z == "cst" || z == "mdt") return -6 * 60;
  if (z == "mst" || z == "pdt") return -7 * 60;
  if (z == "pst") return -8 * 60;
  // Military single letters carry no reliable meaning; RFC 2822 says to
  // treat them as "-0000" (UTC, offset unknown). "J" is not a zone.
  if (z.size() == 1 && z[0] >= 'a' && z[0] <= 'z' && z[0] != 'j') return 0;
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_rfc2822_date(std::string_view text) {
  using namespace std::chrono;
  DateScanner sc(text);
  sc.skip_fws(false);
  // [day-of-week ","]
  std::optional<int> weekday;
  {
    const size_t p = sc.pos();
    std::string_view w = sc.word();
    if (!w.empty()) {
      const int wd = index_of(w, kWeekdays);
      if (wd < 0) return std::nullopt;
      sc.skip_fws(false);
      if (!sc.literal(',')) return std::nullopt;
      weekday = wd;
      sc.skip_fws(false);
    } else {
      sc.reset(p);
    }
  }
  int day_v = 0;
  if (sc.digits(2, day_v) == 0) return std::nullopt;
  if (!sc.skip_fws(true)) return std::nullopt;
  const int month_i = index_of(sc.word(), kMonths);
  if (month_i < 0) return std::nullopt;
  if (!sc.skip_fws(true)) return std::nullopt;
  int year_v = 0;
  const int year_digits = sc.digits(9, year_v);
  if (year_digits < 2) return std::nullopt;
  // Obsolete two- and three-digit years (RFC 2822 section 4.3).
  if (year_digits == 2) year_v += year_v < 50 ? 2000 : 1900;
  else if (year_digits == 3) year_v += 1900;
  if (!sc.skip_fws(true)) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  if (sc.digits(2, hour) != 2) return std::nullopt;
  sc.skip_fws(false);
  if (!sc.literal(':')) return std::nullopt;
  sc.skip_fws(false);
  if (sc.digits(2, minute) != 2) return std::nullopt;
  {
    const size_t p = sc.pos();
    sc.skip_fws(false);
    if (sc.literal(':')) {
      sc.skip_fws(false);
      if (sc.digits(2, second) != 2) return std::nullopt;
    } else {
      sc.reset(p);
    }
  }
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (!sc.skip_fws(true)) return std::nullopt;
  int offset_min = 0;
  if (sc.peek('+') || sc.peek('-')) {
    const bool neg = sc.peek('-');
    sc.literal(neg ? '-' : '+');
    int hhmm = 0;
    if (sc.digits(4, hhmm) != 4) return std::nullopt;
    if (hhmm % 100 > 59) return std::nullopt;
    offset_min = (hhmm / 100) * 60 + hhmm % 100;
    if (neg) offset_min = -offset_min;
  } else {
    auto z = named_zone(sc.word());
    if (!z) return std::nullopt;
    offset_min = *z;
  }
  sc.skip_fws(false);
  if (!sc.at_end()) return std::nullopt;

  const year_month_day ymd{year{year_v}, month{static_cast<unsigned>(month_i + 1)},
                           std::chrono::day{static_cast<unsigned>(day_v)}};
  if (year_v > 9999 || !ymd.ok()) return std::nullopt;
  const sys_days days{ymd};
  if (weekday && std::chrono::weekday{days}.c_encoding() != static_cast<unsigned>(*weekday)) {
    return std::nullopt;
  }
  return sys_seconds{days} + hours{hour} + minutes{minute} + seconds{second} - minutes{offset_min};
}

// ---------------------------------------------------------------------------
// Backoff
// ---------------------------------------------------------------------------

namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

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
  const uint64_t max_secs = static_cast<uint64_t>(nanoseconds::max().count() / kNsPerSec);
  const nanoseconds d = secs > max_secs ? nanoseconds::max() : nanoseconds{static_cast<int64_t>(secs) * kNsPerSec};
  return std::clamp(d, lo, hi);
}

uint64_t jitter_ms(uint64_t lower, uint64_t upper) {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::uniform_int_distribution<uint64_t> dist(lower, upper);
  return dist(gen);
}

}  // namespace

nanoseconds calculate_backoff(const RetryConfig& config, uint32_t attempt, std::optional<std::string_view> retry_after) {
  return calculate_backoff(config, attempt, retry_after, std::chrono::system_clock::now());
}

nanoseconds calculate_backoff(const RetryConfig& config, uint32_t attempt, std::optional<std::string_view> retry_after,
                              std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const nanoseconds min_wait = std::max(config.min_wait, nanoseconds{0});
  const nanoseconds cap = std::max(min_wait, config.max_wait);

  std::optional<nanoseconds> base;
  if (retry_after) {
    const std::string_view trimmed = util::trim_unicode(*retry_after);
    if (trimmed != "+" && trimmed != "-") {
      if (auto secs = util::parse_u64(trimmed, /*allow_plus=*/true)) {
        base = clamp_seconds(*secs, min_wait, cap);
      }
    }
    if (!base) {
      if (auto when = parse_rfc2822_date(trimmed)) {
        const auto now_s = time_point_cast<nanoseconds>(now);
        uint64_t secs = 0;
        if (*when > now_s) {
          secs = static_cast<uint64_t>(duration_cast<seconds>(*when - now_s).count());
        }
        base = clamp_seconds(secs, min_wait, cap);
      }
    }
  }
  if (!base) {
    const uint64_t power = attempt >= 32 ? std::numeric_limits<uint32_t>::max() : (uint64_t{1} << attempt);
    base = std::min(saturating_mul(min_wait, power), cap);
  }

  const uint64_t ms = static_cast<uint64_t>(base->count()) / 1'000'000;
  const uint64_t lower = std::max<uint64_t>(ms * 5 / 100, 50);
  const uint64_t upper = std::max<uint64_t>(ms * 25 / 100, lower + 1);
  const uint64_t jitter = jitter_ms(lower, upper);
  int64_t total = 0;
  if (jitter > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000) ||
      __builtin_add_overflow(base->count(), static_cast<int64_t>(jitter) * 1'000'000, &total)) {
    return nanoseconds::max();
  }
  return nanoseconds{total};
}

}  // namespace quillmarsh::client::retry
