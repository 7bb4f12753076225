// Dates, times and durations as the library reads and writes them: RFC 3339
// instants (result-link expirations, log lines), RFC 2822 / IMF-fixdate
// dates (Retry-After), millisecond counts for telemetry, and the one printed
// form of a duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::util {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// ---- RFC 3339 ----

// A strict RFC 3339 date-time reader: "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)",
// with "t"/"z" and a blank separator also accepted. The offset is required.
// The instant in UTC, or why the text is not one: "premature end of input",
// "input contains invalid characters", "trailing input" or "input is out of
// range" (also for instants a 64-bit nanosecond count cannot hold, roughly
// outside the years 1678 to 2261). Fractions beyond nanoseconds are cut.
std::variant<UtcTime, std::string_view> parse_rfc3339(std::string_view text) noexcept;

// "2024-05-01T12:34:56.123456Z": UTC with microseconds.
std::string format_rfc3339_micros(std::chrono::system_clock::time_point t);
// "2026-01-02T03:04:05Z": UTC, with 3, 6 or 9 fraction digits, the fewest
// that keep the instant exact, and none for whole seconds.
std::string format_rfc3339_utc(UtcTime t);

// ---- RFC 2822 / IMF-fixdate ----

// An RFC 2822 date-time with its zone, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"
// (which is also the HTTP IMF-fixdate form) or "6 Nov 1994 08:49 +0100", as a
// UTC instant; nullopt when it does not parse or names an impossible date.
std::optional<std::chrono::sys_seconds> parse_rfc2822_date(std::string_view text);

// ---- milliseconds ----

// Milliseconds of a duration given as whole seconds and sub-second
// nanoseconds: seconds * 1000 + nanos / 1e6, capped at INT64_MAX.
int64_t millis_capped(uint64_t seconds, uint32_t subsec_nanos) noexcept;
// The same for a duration; a negative one counts as zero.
int64_t millis_capped(std::chrono::nanoseconds d) noexcept;
// Wall-clock milliseconds since the Unix epoch, 0 when the clock reads earlier.
int64_t epoch_millis(std::chrono::system_clock::time_point t) noexcept;
int64_t epoch_millis_now() noexcept;

// ---- durations ----

// Durations printed the short way, in the largest unit that is at least 1,
// with a fraction when needed: "1s", "250ms", "1.5s", "7µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace quillmarsh::util
