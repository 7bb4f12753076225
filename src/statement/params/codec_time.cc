// Dates and timestamps of the parameter text parser, read by hand so that
// every year from -32767 to 32767 works (not only what a 64-bit nanosecond
// count since 1970 can hold).
#include <chrono>

#include <fmt/format.h>

#include "statement/params/codec.h"
#include "util/text.h"

namespace quillmarsh::statement::params {
namespace {

using T = TypedValue;
constexpr std::string_view kInvalidChars = "input contains invalid characters";
constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";
// Days of -32767-01-01 and 32767-12-31, the years this parser reads.
constexpr int64_t kFirstDay = std::chrono::sys_days{std::chrono::year{-32767} / 1 / 1}.time_since_epoch().count();
constexpr int64_t kLastDay = std::chrono::sys_days{std::chrono::year{32767} / 12 / 31}.time_since_epoch().count();

// A cursor over the text; each reader returns false and sets `why` on the
// first failure.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  std::string_view why;

  bool at_end() const { return i >= s.size(); }
  bool fail(std::string_view reason) {
    if (why.empty()) why = reason;
    return false;
  }
  bool literal(char c) {
    if (at_end()) return fail(kPremature);
    if (s[i] != c) return fail(kInvalidChars);
    ++i;
    return true;
  }
  // Exactly `n` digits.
  bool digits(int n, int64_t& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return fail(kPremature);
      if (s[i] < '0' || s[i] > '9') return fail(kInvalidChars);
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
};

// "%Y-%m-%d": a year of four or more digits (optionally signed), month and
// day of two.
bool read_date(Cursor& c, int64_t& days) {
  bool negative = false;
  if (!c.at_end() && (c.s[c.i] == '+' || c.s[c.i] == '-')) negative = c.s[c.i++] == '-';
  const size_t start = c.i;
  int64_t year = 0;
  while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
    if (year < 1'000'000) year = year * 10 + (c.s[c.i] - '0');
    ++c.i;
  }
  if (c.i - start < 4) return c.fail(c.at_end() ? kPremature : kInvalidChars);
  if (negative) year = -year;
  int64_t month = 0;
  int64_t day = 0;
  if (!c.literal('-') || !c.digits(2, month) || !c.literal('-') || !c.digits(2, day)) return false;
  if (year < -32767 || year > 32767) return c.fail(kOutOfRange);
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (month < 1 || month > 12 || day < 1 || !ymd.ok()) return c.fail(kOutOfRange);
  days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return true;
}

// "%H:%M:%S" and an optional "." with one or more digits (read to the
// nanosecond, further digits ignored).
bool read_time(Cursor& c, int64_t& nanos) {
  int64_t h = 0, m = 0, sec = 0;
  if (!c.digits(2, h) || !c.literal(':') || !c.digits(2, m) || !c.literal(':') || !c.digits(2, sec)) return false;
  if (h > 23 || m > 59 || sec > 59) return c.fail(kOutOfRange);
  int64_t frac = 0;
  if (!c.at_end() && c.s[c.i] == '.') {
    ++c.i;
    int n = 0;
    while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      if (n < 9) {
        frac = frac * 10 + (c.s[c.i] - '0');
        ++n;
      }
      ++c.i;
    }
    if (n == 0) return c.fail(c.at_end() ? kPremature : kInvalidChars);
    for (; n < 9; ++n) frac *= 10;
  }
  nanos = ((h * 60 + m) * 60 + sec) * 1'000'000'000 + frac;
  return true;
}

// "+hh:mm" / "-hh:mm"; with `allow_z` also "Z" or "z".
bool read_offset(Cursor& c, bool allow_z, int64_t& offset_nanos) {
  if (c.at_end()) return c.fail(kPremature);
  if (allow_z && (c.s[c.i] == 'Z' || c.s[c.i] == 'z')) {
    ++c.i;
    offset_nanos = 0;
    return true;
  }
  if (c.s[c.i] != '+' && c.s[c.i] != '-') return c.fail(kInvalidChars);
  const bool negative = c.s[c.i++] == '-';
  int64_t h = 0, m = 0;
  if (!c.digits(2, h) || !c.literal(':') || !c.digits(2, m)) return false;
  if (h > 23 || m > 59) return c.fail(kOutOfRange);
  offset_nanos = (h * 60 + m) * 60'000'000'000 * (negative ? -1 : 1);
  return true;
}

// One attempt: date, one of the separators, time, then the offset rule.
enum class Offset { Required, RequiredNoZ, None };
std::optional<CivilDateTime> attempt(std::string_view text, std::string_view separators, Offset offset) {
  Cursor c{text};
  CivilDateTime t;
  if (!read_date(c, t.days)) return std::nullopt;
  if (c.at_end() || separators.find(c.s[c.i]) == std::string_view::npos) return std::nullopt;
  ++c.i;
  if (!read_time(c, t.nanos_of_day)) return std::nullopt;
  if (offset != Offset::None) {
    int64_t off = 0;
    if (!read_offset(c, offset == Offset::Required, off)) return std::nullopt;
    // The wall time minus its offset is the UTC time.
    int64_t n = t.nanos_of_day - off;
    while (n < 0) {
      n += kNanosPerDay;
      --t.days;
    }
    while (n >= kNanosPerDay) {
      n -= kNanosPerDay;
      ++t.days;
    }
    t.nanos_of_day = n;
    // The offset may carry the edge of the year range over it.
    if (t.days < kFirstDay || t.days > kLastDay) return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  return t;
}

std::optional<CivilDateTime> read_timestamp(std::string_view text) {
  if (auto t = attempt(text, "Tt ", Offset::Required)) return t;
  if (auto t = attempt(text, " ", Offset::RequiredNoZ)) return t;
  if (text.ends_with('Z')) text.remove_suffix(1);
  return attempt(text, " T", Offset::None);
}

}  // namespace

Result<TypedValue> parse_date(std::string_view text) {
  Cursor c{text};
  int64_t days = 0;
  if (read_date(c, days) && !c.at_end()) c.fail(kTrailing);
  if (!c.why.empty()) return invalid(fmt::format("invalid DATE literal {}: {}", util::quote(text), c.why));
  return TypedValue(T::Date{days});
}

Result<TypedValue> parse_timestamp(std::string_view text) {
  std::optional<CivilDateTime> t = read_timestamp(text);
  if (!t) return invalid(fmt::format("invalid TIMESTAMP literal {}", util::quote(text)));
  return TypedValue(T::Timestamp{*t});
}

Result<TypedValue> parse_timestamp_ltz(std::string_view text) {
  std::optional<CivilDateTime> t = read_timestamp(text);
  if (!t) return invalid(fmt::format("invalid TIMESTAMP_LTZ literal {}", util::quote(text)));
  return TypedValue(T::TimestampLtz{*t});
}

}  // namespace quillmarsh::statement::params
