/*
 * Converts between text and points in time, and turns durations into milliseconds or readable
 * text. Each date parser runs a small forward-only scanner over the whole input, checks the ranges
 * of the fields and the calendar date, and then subtracts the zone offset to reach UTC. The RFC
 * 3339 parser names the reason for a failure and yields nanoseconds, which limits the years it can
 * represent; the RFC 2822 parser yields whole seconds or nothing. The formatters write UTC, and
 * the millisecond helpers clamp to the range 0 to INT64_MAX instead of wrapping.
 */
#include "util/time.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "util/text.h"

namespace quillmarsh::util {

// ---- RFC 3339 ----

namespace {

// The parser returns these as views; they refer to string literals, so a caller may keep them for
// as long as it likes.
constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Reads fixed-format text from left to right, and moves only past characters it has accepted.
// peek() does no bounds check, so at_end() has to be tested before it.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Exactly n digits; on failure `why` says whether the text ended or held
  // something else.
  bool digits(size_t n, int& out, std::string_view& why) {
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (pos_ >= text_.size()) return (why = kPremature), false;
      const char c = text_[pos_];
      if (c < '0' || c > '9') return (why = kInvalidCharacters), false;
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }

  bool expect(std::string_view accepted, char& got, std::string_view& why) {
    if (pos_ >= text_.size()) return (why = kPremature), false;
    // got is set even when the character is then refused, so it means something only after a true
    // result.
    got = text_[pos_];
    if (accepted.find(got) == std::string_view::npos) return (why = kInvalidCharacters), false;
    ++pos_;
    return true;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// Checks the shape of the whole text before most ranges, so an input with a bad month and a
// missing time is reported as ending too early, not as out of range. Only the zone offset has its
// range checked before the test for trailing input.
std::variant<UtcTime, std::string_view> parse_rfc3339(std::string_view text) noexcept {
  using namespace std::chrono;
  Cursor c(text);
  std::string_view why;
  char sep = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The chain stops at the first step that fails, so why holds the reason for the leftmost
  // problem.
  if (!c.digits(4, year, why) || !c.expect("-", sep, why) || !c.digits(2, month, why) || !c.expect("-", sep, why) ||
      !c.digits(2, day, why) || !c.expect("Tt ", sep, why) || !c.digits(2, hour, why) || !c.expect(":", sep, why) ||
      !c.digits(2, minute, why) || !c.expect(":", sep, why) || !c.digits(2, second, why)) {
    return why;
  }

  int64_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    c.advance();
    int fraction_digits = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits past the ninth are read but dropped, which cuts the value off at whole nanoseconds
      // and keeps nanos from overflowing however long the fraction is.
      if (fraction_digits < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++fraction_digits;
      c.advance();
    }
    // A dot needs at least one digit after it; the reason depends on whether the text ended there.
    if (fraction_digits == 0) return c.at_end() ? kPremature : kInvalidCharacters;
    // Scales a short fraction to nanoseconds: ".5" gives nanos = 5, and eight multiplications by
    // ten make it 500,000,000.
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
  if (!c.at_end()) return kTrailing;

  // 60 is a leap second; it counts as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return kOutOfRange;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Catches days that the month lacks, such as 30 February, and a month or day of zero.
  if (!date.ok()) return kOutOfRange;

  // Whole seconds fit easily in 64 bits; nanoseconds do only within about
  // ±292 years of 1970.
  const int64_t days = sys_days(date).time_since_epoch().count();
  // The offset is how far local time is ahead of UTC, so it is subtracted: 10:00:00+02:00 gives
  // 36000 - 7200 = 28800 seconds into the day, which is 08:00 UTC.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - int64_t{offset_minutes} * 60;
  int64_t total = 0;
  // A date in the year 9999 is valid in the calendar, but its nanosecond count exceeds int64_t.
  // The checked arithmetic reports that as out of range.
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return kOutOfRange;
  }
  return UtcTime(nanoseconds(total));
}

std::string format_rfc3339_micros(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike a cast, rounds towards the past before 1970 too. One nanosecond before the epoch
  // becomes 23:59:59.999999 on 31 December 1969, and the time of day below is never negative.
  const auto now = floor<microseconds>(t);
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string format_rfc3339_utc(UtcTime t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<std::chrono::nanoseconds> hms(t - day);
  const int64_t frac = hms.subseconds().count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 ns is written ".120"
    // and 120,500,000 ns is written ".120500". A whole second gets no fraction at all.
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += 'Z';
  return out;
}

// ---- RFC 2822 ----

namespace {

// Scanner for the looser RFC 2822 grammar, where white space may be optional and a field may be
// missing. Its methods consume what matches and leave the rest; pos() and reset() let the parser
// try an optional part and back out.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Folding white space: at least one blank or tab (CRLF folds too).
  bool skip_fws(bool required) {
    const size_t start = pos_;
    while (pos_ < text_.size()) {
      if (text_[pos_] == ' ' || text_[pos_] == '\t') {
        ++pos_;
      } else if (text_[pos_] == '\r' && pos_ + 2 < text_.size() && text_[pos_ + 1] == '\n' &&
                 (text_[pos_ + 2] == ' ' || text_[pos_ + 2] == '\t')) {
        // Skips only the line break; the next pass takes the blank or tab behind it. A CRLF
        // without one is not folding and stops the scan.
        pos_ += 2;
      } else {
        break;
      }
    }
    return !required || pos_ > start;
  }
  // 1 to max_digits digits; returns the count read (0 when none).
  int digits(int max_digits, int& value) {
    int n = 0;
    value = 0;
    while (n < max_digits && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    return n;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  std::string_view word() {
    const size_t start = pos_;
    while (pos_ < text_.size() &&
           ((text_[pos_] >= 'a' && text_[pos_] <= 'z') || (text_[pos_] >= 'A' && text_[pos_] <= 'Z'))) {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  size_t pos() const { return pos_; }
  void reset(size_t p) { pos_ = p; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The order matters: Sunday is 0 as in std::chrono::weekday::c_encoding(), and a month's index
// plus one is its number.
constexpr std::array<std::string_view, 7> kWeekdays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

int index_of(std::string_view word, std::span<const std::string_view> names) {
  // Only the exact three-letter names match, in either case. "Monday" or an empty word gives -1.
  const std::string folded = util::ascii_lower(word);
  for (size_t i = 0; i < names.size(); ++i) {
    if (folded == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// Obsolete zone names of RFC 2822 section 4.3, as offsets in minutes.
std::optional<int> named_zone(std::string_view word) {
  // An empty word matches no branch and gives no zone, so a date that lacks its zone is refused.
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
    // A leading word must be a weekday followed by a comma; without a word, parsing goes straight
    // on to the day number.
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
  // The count of digits, not the value, selects the century: "49" becomes 2049, "50" becomes 1950
  // and "0050" stays the year 50. Nine digits still fit in an int; a tenth is left unread and
  // fails the white space check that follows.
  const int year_digits = sc.digits(9, year_v);
  if (year_digits < 2) return std::nullopt;
  // Obsolete two- and three-digit years (RFC 2822 section 4.3).
  if (year_digits == 2)
    year_v += year_v < 50 ? 2000 : 1900;
  else if (year_digits == 3)
    year_v += 1900;
  if (!sc.skip_fws(true)) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  if (sc.digits(2, hour) != 2) return std::nullopt;
  sc.skip_fws(false);
  if (!sc.literal(':')) return std::nullopt;
  sc.skip_fws(false);
  if (sc.digits(2, minute) != 2) return std::nullopt;
  {
    // Seconds are optional. If no colon follows, the position goes back to before the white space,
    // because the zone check below requires that same white space and would otherwise refuse
    // "10:15 GMT".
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
    // Splits the four digits into hours and minutes: "-0530" reads as 530, gives 5 * 60 + 30 =
    // 330, and is then negated to -330.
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
  // year_v itself is compared because std::chrono::year can't represent numbers as large as the
  // scanner accepts, so ymd alone wouldn't reveal an oversized year.
  if (year_v > 9999 || !ymd.ok()) return std::nullopt;
  const sys_days days{ymd};
  // The weekday belongs to the date as written, so it is compared before the offset is applied.
  // "Mon, 1 Jan 2024 00:30 +0100" passes as a Monday, although its UTC time falls on Sunday, 31
  // December.
  if (weekday && std::chrono::weekday{days}.c_encoding() != static_cast<unsigned>(*weekday)) {
    return std::nullopt;
  }
  // As with RFC 3339, a second of 60 simply carries into the next minute.
  return sys_seconds{days} + hours{hour} + minutes{minute} + seconds{second} - minutes{offset_min};
}

// ---- milliseconds ----

int64_t millis_capped(uint64_t seconds, uint32_t subsec_nanos) noexcept {
  // Multiplication, addition and the final narrowing can each exceed the range, so all three are
  // checked and give INT64_MAX. Fractions of a millisecond are dropped.
  uint64_t ms = 0;
  if (__builtin_mul_overflow(seconds, uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, uint64_t{subsec_nanos / 1'000'000u}, &ms) || ms > static_cast<uint64_t>(INT64_MAX)) {
    return INT64_MAX;
  }
  return static_cast<int64_t>(ms);
}

int64_t millis_capped(std::chrono::nanoseconds d) noexcept {
  if (d.count() <= 0) return 0;
  // The early return leaves a positive count, so the cast keeps its value. 1,999,999,999 ns splits
  // into 1 s and 999,999,999 ns, which makes 1999 ms.
  const auto ns = static_cast<uint64_t>(d.count());
  return millis_capped(ns / 1'000'000'000u, static_cast<uint32_t>(ns % 1'000'000'000u));
}

int64_t epoch_millis(std::chrono::system_clock::time_point t) noexcept {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Times before 1970 become 0, so a negative result never reaches the caller.
  return since.count() < 0 ? 0 : millis_capped(since);
}

int64_t epoch_millis_now() noexcept { return epoch_millis(std::chrono::system_clock::now()); }

// ---- durations ----

std::string format_duration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  uint64_t mag;
  if (ns < 0) {
    sign = "-";
    // Negating INT64_MIN directly would overflow. Adding one first, negating, and adding the one
    // back as unsigned yields 2^63 for it and the plain magnitude for the other negative values.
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
      // Restores the leading zeros that to_string drops, so digits must equal the number of zeros
      // in unit. 1,050,000 ns as ms leaves 50000, padded to "050000" and trimmed to "05", which
      // gives "1.05ms".
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += suffix;
    return out;
  };
  // The largest unit that gives at least 1 wins, and nothing is rounded: 999,999 ns stays in
  // microseconds as 999.999. Zero falls through to "0ns".
  if (mag >= 1'000'000'000) return with_fraction(1'000'000'000, "s", 9);
  if (mag >= 1'000'000) return with_fraction(1'000'000, "ms", 6);
  if (mag >= 1'000) return with_fraction(1'000, "\xC2\xB5s", 3);
  return sign + std::to_string(mag) + "ns";
}

}  // namespace quillmarsh::util
