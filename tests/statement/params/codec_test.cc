// Parameter texts: every type name's values, and the refusals with the
// messages callers see at bind time.
#include <gtest/gtest.h>

#include <cmath>

#include "statement/params/codec.h"
#include "statement/params/encoding.h"

namespace quillmarsh::statement::params {
namespace {

using T = TypedValue;

// The value as the wire would carry it: type and text.
std::string wire(const TypedValue& v) {
  // Encoding can itself refuse a value that parsed. That becomes "<refused>", which equals no
  // expected text in the table, so the comparison fails visibly. A missing text is shown as
  // "<null>", distinct from an empty one, which leaves just the type and a space.
  auto w = typed_value_to_zub_payload(v);
  return w ? w->type + " " + w->value.value_or("<null>") : "<refused>";
}

// Runs each literal through parsing and then encoding, so an expected text reflects both steps.
// Type names are matched without regard to case, and several names share one wire type: LONG goes
// out as BIGINT, while VARIANT and the geo types go out as STRING.
TEST(ParamsCodec, AcceptedValues) {
  struct Case {
    std::string type;
    // No value means SQL null, which is different from an empty string. Null is accepted even for
    // the unknown type "foo" and sent as a STRING null, while "foo" with a value is refused in the
    // next test. VOID ignores its value and is null as well.
    std::optional<std::string> value;
    std::string wire;
  };
  // Doubles are written without an exponent, so 1e308 becomes a 1 and 308 zeros; 1e-400 underflows
  // to 0 and keeps its sign. Timestamp offsets are folded into UTC: 03:04:05+02:00 gives 01:04:05,
  // and 23:30 at -01:00 moves to 00:30 the next day. Fraction digits past the ninth are dropped.
  // DECIMAL(10,2) with 12.345 goes out as DECIMAL(5,3), five digits with three after the point, so
  // no digit is lost, whereas 5e-1 keeps the declared (10,2).
  const Case cases[] = {
      {"foo", std::nullopt, "STRING <null>"},
      {"VOID", "anything", "STRING <null>"},
      {"boolean", "TRUE", "BOOLEAN true"},
      {"BOOL", "0", "BOOLEAN false"},
      {"int", "+42", "INT 42"},
      {"Integer", "-2147483648", "INT -2147483648"},
      {"TINYINT", "-128", "TINYINT -128"},
      {"SMALLINT", "32767", "SMALLINT 32767"},
      {"LONG", "9223372036854775807", "BIGINT 9223372036854775807"},
      {"DOUBLE", "1e308", "DOUBLE 1" + std::string(308, '0')},
      {"DOUBLE", "+.5", "DOUBLE 0.5"},
      {"DOUBLE", "5.", "DOUBLE 5"},
      {"DOUBLE", "1e-400", "DOUBLE 0"},
      {"DOUBLE", "-1E-400", "DOUBLE -0"},
      {"FLOAT", "3.25", "FLOAT 3.25"},
      {"STRING", " padded ", "STRING  padded "},
      {"char", "", "STRING "},
      {"DATE", "1969-12-31", "DATE 1969-12-31"},
      {"DATE", "10000-02-29", "DATE 10000-02-29"},
      {"TIMESTAMP", "2024-01-02T03:04:05+02:00", "TIMESTAMP 2024-01-02 01:04:05"},
      {"TIMESTAMP", "2024-01-02T03:04:05.5z", "TIMESTAMP 2024-01-02 03:04:05.500"},
      {"TIMESTAMP", "2024-01-02 03:04:05Z", "TIMESTAMP 2024-01-02 03:04:05"},
      {"TIMESTAMP", "2024-01-02 23:30:00-01:00", "TIMESTAMP 2024-01-03 00:30:00"},
      {"TIMESTAMP", "2024-01-02 03:04:05.123456789123", "TIMESTAMP 2024-01-02 03:04:05.123456789"},
      {"TIMESTAMP_NTZ", "0001-01-01T00:00:00", "TIMESTAMP_NTZ 0001-01-01 00:00:00"},
      {"TIMESTAMP_LTZ", "2024-01-02 03:04:05.000001", "TIMESTAMP_LTZ 2024-01-02T03:04:05.000001Z"},
      {"INTERVAL", "1 day", "INTERVAL 1 day"},
      {"VARIANT", "{\"a\":1}", "STRING {\"a\":1}"},
      {"DECIMAL(10,2)", "12.345", "DECIMAL(5,3) 12.345"},
      {"DECIMAL(10)", "7", "DECIMAL(10,0) 7"},
      {"decimal( 10 , 2 )", "5e-1", "DECIMAL(10,2) 5e-1"},
      {"GEOMETRY(4326)", "SRID=4326;POINT(1 2)", "STRING POINT(1 2)"},
      {"GEOMETRY", "POINT(1 2)", "STRING POINT(1 2)"},
      {"GEOGRAPHY", "  srid=4326 ;  POINT(3 4)", "STRING POINT(3 4)"},
  };
  for (const Case& c : cases) {
    // Both branches spell out the optional type so that null stays null and is not turned into an
    // empty string. The view borrows from the table entry, which outlives the call.
    auto v = parse_typed_value(c.type,
                               c.value ? std::optional<std::string_view>(*c.value) : std::optional<std::string_view>());
    // Must stop here on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(v) << c.type << " " << c.value.value_or("<none>") << ": " << v.error();
    EXPECT_EQ(wire(*v), c.wire) << c.type << " " << c.value.value_or("<none>");
  }
  // The wire text drops the SRID, so the table cannot show whether it was kept. The parsed value
  // has to be inspected directly.
  auto geo = parse_typed_value("GEOMETRY(4326)", "SRID=4326;POINT(1 2)");
  ASSERT_TRUE(geo);
  EXPECT_EQ(std::get<T::Geometry>(geo->value).srid, 4326);
  // With neither a type parameter nor an EWKT prefix the SRID stays unset; no default is filled
  // in.
  EXPECT_FALSE(std::get<T::Geometry>(parse_typed_value("GEOMETRY", "POINT(1 2)")->value).srid);
  // The parsed alternative decides the wire type later, so a TIMESTAMP_NTZ must not collapse into
  // the plain timestamp alternative even though their literals look alike.
  auto ntz = parse_typed_value("TIMESTAMP_NTZ", "2024-01-02 03:04:05");
  EXPECT_TRUE(std::holds_alternative<T::TimestampNtz>(ntz->value));
}

// Type name errors and value errors are told apart by message. Blanks are tolerated inside the
// parentheses, as the accepted "decimal( 10 , 2 )" shows, but not before the name or between name
// and parenthesis.
TEST(ParamsCodec, RefusedValues) {
  struct Case {
    std::string type;
    std::string value;
    std::string message;
  };
  // Integer cases sit one step outside the range: -129 for TINYINT, 2147483648 for INT. 1e40 is
  // refused for FLOAT though a double could hold it, and 1e309 exceeds DOUBLE too. Decimal
  // parameters are checked in two stages: 300 fails while the number is read, 39 is read but then
  // fails the 1..=38 limit. The timestamp in year 32767 is valid as written, but adding two hours
  // to reach UTC carries it into year 32768. Non-finite words such as nan get their own message,
  // whereas nan(1) is not a float literal at all.
  const Case cases[] = {
      {"foo", "1", "unsupported parameter SQL type: \"foo\""},
      {" INT", "1", "unsupported parameter SQL type: \" INT\""},
      {"DECIMAL", "1", "unsupported parameter SQL type: \"DECIMAL\""},
      {"DECIMAL (10,2)", "1", "unsupported parameter SQL type: \"DECIMAL (10,2)\""},
      {"MAP<STRING,INT>", "{}", "compound parameter types (ARRAY/MAP/STRUCT) are not yet supported"},
      {"array(int)", "[]", "compound parameter types (ARRAY/MAP/STRUCT) are not yet supported"},
      {"BINARY", "00", "BINARY parameters are not supported by the ZUB wire today"},
      {"BOOLEAN", "yes", "invalid BOOLEAN literal: \"yes\""},
      {"INT", "1.0", "invalid INT literal \"1.0\": invalid digit found in string"},
      {"INT", " 1", "invalid INT literal \" 1\": invalid digit found in string"},
      {"INT", "", "invalid INT literal \"\": cannot parse integer from empty string"},
      {"INT", "-", "invalid INT literal \"-\": invalid digit found in string"},
      {"INT", "2147483648", "invalid INT literal \"2147483648\": number too large to fit in target type"},
      {"TINYINT", "-129", "invalid TINYINT literal \"-129\": number too small to fit in target type"},
      {"BIGINT", "+-1", "invalid BIGINT literal \"+-1\": invalid digit found in string"},
      {"SMALLINT", "1\n", "invalid SMALLINT literal \"1\\n\": invalid digit found in string"},
      {"FLOAT", "nan", "non-finite FLOAT literal \"nan\""},
      {"FLOAT", "1e40", "non-finite FLOAT literal \"1e40\""},
      {"DOUBLE", "-Infinity", "non-finite DOUBLE literal \"-Infinity\""},
      {"DOUBLE", "1e309", "non-finite DOUBLE literal \"1e309\""},
      {"DOUBLE", "", "invalid DOUBLE literal \"\": cannot parse float from empty string"},
      {"DOUBLE", "nan(1)", "invalid DOUBLE literal \"nan(1)\": invalid float literal"},
      {"DOUBLE", "1e", "invalid DOUBLE literal \"1e\": invalid float literal"},
      {"DOUBLE", ".", "invalid DOUBLE literal \".\": invalid float literal"},
      {"DOUBLE", "0x10", "invalid DOUBLE literal \"0x10\": invalid float literal"},
      {"DATE", "2024-02-30", "invalid DATE literal \"2024-02-30\": input is out of range"},
      {"DATE", "2024-01", "invalid DATE literal \"2024-01\": premature end of input"},
      {"DATE", "2024/01/01", "invalid DATE literal \"2024/01/01\": input contains invalid characters"},
      {"DATE", "2024-01-01x", "invalid DATE literal \"2024-01-01x\": trailing input"},
      {"DATE", "2024-1-01", "invalid DATE literal \"2024-1-01\": input contains invalid characters"},
      {"TIMESTAMP", "2024-01-02", "invalid TIMESTAMP literal \"2024-01-02\""},
      {"TIMESTAMP", "2024-01-02 24:00:00", "invalid TIMESTAMP literal \"2024-01-02 24:00:00\""},
      {"TIMESTAMP", "2024-01-02T03:04:05+0200", "invalid TIMESTAMP literal \"2024-01-02T03:04:05+0200\""},
      {"TIMESTAMP_NTZ", "2024-01-02T03:04:05.", "invalid TIMESTAMP literal \"2024-01-02T03:04:05.\""},
      {"TIMESTAMP_LTZ", "now", "invalid TIMESTAMP_LTZ literal \"now\""},
      {"TIMESTAMP", "32767-12-31T23:00:00-02:00", "invalid TIMESTAMP literal \"32767-12-31T23:00:00-02:00\""},
      {"DECIMAL(10,2", "1", "DECIMAL type missing closing paren: \"DECIMAL(10,2\""},
      {"DECIMAL()(", "1", "invalid DECIMAL precision \"DECIMAL()(\": cannot parse integer from empty string"},
      {"DECIMAL(1,2,3)", "1", "DECIMAL type must have one or two parameters: \"DECIMAL(1,2,3)\""},
      {"DECIMAL(x)", "1", "invalid DECIMAL precision \"DECIMAL(x)\": invalid digit found in string"},
      {"DECIMAL(300)", "1", "invalid DECIMAL precision \"DECIMAL(300)\": number too large to fit in target type"},
      {"DECIMAL(5,)", "1", "invalid DECIMAL scale \"DECIMAL(5,)\": cannot parse integer from empty string"},
      {"DECIMAL(0,0)", "1", "DECIMAL precision must be in 1..=38: \"DECIMAL(0,0)\""},
      {"DECIMAL(39,0)", "1", "DECIMAL precision must be in 1..=38: \"DECIMAL(39,0)\""},
      {"DECIMAL(5,6)", "1", "DECIMAL scale must be in 0..=precision: \"DECIMAL(5,6)\""},
      {"DECIMAL(5,-1)", "1", "DECIMAL scale must be in 0..=precision: \"DECIMAL(5,-1)\""},
      {"DECIMAL(10,2)", ".5", "invalid DECIMAL literal \".5\""},
      {"DECIMAL(10,2)", "5.", "invalid DECIMAL literal \"5.\""},
      {"DECIMAL(10,2)", "", "invalid DECIMAL literal \"\""},
      {"GEOMETRY(4326)", "srid=3857;POINT(1 2)",
       "SRID mismatch: GEOMETRY type-name says 4326 but value EWKT prefix says 3857"},
      {"GEOGRAPHY", "SRID=4326;", "GEOGRAPHY binding has empty WKT body (value: \"SRID=4326;\")"},
      {"GEOGRAPHY", "SRID=4326 POINT(1 2)", "malformed EWKT: missing ';' after SRID prefix: \"SRID=4326 POINT(1 2)\""},
      {"GEOGRAPHY", "SRID=x;POINT(1 2)", "invalid EWKT SRID \"x\": invalid digit found in string"},
      {"geometry( 99999999999 )", "POINT(1 2)",
       "invalid GEOMETRY SRID \" 99999999999 \": number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto v = parse_typed_value(c.type, c.value);
    // Asserted before error() is read, because an accepted value has no error to inspect.
    ASSERT_FALSE(v) << c.type << " " << c.value;
    EXPECT_EQ(v.error().code, ErrorCode::InvalidArgument);
    // The same literal would be refused again, so a retry loop must not pick this error up.
    EXPECT_FALSE(v.error().retryable);
    // Compared in full because callers see this text. It quotes the input as given, with control
    // characters escaped: a trailing newline appears as a backslash and an n.
    EXPECT_EQ(v.error().message, c.message) << c.type << " " << c.value;
  }
  // A malformed name suffix is caught where the SRID is read from it.
  auto malformed = parse_ewkt_with_type_srid("GEOMETRYX", "GEOMETRY", "POINT(1 2)");
  // The helper receives the full type name and the base name separately. What follows the base
  // must be a parenthesised SRID or nothing, so the stray X is an error and is not ignored.
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message, "malformed GEOMETRY type-name: \"GEOMETRYX\"");
}

}  // namespace
}  // namespace quillmarsh::statement::params
