#include "util/time.h"

#include <gtest/gtest.h>

namespace quillmarsh::util {
namespace {

using namespace std::chrono;

constexpr UtcTime at(year_month_day date, nanoseconds since_midnight = {}) {
  return UtcTime(sys_days(date).time_since_epoch() + since_midnight);
}

TEST(ParseRfc3339Test, ValidInstants) {
  const UtcTime y2030 = at(2030y / 1 / 1);
  struct Case {
    const char* text;
    UtcTime instant;
  };
  const Case cases[] = {
      {"2030-01-01T00:00:00Z", y2030},
      {"2030-01-01T02:00:00+02:00", y2030},
      {"2029-12-31T19:00:00-05:00", y2030},
      {"2029-12-31T23:30:00-00:30", y2030},
      {"2030-01-01t00:00:00z", y2030},
      {"2030-01-01 00:00:00Z", y2030},
      {"2030-01-01T00:00:00.5Z", y2030 + 500ms},
      {"2030-01-01T00:00:00.000000001Z", y2030 + 1ns},
      // Digits beyond nanoseconds are cut, not rounded.
      {"2030-01-01T00:00:00.1234567899Z", y2030 + 123456789ns},
      {"2024-02-29T12:34:56+00:00", at(2024y / 2 / 29, 12h + 34min + 56s)},
      // A leap second counts as the first second of the next minute.
      {"2016-12-31T23:59:60Z", at(2017y / 1 / 1)},
      {"1970-01-01T00:00:00Z", UtcTime{}},
      {"1969-12-31T23:59:59.999999999Z", UtcTime{} - 1ns},
      {"1900-01-01T00:00:00Z", at(1900y / 1 / 1)},
  };
  for (const auto& c : cases) {
    const auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(std::holds_alternative<UtcTime>(r)) << c.text << ": " << std::get<std::string_view>(r);
    EXPECT_EQ(std::get<UtcTime>(r), c.instant) << c.text;
  }
}

TEST(ParseRfc3339Test, Reasons) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "premature end of input"},
      {"2030-01-01", "premature end of input"},
      {"2030-01-01T00:00:00", "premature end of input"},
      {"2030-01-01T00:00:00.", "premature end of input"},
      {"2030-01-01T00:00:00+02", "premature end of input"},
      {"2030-01-01T00:00:00+02:0", "premature end of input"},
      {"2030-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2030/01/01T00:00:00Z", "input contains invalid characters"},
      {"2030-01-01X00:00:00Z", "input contains invalid characters"},
      {" 2030-01-01T00:00:00Z", "input contains invalid characters"},
      {"2030-01-01T00:00:00+0200", "input contains invalid characters"},
      {"2030-1-01T00:00:00Z", "input contains invalid characters"},
      {"2030-01-01T00:00:00 Z", "input contains invalid characters"},
      {"2030-01-01T00:00:00Zjunk", "trailing input"},
      {"2030-01-01T00:00:00+02:00 ", "trailing input"},
      {"2030-13-01T00:00:00Z", "input is out of range"},
      {"2030-00-10T00:00:00Z", "input is out of range"},
      {"2030-02-29T00:00:00Z", "input is out of range"},
      {"2030-04-31T00:00:00Z", "input is out of range"},
      {"2030-01-01T24:00:00Z", "input is out of range"},
      {"2030-01-01T00:60:00Z", "input is out of range"},
      {"2030-01-01T00:00:61Z", "input is out of range"},
      {"2030-01-01T00:00:00+24:00", "input is out of range"},
      {"2030-01-01T00:00:00+01:60", "input is out of range"},
      // Beyond what a 64-bit nanosecond count holds.
      {"9999-12-31T23:59:59Z", "input is out of range"},
      {"0001-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    const auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string_view>(r)) << c.text;
    EXPECT_EQ(std::get<std::string_view>(r), c.reason) << c.text;
  }
}

TEST(FormatRfc3339Test, MicrosecondsInUtc) {
  EXPECT_EQ(format_rfc3339_micros(system_clock::time_point(at(2024y / 5 / 1, 12h + 34min + 56s + 123456789ns))),
            "2024-05-01T12:34:56.123456Z");
  EXPECT_EQ(format_rfc3339_micros(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

TEST(ParseRfc2822Test, ParsesTheHttpDateForms) {
  using namespace std::chrono;
  const auto expected = sys_days{year{1994} / 11 / 6} + 8h + 49min + 37s;
  EXPECT_EQ(parse_rfc2822_date("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(parse_rfc2822_date("sun,6 nov 1994 08:49:37 gmt"), expected);
  EXPECT_EQ(parse_rfc2822_date("Sun, 06 Nov 1994 09:49:37 +0100"), expected);
  EXPECT_EQ(parse_rfc2822_date("06 Nov 94 08:49:37 UT"), expected);
  EXPECT_EQ(parse_rfc2822_date("Sun, 06 Nov 1994 08:49 GMT"), expected - 37s);
  for (const char* bad : {"Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 +0160",
                          "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun 06 Nov 1994 08:49:37 GMT",
                          "06 Novem 1994 08:49:37 GMT", "06 Nov 1994 08:49:37 XYZ", "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(parse_rfc2822_date(bad).has_value()) << bad;
  }
}

TEST(MillisTest, CappedConversions) {
  struct Case {
    uint64_t secs;
    uint32_t nanos;
    int64_t ms;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 999'999, 0},
      {1, 999'999'999, 1999},
      {9'223'372'036'854'775ull, 807'000'000, INT64_MAX},
      {9'223'372'036'854'775ull, 808'000'000, INT64_MAX},
      {UINT64_MAX, 999'999'999, INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(millis_capped(c.secs, c.nanos), c.ms) << c.secs << "s " << c.nanos;

  EXPECT_EQ(millis_capped(std::chrono::nanoseconds(2'500'999'999)), 2500);
  EXPECT_EQ(millis_capped(std::chrono::nanoseconds::max()), INT64_MAX / 1'000'000);
  EXPECT_EQ(millis_capped(std::chrono::nanoseconds(-5)), 0);
  EXPECT_EQ(epoch_millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))), 0);
  EXPECT_EQ(epoch_millis(std::chrono::system_clock::time_point(std::chrono::microseconds(1'234'567))), 1234);
}

TEST(FormatDurationTest, LargestUnitWithFraction) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0ns"},
      {7ns, "7ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {600s, "600s"},
      {1ns + 1s, "1.000000001s"},
      {-250ms, "-250ms"},
      {nanoseconds::min(), "-9223372036.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace quillmarsh::util
