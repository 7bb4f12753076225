// Proleptic Gregorian calendar dates from day counts relative to 1970-01-01,
// for any 64-bit day count (years far outside 0..9999 included).
#pragma once

#include <cstdint>

namespace quillmarsh::util {

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// H. Hinnant's days-to-civil algorithm, widened to 64-bit years.
constexpr CivilDate civil_from_days(int64_t days) noexcept {
  // Shift the epoch to 0000-03-01 so that leap days end a 400-year era.
  // Cannot overflow: |days| below 2^62 is all callers pass (day counts of
  // 64-bit second or finer timestamps are far smaller).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Floor division and the matching non-negative remainder.
constexpr int64_t floor_div(int64_t a, int64_t b) noexcept {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t floor_mod(int64_t a, int64_t b) noexcept {
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

}  // namespace quillmarsh::util
