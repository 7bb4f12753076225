// Typed values as the wire takes them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "statement/params/encoding.h"

namespace quillmarsh::statement::params {
namespace {

using T = TypedValue;
using namespace std::chrono;

// Days are counted from 1970-01-01, so 1969-12-31 gives -1 and earlier dates go further below
// zero.
int64_t days_of(int y, unsigned m, unsigned d) {
  return sys_days{year_month_day{year{y}, month{m}, day{d}}}.time_since_epoch().count();
}

// The second field is nanoseconds since midnight: 03:04:05 is (3 * 60 + 4) * 60 + 5 = 11045 s, or
// 11045000000000 before nanos is added. The 60LL keeps the sum in 64 bits, since a day of
// nanoseconds does not fit an int.
CivilDateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t nanos) {
  return {days_of(y, mo, d), ((h * 60LL + mi) * 60 + s) * 1'000'000'000LL + nanos};
}

TEST(Encoding, EveryVariant) {
  struct Case {
    TypedValue value;
    std::string type;
    // Empty for SQL null, which differs from an empty string.
    std::optional<std::string> text;
  };
  // Unsigned values take a wider signed type, as 255 does not fit TINYINT. Fractions of a second
  // print in groups of three digits: 120 ms is .120, 1000 ns is .000001, 1 ns needs nine digits,
  // and zero prints none. The geometry's 4326 does not reach the wire, only its text.
  const Case cases[] = {
      {T::Null{}, "STRING", std::nullopt},
      {T::Boolean{true}, "BOOLEAN", "true"},
      {T::Int8{-128}, "TINYINT", "-128"},
      {T::Int16{-3}, "SMALLINT", "-3"},
      {T::Int32{2147483647}, "INT", "2147483647"},
      {T::Int64{std::numeric_limits<int64_t>::min()}, "BIGINT", "-9223372036854775808"},
      {T::UInt8{255}, "SMALLINT", "255"},
      {T::UInt16{65535}, "INT", "65535"},
      {T::UInt32{4294967295u}, "BIGINT", "4294967295"},
      {T::UInt64{std::numeric_limits<uint64_t>::max()}, "BIGINT", "18446744073709551615"},
      {T::Float{3.0f}, "FLOAT", "3"},
      {T::Double{0.1}, "DOUBLE", "0.1"},
      {T::Double{-0.0}, "DOUBLE", "-0"},
      {T::Double{1e20}, "DOUBLE", "100000000000000000000"},
      {T::Double{1e23}, "DOUBLE", "100000000000000000000000"},
      {T::Double{1.5e-7}, "DOUBLE", "0.00000015"},
      {T::Float{3.4e38f}, "FLOAT", "340000000000000000000000000000000000000"},
      {T::Double{std::nan("")}, "DOUBLE", "NaN"},
      {T::Double{-std::numeric_limits<double>::infinity()}, "DOUBLE", "-inf"},
      {T::Float{std::numeric_limits<float>::infinity()}, "FLOAT", "inf"},
      {T::String{"\xC3\xA9t\xC3\xA9"}, "STRING", "\xC3\xA9t\xC3\xA9"},
      {T::Date{days_of(1, 1, 1)}, "DATE", "0001-01-01"},
      {T::Date{days_of(1969, 12, 31)}, "DATE", "1969-12-31"},
      {T::Timestamp{at(2024, 1, 2, 3, 4, 5, 120'000'000)}, "TIMESTAMP", "2024-01-02 03:04:05.120"},
      {T::Timestamp{at(2024, 1, 2, 3, 4, 5, 0)}, "TIMESTAMP", "2024-01-02 03:04:05"},
      {T::TimestampNtz{at(9999, 12, 31, 23, 59, 59, 1'000)}, "TIMESTAMP_NTZ", "9999-12-31 23:59:59.000001"},
      {T::TimestampLtz{at(2024, 1, 2, 3, 4, 5, 1)}, "TIMESTAMP_LTZ", "2024-01-02T03:04:05.000000001Z"},
      {T::Interval{"1 day"}, "INTERVAL", "1 day"},
      {T::Variant{"{\"a\":1}"}, "STRING", "{\"a\":1}"},
      {T::Geometry{{4326, "POINT(1 2)"}}, "STRING", "POINT(1 2)"},
      {T::Geography{{std::nullopt, "POINT(3 4)"}}, "STRING", "POINT(3 4)"},
  };
  for (const Case& c : cases) {
    auto wire = typed_value_to_zub_payload(c.value);
    ASSERT_TRUE(wire) << c.type;
    EXPECT_EQ(wire->type, c.type) << c.text.value_or("null");
    EXPECT_EQ(wire->value, c.text) << c.type;
  }
  auto binary = typed_value_to_zub_payload(T::Binary{std::vector<uint8_t>{1, 2}});
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().code, ErrorCode::InvalidArgument);
  // Only the start of the message is pinned, so its remainder may be reworded.
  EXPECT_TRUE(binary.error().message.starts_with("TypedValue::Binary cannot currently be bound"));
}

TEST(Encoding, FloatTextReadsBackExactly) {
  for (double v : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 123456.789, -2.5e-10}) {
    const std::string text = double_text(v);
    // Plain positional digits only, even for 5e-324, whose first nonzero digit is the 324th after
    // the point.
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
  // 16777217 is 2^24 + 1, which a float cannot hold, so the literal is already 16777216 here.
  // Reading back with strtof rounds straight to float.
  for (float v : {0.1f, 1e-45f, 16777217.0f, -7.25f}) {
    EXPECT_EQ(std::strtof(float_text(v).c_str(), nullptr), v) << float_text(v);
  }
}

TEST(Encoding, DecimalTypeWidensOnlyForExtraFractionDigits) {
  struct Case {
    std::string literal;
    uint8_t p;
    int8_t s;
    std::string type;
  };
  // Three fraction digits in 1.234 exceed scale 2, so the type comes from the literal: one digit
  // before the point plus three after is DECIMAL(4,3). 12.5 fits and keeps (10,2). 1.5e-3 is
  // 0.0015, hence (4,4); leading zeros do not count but trailing ones do, so +00012.5000 is (6,4).
  // Text that is no number, and 1e-40 with its 40 fraction digits, keep the declared type.
  const Case cases[] = {
      {"1.234", 10, 2, "DECIMAL(4,3)"},  {"12.5", 10, 2, "DECIMAL(10,2)"},
      {"1.5e-3", 5, 0, "DECIMAL(4,4)"},  {"0", 1, 0, "DECIMAL(1,0)"},
      {"-0.001", 3, 0, "DECIMAL(3,3)"},  {"1e-40", 10, 2, "DECIMAL(10,2)"},
      {"12.345", 10, 2, "DECIMAL(5,3)"}, {"1e+-5", 5, 0, "DECIMAL(5,0)"},
      {"abc", 5, 1, "DECIMAL(5,1)"},     {"+00012.5000", 38, 0, "DECIMAL(6,4)"},
  };
  for (const Case& c : cases) {
    auto wire = typed_value_to_zub_payload(T::Decimal{c.literal, c.p, c.s});
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->type, c.type) << c.literal;
    // The literal travels as written, whatever type was chosen for it.
    EXPECT_EQ(wire->value, c.literal);
  }
}

}  // namespace
}  // namespace quillmarsh::statement::params
