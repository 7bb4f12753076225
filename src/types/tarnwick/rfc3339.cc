/*
 * Reads a date-time text from left to right through a cursor and turns it into nanoseconds since
 * 1970 in UTC. The syntax is read first, then the clock fields and the date are checked for range,
 * and the arithmetic comes last with overflow checks. The first failure ends the parse, and its
 * reason points to a constant text, so the result never refers to the input.
 */
#include "types/tarnwick/rfc3339.h"

#include <cstdint>

namespace quillmarsh::types::tarnwick {
namespace {

constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // Exactly n digits; on failure `why` says whether the text ended or held
  // something else.
  bool digits(size_t n, int& out, std::string_view& why) {
    // With at most four digits per call here, the value cannot overflow an int.
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (pos_ >= s_.size()) return (why = kPremature), false;
      const char c = s_[pos_];
      if (c < '0' || c > '9') return (why = kInvalid), false;
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }

  bool expect(std::string_view accepted, char& got, std::string_view& why) {
    if (pos_ >= s_.size()) return (why = kPremature), false;
    got = s_[pos_];
    if (accepted.find(got) == std::string_view::npos) return (why = kInvalid), false;
    ++pos_;
    return true;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Has no bounds check, so callers test at_end first.
  char peek() const { return s_[pos_]; }
  void advance() { ++pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::variant<UtcTime, std::string_view> parse_rfc3339(std::string_view text) noexcept {
  using namespace std::chrono;
  Cursor c(text);
  std::string_view why;
  char sep = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The short-circuit chain also fixes the reading order, and why keeps the reason of the first
  // step that failed.
  if (!c.digits(4, year, why) || !c.expect("-", sep, why) || !c.digits(2, month, why) || !c.expect("-", sep, why) ||
      !c.digits(2, day, why) || !c.expect("Tt ", sep, why) || !c.digits(2, hour, why) ||
      !c.expect(":", sep, why) || !c.digits(2, minute, why) || !c.expect(":", sep, why) ||
      !c.digits(2, second, why)) {
    return why;
  }

  int64_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    c.advance();
    int fraction_digits = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits after the ninth are read but not used, which cuts the fraction without rounding.
      if (fraction_digits < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++fraction_digits;
      c.advance();
    }
    // A point at the very end is premature; a point followed by something else, as in ".Z", is
    // invalid.
    if (fraction_digits == 0) return c.at_end() ? kPremature : kInvalid;
    // Scales short fractions up to nanoseconds: ".5" gives 5, then eight multiplications by ten
    // make it 500000000.
    for (int i = fraction_digits; i < 9; ++i) nanos *= 10;
  }

  char zone = 0;
  if (!c.expect("Zz+-", zone, why)) return why;
  int offset_minutes = 0;
  if (zone == '+' || zone == '-') {
    int oh = 0, om = 0;
    if (!c.digits(2, oh, why) || !c.expect(":", sep, why) || !c.digits(2, om, why)) return why;
    if (oh > 23 || om > 59) return kOutOfRange;
    offset_minutes = (oh * 60 + om) * (zone == '-' ? -1 : 1);
  }
  // Comes before the range checks below, so month 13 followed by extra text reports the trailing
  // input.
  if (!c.at_end()) return kTrailing;

  // 60 is a leap second; it counts as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return kOutOfRange;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Rejects month 0 and days the month lacks, such as 30 February.
  if (!date.ok()) return kOutOfRange;

  // Whole seconds fit easily in 64 bits; nanoseconds do only within about
  // ±292 years of 1970.
  const int64_t days = sys_days(date).time_since_epoch().count();
  // The offset is subtracted because local time is UTC plus offset: 12:00:00-02:30 has offset -150
  // minutes and becomes 14:30:00 UTC.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - int64_t{offset_minutes} * 60;
  int64_t total = 0;
  // The fraction is added even before 1970: half a second before the epoch is -1 second plus
  // 500000000, which is -500000000.
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return kOutOfRange;
  }
  return UtcTime(nanoseconds(total));
}

}  // namespace quillmarsh::types::tarnwick
