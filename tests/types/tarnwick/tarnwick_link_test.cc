/*
 * Checks how an external link from a response becomes a TarnwickLink: values are copied, the
 * expiration text becomes a UTC time, and absent headers become an empty map. Expiration text that
 * can't be read must give a non-retryable InvalidArgument error with an exact message instead of a
 * link.
 */
#include "types/tarnwick/tarnwick_link.h"

#include <gtest/gtest.h>

namespace quillmarsh::types::tarnwick {
namespace {

using namespace std::chrono;
using util::UtcTime;

// Midnight UTC of the date plus an optional offset into the day, which is zero by default.
constexpr UtcTime at(year_month_day date, nanoseconds since_midnight = {}) {
  return UtcTime(sys_days(date).time_since_epoch() + since_midnight);
}

TEST(TarnwickLinkTest, FromExternalLinkCopiesAndConverts) {
  zub::ExternalLink link{"https://store.test/c3?sig=abc",
                         "2030-01-01T02:00:00+02:00",
                         3,
                         300,
                         100,
                         4096,
                         std::map<std::string, std::string>{{"x-amz-a", "1"}},
                         4};
  auto r = TarnwickLink::from_external_link(link);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->url, link.external_link);
  // 02:00 at offset +02:00 is 00:00 UTC on the same day; ignoring the offset would give a time two
  // hours late.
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
  // A time without a zone is refused rather than taken as UTC. The trailing space and the
  // well-formed but impossible 30 February each fail with a message of their own.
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
