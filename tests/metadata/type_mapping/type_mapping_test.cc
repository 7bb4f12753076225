/*
 * Feeds type texts, with and without an interval hint, to parse_type and compares each result with
 * an expected Arrow type, where null means that the text gives no type. One table drives most
 * checks, and its nested rows are built by a pair of helpers that wrap a text and a type the same
 * number of times. A second test reads names and nullability straight from the child fields. The
 * last test calls the splitting, decimal and interval helpers directly, so a wrong piece shows up
 * apart from a whole parse.
 */
#include "metadata/type_mapping/type_mapping.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

namespace quillmarsh::metadata::type_mapping {
namespace {

using arrow::field;

// Accepts null, so a failure message can print a missing type without dereferencing it. Metadata
// is included because the comparison in the table test looks at it too.
std::string show(const DataTypePtr& t) { return t ? t->ToString(/*show_metadata=*/true) : "<no type>"; }

// The strings are owned because some texts are built at run time by nest(), and the views passed
// to parse_type must point at something that outlives the call. An empty hint, written {}, means
// no hint at all.
struct Case {
  std::string text;
  std::optional<std::string> hint;
  DataTypePtr expected;  // null: no type
};

// Wraps from the inside out: nest("INT", 2) is "ARRAY<ARRAY<INT>>", and 0 levels returns the text
// unchanged.
std::string nest(const std::string& inner, int levels) {
  std::string t = inner;
  for (int i = 0; i < levels; ++i) t = "ARRAY<" + t + ">";
  return t;
}

// The type counterpart of nest(): equal level counts must describe the same nesting, or the depth
// rows compare unlike things.
DataTypePtr nested_lists(DataTypePtr inner, int levels) {
  for (int i = 0; i < levels; ++i) inner = arrow::list(inner);
  return inner;
}

TEST(ParseTypeTest, TypeTexts) {
  // The zone string is part of an Arrow timestamp type, so a result with another spelling of UTC,
  // or with no zone as for timestamp_ntz, is not equal to this one.
  const auto utc = arrow::timestamp(arrow::TimeUnit::MICRO, "Etc/UTC");
  // A missing or unreadable decimal part takes its default, 38 for precision and 18 for scale,
  // while other parts are clamped: (0,-50) becomes (1,-38). The scale may exceed the precision, as
  // in DECIMAL(10), which gives (10,18). A hint that names a unit beats the interval text and
  // reaches fields inside structs; an unknown hint leaves the text to decide. An unknown element
  // name becomes text, but a malformed nested type makes the whole result null. INT inside 63
  // arrays still parses, and inside 64 it does not.
  const Case cases[] = {
      {"int", {}, arrow::int32()},
      {"INTEGER", {}, arrow::int32()},
      {"boolean", {}, arrow::boolean()},
      {"Bool", {}, arrow::boolean()},
      {"TINYINT", {}, arrow::int8()},
      {"byte", {}, arrow::int8()},
      {"SMALLINT", {}, arrow::int16()},
      {"short", {}, arrow::int16()},
      {"BIGINT", {}, arrow::int64()},
      {"long", {}, arrow::int64()},
      {"FLOAT", {}, arrow::float32()},
      {"real", {}, arrow::float32()},
      {"DOUBLE", {}, arrow::float64()},
      {"STRING", {}, arrow::utf8()},
      {"VARCHAR(255)", {}, arrow::utf8()},
      {"CHAR(10)", {}, arrow::utf8()},
      {"text", {}, arrow::utf8()},
      {"BINARY", {}, arrow::binary()},
      {"varbinary", {}, arrow::binary()},
      {"DATE", {}, arrow::date32()},
      {"TIMESTAMP", {}, utc},
      {"TIMESTAMP(6)", {}, utc},
      {"timestamp_ltz", {}, utc},
      {"timestamp_ntz", {}, arrow::timestamp(arrow::TimeUnit::MICRO)},
      {"INT UNSIGNED", {}, arrow::int32()},
      // Decimals.
      {" \t Decimal ( 10 , 2 ) \u00a0", {}, arrow::decimal128(10, 2)},
      {"DECIMAL", {}, arrow::decimal128(38, 18)},
      {"DECIMAL(10)", {}, arrow::decimal128(10, 18)},
      {"DECIMAL(0,-50)", {}, arrow::decimal128(1, -38)},
      {"NUMERIC(300,2)", {}, arrow::decimal128(38, 2)},
      {"DECIMAL(x,2)", {}, arrow::decimal128(38, 2)},
      {"DEC(+5,+1)", {}, arrow::decimal128(5, 1)},
      {"DECIMAL(5,-3)", {}, arrow::decimal128(5, -3)},
      {"DECIMAL(5,x)", {}, arrow::decimal128(5, 18)},
      {"DECIMAL(5,200)", {}, arrow::decimal128(5, 18)},  // outside -128..127: default
      {"DECIMAL(5,100)", {}, arrow::decimal128(5, 38)},  // inside: clamped
      {"DECIMAL(-5,2)", {}, arrow::decimal128(38, 2)},
      {"DECIMAL(5,2,9)", {}, arrow::decimal128(5, 2)},
      {"DECIMAL )(5,2)", {}, arrow::decimal128(38, 18)},  // ")" before "(": defaults
      // Intervals.
      {"INTERVAL YEAR TO MONTH", {}, arrow::month_interval()},
      {"INTERVAL DAY TO SECOND", {}, arrow::day_time_interval()},
      {"INTERVAL", {}, arrow::day_time_interval()},
      {"INTERVAL", "MONTH", arrow::month_interval()},
      {"INTERVAL YEAR TO MONTH", "DAY TO SECOND", arrow::day_time_interval()},
      {"interval month", "something else", arrow::month_interval()},
      // Nested.
      {"ARRAY<INT>", {}, arrow::list(arrow::int32())},
      {"ARRAY", {}, nullptr},
      {"ARRAY<>", {}, nullptr},
      {"ARRAY<FOO>", {}, arrow::list(arrow::utf8())},
      {"MAP<STRING, ARRAY<INT>>", {}, arrow::map(arrow::utf8(), arrow::list(arrow::int32()))},
      {"MAP<STRING>", {}, nullptr},
      {"MAP<STRING,INT,INT>", {}, nullptr},
      {"MAP<STRING,ARRAY>", {}, nullptr},
      {"STRUCT<>", {}, arrow::struct_(arrow::FieldVector{})},
      {"STRUCT<a: INT, b: DECIMAL(10,2)>",
       {},
       arrow::struct_({field("a", arrow::int32()), field("b", arrow::decimal128(10, 2))})},
      {"STRUCT<a: DECIMAL(10,2), b: MAP<STRING,INT>>",
       {},
       arrow::struct_({field("a", arrow::decimal128(10, 2)), field("b", arrow::map(arrow::utf8(), arrow::int32()))})},
      {"STRUCT<`a b`: INT, a: STRING, a: INT>",
       {},
       arrow::struct_({field("`a b`", arrow::int32()), field("a", arrow::utf8()), field("a", arrow::int32())})},
      {"STRUCT<x: STRUCT<y: INTERVAL>>", "YEAR TO MONTH",
       arrow::struct_({field("x", arrow::struct_({field("y", arrow::month_interval())}))})},
      {"STRUCT<a INT>", {}, nullptr},
      {"STRUCT<a: INT,>", {}, nullptr},
      {"STRUCT<: INT>", {}, nullptr},
      {"STRUCT<a: ARRAY>", {}, nullptr},
      // Unknown names are text; nothing at all is no type.
      {"VARIANT", {}, arrow::utf8()},
      {"GEOGRAPHY(4326)", {}, arrow::utf8()},
      {"VOID", {}, arrow::utf8()},
      {"NULL", {}, arrow::utf8()},
      {"INTT", {}, arrow::utf8()},
      {"(10)", {}, arrow::utf8()},
      {"INT\nEGER", {}, arrow::utf8()},
      {"", {}, nullptr},
      {" \t\n\u3000", {}, nullptr},
      // Depth.
      {nest("INT", 63), {}, nested_lists(arrow::int32(), 63)},
      {nest("INT", 64), {}, nullptr},
  };
  for (const auto& c : cases) {
    // The view borrows from the row, which stays alive in the array for the whole loop.
    const auto hint = c.hint ? std::optional<std::string_view>(*c.hint) : std::nullopt;
    const auto got = parse_type(c.text, hint);
    // Rows without a type must leave the loop body here, since the comparison below dereferences
    // the expected type.
    if (!c.expected) {
      EXPECT_EQ(got, nullptr) << c.text << " gave " << show(got);
      continue;
    }
    // A null result here ends the whole test, so later rows do not run; a wrong but non-null type
    // only records a failure and goes on.
    ASSERT_NE(got, nullptr) << c.text;
    EXPECT_TRUE(got->Equals(*c.expected, /*check_metadata=*/true))
        << c.text << ": " << show(got) << " wanted " << show(c.expected);
  }
}

// Checks the child fields one by one, so a wrong name or null flag is reported as such and not as
// a general type mismatch.
TEST(ParseTypeTest, NestedFieldsHaveTheirNamesAndNullability) {
  const auto list = parse_type("ARRAY<INT>", std::nullopt);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->field(0)->name(), "item");
  EXPECT_TRUE(list->field(0)->nullable());

