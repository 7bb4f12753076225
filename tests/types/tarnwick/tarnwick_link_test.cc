#include "types/tarnwick/tarnwick_link.h"

#include <gtest/gtest.h>

namespace quillmarsh::types::tarnwick {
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

TEST(TarnwickLinkTest, FromExternalLinkCopiesAndConverts) {
  zub::ExternalLink link{"https://store.test/c3?sig=abc", "2030-01-01T02:00:00+02:00", 3, 300, 100, 4096,
                         std::map<std::string, std::string>{{"x-amz-a", "1"}}, 4};
  auto r = TarnwickLink::from_external_link(link);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->url, link.external_link);
  EXPECT_EQ(r->expiration, at(2030y / 1 / 1));
  EXPECT_EQ(r->chunk_index, 3);
  EXPECT_EQ(r->row_offset, 300);
  EXPECT_EQ(r->row_count, 100);
  EXPECT_EQ(r->byte_count, 4096);
  EXPECT_EQ(r->http_headers, *link.http_headers);
  EXPECT_EQ(r->next_chunk_index, 4);

  // Independent of its source.
  link.http_headers->clear();
  EXPECT_EQ(r->http_headers.size(), 1u);

  link.http_headers.reset();
  link.next_chunk_index.reset();
  r = TarnwickLink::from_external_link(link);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->http_headers.empty());
  EXPECT_FALSE(r->next_chunk_index.has_value());
}

TEST(TarnwickLinkTest, BadExpiration) {
  struct Case {
    const char* expiration;
    const char* message;
  };
  const Case cases[] = {
      {"", "Invalid expiration timestamp: premature end of input"},
      {"2030-01-01T00:00:00", "Invalid expiration timestamp: premature end of input"},
      {"tomorrow", "Invalid expiration timestamp: input contains invalid characters"},
      {"2030-01-01T00:00:00Z ", "Invalid expiration timestamp: trailing input"},
      {"2030-02-30T00:00:00Z", "Invalid expiration timestamp: input is out of range"},
  };
  for (const auto& c : cases) {
    zub::ExternalLink link{"https://store.test/c0", c.expiration, 0, 0, 1, 1, std::nullopt, std::nullopt};
    auto r = TarnwickLink::from_external_link(link);
    ASSERT_FALSE(r.has_value()) << c.expiration;
    const Error& e = r.error();
    EXPECT_EQ(e.code, ErrorCode::InvalidArgument);
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.sql_state || e.error_code || e.http_status || e.location || e.cause);
  }
}

}  // namespace
}  // namespace quillmarsh::types::tarnwick