  // The cast does no run-time check and relies on a MAP text giving a map type. A null result
  // passes through it unchanged and is caught by the next assertion.
  const auto map = std::static_pointer_cast<arrow::MapType>(parse_type("MAP<STRING,INT>", std::nullopt));
  ASSERT_NE(map, nullptr);
  EXPECT_FALSE(map->keys_sorted());
  // An Arrow map is a list of entry structs, so field(0) is the entry and the key and value sit
  // one level below. Entries and keys cannot be null, but values can.
  const auto& entries = map->field(0);
  EXPECT_EQ(entries->name(), "entries");
  EXPECT_FALSE(entries->nullable());
  EXPECT_EQ(map->key_field()->name(), "key");
  EXPECT_FALSE(map->key_field()->nullable());
  EXPECT_EQ(map->item_field()->name(), "value");
  EXPECT_TRUE(map->item_field()->nullable());

  // Blanks around names, colons and commas must vanish: " second" before the colon becomes
  // "second".
  const auto st = parse_type("STRUCT< first : INT , second:STRING >", std::nullopt);
  ASSERT_NE(st, nullptr);
  // The count has to be fatal, because field(1) would be out of range on a shorter struct.
  ASSERT_EQ(st->num_fields(), 2);
  EXPECT_EQ(st->field(0)->name(), "first");
  EXPECT_TRUE(st->field(0)->nullable());
  EXPECT_EQ(st->field(1)->name(), "second");
}

TEST(TypeTextPiecesTest, AngleBracketsAndTopLevelCommas) {
  EXPECT_EQ(inside_angle_brackets("ARRAY< INT >"), "INT");
  // The inside runs from the first "<" to the last ">", so only the outer pair is removed and
  // "<a>" keeps its own brackets.
  EXPECT_EQ(inside_angle_brackets("X<<a>>"), "<a>");
  // Empty brackets give an empty text, which differs from the nullopt given when there is no
  // opening bracket followed by a closing one.
  EXPECT_EQ(inside_angle_brackets("X<>"), "");
  EXPECT_EQ(inside_angle_brackets("X>a<"), std::nullopt);
  EXPECT_EQ(inside_angle_brackets("X<a"), std::nullopt);

  using V = std::vector<std::string_view>;
  // Splitting yields at least one piece here: empty input is one empty piece, and a trailing comma
  // adds an empty last one. A struct text with such a trailing comma has no type in the table
  // above.
  EXPECT_EQ(split_top_level_commas(""), V{""});
  EXPECT_EQ(split_top_level_commas("a, b,"), (V{"a", "b", ""}));
  // Commas inside round or angle brackets do not split, so four commas here leave just two fields.
  EXPECT_EQ(split_top_level_commas("a: DECIMAL(10,2), b: MAP<STRING,INT>"),
            (V{"a: DECIMAL(10,2)", "b: MAP<STRING,INT>"}));
  // The counter may go below zero; commas then stay unsplit until it is 0.
  EXPECT_EQ(split_top_level_commas("a), b, (c"), (V{"a), b, (c"}));

  EXPECT_EQ(parse_decimal_params("DECIMAL(12, 4)"), (std::pair<int32_t, int32_t>{12, 4}));
  // With neither a unit in the text nor a hint, the unit is day-time. In the last check the hint
  // "year" overrides the DAY in the text.
  EXPECT_EQ(resolve_interval_unit("INTERVAL", std::nullopt), IntervalUnit::DayTime);
  EXPECT_EQ(resolve_interval_unit("INTERVAL", "hour to second"), IntervalUnit::DayTime);
  EXPECT_EQ(resolve_interval_unit("INTERVAL DAY", "year"), IntervalUnit::YearMonth);
}

}  // namespace
}  // namespace quillmarsh::metadata::type_mapping
