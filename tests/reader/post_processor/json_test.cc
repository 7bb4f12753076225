/*
 * Checks how single Arrow values are written as JSON and as interval text, comparing exact
 * strings. Test arrays are parsed from JSON or filled through builders, then passed with a row
 * number to append_json through two small wrappers, one that returns the error and one that
 * reports it as a test failure. Tables hold the fixed cases, and further tests cover slices,
 * non-finite floats, field metadata and unsupported types. The interval formatters are also called
 * directly. The last two tests take their expected texts from fixtures.
 */
#include "reader/post_processor/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include "reader/arrow_ipc.h"
#include "support/arrow_fixtures.h"

namespace quillmarsh::reader::post_processor {
namespace {

using arrow::json::ArrayFromJSONString;
using testing::ArrowFixtures;

std::shared_ptr<arrow::Array> array_from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto a = ArrayFromJSONString(type, json);
  EXPECT_TRUE(a.ok()) << type->ToString() << " " << json << ": " << a.status().ToString();
  return a.ValueOrDie();
}

// append_json takes a field beside the array because field metadata can change the output. Without
// one, a plain field of the array's own type and no metadata is made up, so the text depends on
// the type alone. A failed rendering returns the error and drops what was already written to out.
Result<std::string> render(const arrow::Array& a, int64_t row, std::shared_ptr<arrow::Field> field = nullptr) {
  if (!field) field = arrow::field("c", a.type());
  std::string out;
  KERNEL_TRY(append_json(out, a, row, *field));
  return out;
}

// On an error this records a failure and returns a marker instead of reading the empty result, so
// the caller's comparison fails too and the remaining cases still run.
std::string render_ok(const arrow::Array& a, int64_t row) {
  auto r = render(a, row);
  EXPECT_TRUE(r) << a.type()->ToString() << ": " << r.error();
  return r ? *r : "<error>";
}

std::shared_ptr<arrow::Array> doubles(std::vector<double> v) {
  arrow::DoubleBuilder b;
  EXPECT_TRUE(b.AppendValues(v).ok());
  return *b.Finish();
}

// Floats other than zero are written plainly from a magnitude of 0.001 up to but not including
// 10000000. Outside that range they get an exponent and keep at least one decimal, as in 1.0E7 and
// 1.0E-4. A float32 is widened to double first, so 0.1 prints as 0.10000000149011612.
TEST(JsonRenderingTest, ValuesOfEveryTypeFamily) {
  using namespace arrow;
  struct Case {
    std::shared_ptr<DataType> type;
    std::string values;  // JSON array, rendered at row 0
    std::string text;
  };
  const auto map_i_s = map(int32(), utf8());
  // Times round down, not toward zero: date64 -1 is one millisecond before 1970 and gives
  // 1969-12-31. The fraction of a timestamp has 0, 3, 6 or 9 digits as the value needs, whatever
  // its unit, so 1500000 microseconds end in .500 and 1 microsecond in .000001. The time zone does
  // not shift the text: New York and UTC print the same. Years outside 0000 to 9999 get a sign.
  // Map keys are written as strings, so the list key [1,2] is put in quotes, while a date key is
  // not quoted twice.
  const Case cases[] = {
      {null(), "[null]", "null"},
      {boolean(), "[true]", "true"},
      {boolean(), "[false]", "false"},
      {int8(), "[-128]", "-128"},
      {int16(), "[32767]", "32767"},
      {int32(), "[-7]", "-7"},
      {int64(), "[-9223372036854775808]", "-9223372036854775808"},
      {uint8(), "[255]", "255"},
      {uint16(), "[65535]", "65535"},
      {uint32(), "[4294967295]", "4294967295"},
      {uint64(), "[18446744073709551615]", "18446744073709551615"},
      {int32(), "[null]", "null"},
      {float64(), "[1.0]", "1.0"},
      {float64(), "[-1.5]", "-1.5"},
      {float64(), "[0.001]", "0.001"},
      {float64(), "[0.0001]", "1.0E-4"},
      {float64(), "[0.00012]", "1.2E-4"},
      {float64(), "[1234.5]", "1234.5"},
      {float64(), "[9999999.0]", "9999999.0"},
      {float64(), "[10000000.0]", "1.0E7"},
      {float64(), "[12345678.9]", "1.23456789E7"},
      {float64(), "[1e21]", "1.0E21"},
      {float64(), "[-0.0]", "-0.0"},
      {float64(), "[0.0]", "0.0"},
      {float32(), "[0.1]", "0.10000000149011612"},
      {decimal128(10, 2), R"(["123.45"])", "123.45"},
      {decimal128(10, 3), R"(["0.005"])", "0.005"},
      {decimal128(10, 2), R"(["-0.05"])", "-0.05"},
      {decimal128(10, 1), R"(["-0.5"])", "-0.5"},
      {decimal128(10, 2), R"(["0.00"])", "0.00"},
      {decimal128(38, 0), R"(["-99999999999999999999999999999999999999"])", "-99999999999999999999999999999999999999"},
      {decimal256(10, 2), R"(["123.45"])", "123.45"},
      {decimal256(76, 3), R"(["-1.005"])", "-1.005"},
      {utf8(), R"(["a\"b\\c"])", R"("a\"b\\c")"},
      {utf8(), "[\"t\\tx\\u0001y\\u001f\\u007f/é\"]", "\"t\\tx\\u0001y\\u001f\x7f/é\""},
      {utf8(), R"(["\b\f\n\r"])", R"("\b\f\n\r")"},
      {large_utf8(), R"(["big"])", R"("big")"},
      {binary(), R"(["\u0000\u00ff"])", R"("AMO/")"},  // UTF-8 of U+00FF is C3 BF
      {large_binary(), R"(["ab"])", R"("YWI=")"},
      {fixed_size_binary(3), R"(["abc"])", R"("YWJj")"},
      {binary(), R"([""])", R"("")"},
      {date32(), "[0]", R"("1970-01-01")"},
      {date32(), "[-1]", R"("1969-12-31")"},
      {date32(), "[2147483647]", R"("+5881580-07-11")"},
      {date32(), "[-2147483648]", R"("-5877641-06-23")"},
      {date32(), "[-719529]", R"("-0001-12-31")"},
      {date32(), "[-719528]", R"("0000-01-01")"},
      {date32(), "[2932897]", R"("+10000-01-01")"},
      {date64(), "[86399999]", R"("1970-01-01")"},
      {date64(), "[-1]", R"("1969-12-31")"},
      {timestamp(TimeUnit::MICRO, "Etc/UTC"), "[1500000]", R"("1970-01-01 00:00:01.500")"},
      {timestamp(TimeUnit::MICRO, "America/New_York"), "[1500000]", R"("1970-01-01 00:00:01.500")"},
      {timestamp(TimeUnit::NANO), "[1]", R"("1970-01-01 00:00:00.000000001")"},
      {timestamp(TimeUnit::MICRO), "[1]", R"("1970-01-01 00:00:00.000001")"},
      {timestamp(TimeUnit::MILLI), "[-1]", R"("1969-12-31 23:59:59.999")"},
      {timestamp(TimeUnit::SECOND), "[0]", R"("1970-01-01 00:00:00")"},
      {timestamp(TimeUnit::SECOND), "[9223372036854775807]", R"("+292277026596-12-04 15:30:07")"},
      {timestamp(TimeUnit::SECOND), "[-9223372036854775808]", R"("-292277022657-01-27 08:29:52")"},
      {timestamp(TimeUnit::NANO), "[9223372036854775807]", R"("2262-04-11 23:47:16.854775807")"},
      {timestamp(TimeUnit::NANO), "[-9223372036854775808]", R"("1677-09-21 00:12:43.145224192")"},
      {duration(TimeUnit::MILLI), "[90061001]", R"("1 01:01:01.001000000")"},
      {month_interval(), "[25]", R"("2-1")"},
      {list(int32()), "[[1, null, 3]]", "[1,null,3]"},
      {list(int32()), "[[]]", "[]"},
      {list(int32()), "[null]", "null"},
      {large_list(utf8()), R"([["x", null]])", R"(["x",null])"},
      {fixed_size_list(int16(), 2), "[[1, -2]]", "[1,-2]"},
      {list(list(int8())), "[[[1], [], null]]", "[[1],[],null]"},
      {struct_({field("a", int32()), field("b", utf8())}), R"([{"a": 1, "b": "x"}])", R"({"a":1,"b":"x"})"},
      {struct_({field("a\"q", int32())}), R"([{"a\"q": null}])", R"({"a\"q":null})"},
      {struct_(FieldVector{}), "[{}]", "{}"},
      {map_i_s, R"([[[1, "x"]]])", R"({"1":"x"})"},
      {map_i_s, "[[]]", "{}"},
      {map(utf8(), int32()), R"([[["k", 1], ["", 2]]])", R"({"k":1,"":2})"},
      {map(boolean(), int32()), "[[[true, 1]]]", R"({"true":1})"},
      {map(decimal128(5, 2), int32()), R"([[["1.50", 1]]])", R"({"1.50":1})"},
      {map(date32(), int32()), "[[[0, 1]]]", R"({"1970-01-01":1})"},
      {map(list(int32()), int32()), "[[[[1, 2], 3]]]", R"({"[1,2]":3})"},
      {map(utf8(), list(int32())), R"([[["a", [1]], ["b", null]]])", R"({"a":[1],"b":null})"},
  };
  for (const auto& c : cases) {
    const auto a = array_from_json(c.type, c.values);
    EXPECT_EQ(render_ok(*a, 0), c.text) << c.type->ToString() << " " << c.values;
  }
}

// A negative scale multiplies: with scale -2 the stored integer 123 means 123 x 100 and prints as
// 12300, and -7 prints as -700. Zero must stay a single 0 and not gain two more zeros.
TEST(JsonRenderingTest, DecimalsWithNegativeScales) {
  for (const auto& type : {arrow::decimal128(10, -2), arrow::decimal256(10, -2)}) {
    std::shared_ptr<arrow::Array> a;
    if (type->id() == arrow::Type::DECIMAL128) {
      arrow::Decimal128Builder b(type);
      for (int v : {0, 123, -7}) ASSERT_TRUE(b.Append(arrow::Decimal128(v)).ok());
      a = *b.Finish();
    } else {
      arrow::Decimal256Builder b(type);
      for (int v : {0, 123, -7}) ASSERT_TRUE(b.Append(arrow::Decimal256(v)).ok());
      a = *b.Finish();
    }
    EXPECT_EQ(render_ok(*a, 0), "0") << type->ToString();
    EXPECT_EQ(render_ok(*a, 1), "12300") << type->ToString();
    EXPECT_EQ(render_ok(*a, 2), "-700") << type->ToString();
  }
}

// Slice(1) moves the start without copying the children, so row 0 is the second row of the
// original. Code that forgot the offset on its way into the struct's list would print [1] here
// instead of [2,3].
TEST(JsonRenderingTest, SlicedArraysRenderTheirOwnRows) {
  auto a = array_from_json(arrow::struct_({arrow::field("a", arrow::list(arrow::int32()))}),
                           R"([{"a": [1]}, {"a": [2, 3]}, {"a": null}])")
               ->Slice(1);
  EXPECT_EQ(render_ok(*a, 0), R"({"a":[2,3]})");
  EXPECT_EQ(render_ok(*a, 1), R"({"a":null})");
  auto m = array_from_json(arrow::map(arrow::int32(), arrow::int32()), "[[[1, 1]], [[2, 2], [3, 3]]]")->Slice(1);
  EXPECT_EQ(render_ok(*m, 0), R"({"2":2,"3":3})");
}

// The same three floats render differently by position. As values they become null, since JSON
// numbers have no NaN or infinity. As map keys they are text anyway, so they keep their names and
// the three entries stay apart.
TEST(JsonRenderingTest, FloatSpecialsAndMapKeys) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto nan_inf = doubles({std::nan(""), inf, -inf});
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(render_ok(*nan_inf, i), "null");

  // {NaN: 1, -inf: 2, +inf: 3}. (A null key cannot occur: Arrow refuses to
  // hold such a map, and decoding rejects one.)
  arrow::MapBuilder mb(arrow::default_memory_pool(), std::make_shared<arrow::DoubleBuilder>(),
                       std::make_shared<arrow::Int32Builder>());
  auto& keys = static_cast<arrow::DoubleBuilder&>(*mb.key_builder());
  auto& items = static_cast<arrow::Int32Builder&>(*mb.item_builder());
  // Append opens one map row, and the keys and items added afterwards belong to it. The two
  // children need the same number of entries, three each here.
  ASSERT_TRUE(mb.Append().ok());
  ASSERT_TRUE(keys.AppendValues({std::nan(""), -inf, inf}).ok());
  ASSERT_TRUE(items.AppendValues({1, 2, 3}).ok());
  auto m = *mb.Finish();
  EXPECT_EQ(render_ok(*m, 0), R"({"NaN":1,"-Infinity":2,"Infinity":3})");
}

// A string is copied into the JSON unquoted and unescaped only when its field metadata names the
// type VARIANT, in exactly that case. The array is the same in the first three checks, so the
// field alone changes the result.
TEST(JsonRenderingTest, VariantTextIsWrittenRaw) {
  const auto a = array_from_json(arrow::utf8(), R"(["{\"x\":1}"])");
  const auto variant =
      arrow::field("v", arrow::utf8(), true, arrow::key_value_metadata({"quillmarsh.type_name"}, {"VARIANT"}));
  const auto lower =
      arrow::field("v", arrow::utf8(), true, arrow::key_value_metadata({"quillmarsh.type_name"}, {"variant"}));
  EXPECT_EQ(*render(*a, 0, variant), R"({"x":1})");
  EXPECT_EQ(*render(*a, 0, lower), R"("{\"x\":1}")");
  EXPECT_EQ(*render(*a, 0), R"("{\"x\":1}")");
  // Nested: the struct member's own field decides.
  auto st = arrow::struct_({variant, arrow::field("t", arrow::utf8())});
  // Both members hold the same text, but only v carries the metadata, so v appears as an array and
  // t as a quoted string.
  const auto s = array_from_json(st, R"([{"v": "[1,2]", "t": "[1,2]"}])");
  EXPECT_EQ(render_ok(*s, 0), R"({"v":[1,2],"t":"[1,2]"})");
}

TEST(JsonRenderingTest, TypesWithoutAJsonFormFail) {
  using namespace arrow;
  struct Case {
    std::shared_ptr<DataType> type;
    std::string values;  // one non-null value
  };
  // Union values are written as a pair of type code and value, so [0, 5] is the int32 5 in child
  // 0. The run-end encoded entry only supplies the type; its array is built by hand below.
  const Case cases[] = {
      {float16(), "[1.5]"},
      {time32(TimeUnit::SECOND), "[1]"},
      {time64(TimeUnit::NANO), "[1]"},
      {binary_view(), R"(["x"])"},
      {utf8_view(), R"(["x"])"},
      {list_view(int32()), "[[1]]"},
      {large_list_view(int32()), "[[1]]"},
      {dictionary(int8(), utf8()), R"(["a"])"},
      {decimal32(5, 2), R"(["1.25"])"},
      {decimal64(12, 2), R"(["1.25"])"},
      {sparse_union({field("a", int32())}), "[[0, 5]]"},
      {dense_union({field("a", int32())}), "[[0, 5]]"},
      {run_end_encoded(int32(), utf8()), ""},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Array> value;
    if (c.type->id() == Type::RUN_END_ENCODED) {
      auto ree = RunEndEncodedArray::Make(1, array_from_json(int32(), "[1]"), array_from_json(utf8(), R"(["r"])"));
      ASSERT_TRUE(ree.ok()) << ree.status().ToString();
      value = *ree;
    } else {
      value = array_from_json(c.type, c.values);
    }
    auto r = render(*value, 0);
    ASSERT_FALSE(r) << c.type->ToString() << " rendered as " << *r;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument) << c.type->ToString();
    EXPECT_EQ(r.error().message, "JSON stringification not implemented for Arrow type " + c.type->ToString());
    // Inside a list the first failure ends the whole rendering unchanged.
    auto wrapped = ListArray::FromArrays(*array_from_json(int32(), "[0, 1]"), *value);
    ASSERT_TRUE(wrapped.ok()) << wrapped.status().ToString();
    auto nested = render(**wrapped, 0);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, r.error().message);
  }
}

// The sign covers the whole duration and the parts after it are magnitudes, so -1 second is -0
// 00:00:01 although the day count is zero. The fraction has nine digits even when it is zero. The
// smallest int64 is included because its magnitude, 9223372036854775808, does not fit in int64 and
// cannot be had by plain negation.
TEST(IntervalTextTest, DurationsAndIntervals) {
  using namespace arrow;
  struct Case {
    std::shared_ptr<DataType> type;
    std::string values;
    std::string text;
  };
  // Days and milliseconds are summed before formatting: [1, -1] is 86400000 - 1 = 86399999 ms, or
  // 0 23:59:59.999. In the smallest pair, 2147483648 ms are 24 days and 20:31:23.648, giving
  // 2147483648 + 24 = 2147483672 days. Months are split by 12, so -14 is -1-2 and 2147483648 is
  // 178956970 years and 8 months. A month-day-nano value takes the year-month form when it has
  // months but no days or nanoseconds, otherwise the day form, also for all zeros.
  const Case cases[] = {
      {duration(TimeUnit::MILLI), "[90061001]", "1 01:01:01.001000000"},
      {duration(TimeUnit::SECOND), "[-1]", "-0 00:00:01.000000000"},
      {duration(TimeUnit::NANO), "[0]", "0 00:00:00.000000000"},
      {duration(TimeUnit::MICRO), "[86400000000]", "1 00:00:00.000000000"},
      {duration(TimeUnit::SECOND), "[9223372036854775807]", "106751991167300 15:30:07.000000000"},
      {duration(TimeUnit::SECOND), "[-9223372036854775808]", "-106751991167300 15:30:08.000000000"},
      {duration(TimeUnit::NANO), "[-9223372036854775808]", "-106751 23:47:16.854775808"},
      {day_time_interval(), "[[1, -1]]", "0 23:59:59.999000000"},
      {day_time_interval(), "[[-2147483648, -2147483648]]", "-2147483672 20:31:23.648000000"},
      {month_interval(), "[25]", "2-1"},
      {month_interval(), "[-14]", "-1-2"},
      {month_interval(), "[0]", "0-0"},
      {month_interval(), "[-2147483648]", "-178956970-8"},
      {month_day_nano_interval(), "[[14, 0, 0]]", "1-2"},
      {month_day_nano_interval(), "[[1, 2, 3]]", "2 00:00:00.000000003"},
      {month_day_nano_interval(), "[[0, 0, 0]]", "0 00:00:00.000000000"},
      {month_day_nano_interval(), "[[0, -1, 0]]", "-1 00:00:00.000000000"},
  };
  for (const auto& c : cases) {
    const auto a = array_from_json(c.type, c.values);
    auto text = c.type->id() == Type::DURATION ? format_duration(*a, 0) : format_interval(*a, 0);
    ASSERT_TRUE(text) << c.type->ToString() << ": " << text.error();
    EXPECT_EQ(*text, c.text) << c.type->ToString() << " " << c.values;
  }
  const auto ints = array_from_json(int32(), "[1]");
  auto d = format_duration(*ints, 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, ErrorCode::Internal);
  EXPECT_EQ(d.error().message, "not a duration type: int32");
  auto i = format_interval(*array_from_json(duration(TimeUnit::SECOND), "[1]"), 0);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message, "not an interval type: duration[s]");
}

// Python's shortest float repr laid out in the same format, and Python's
// datetime text, on hundreds of random values.
TEST(JsonRenderingTest, AgreesWithPythonOnFloatsDatesAndTimestamps) {
  const auto samples = ArrowFixtures::get().json("render/samples.json").as_object();
  for (const auto& c : samples.at("float64").as_array()) {
    // Floats are stored as the integer of their bits, which keeps each sample exact without
    // relying on how the fixture's decimals are parsed.
    const uint64_t bits = c.at("bits").to_number<uint64_t>();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    std::string out;
    append_float(out, x);
    EXPECT_EQ(out, c.at("text").as_string().c_str()) << "bits " << bits;
  }
  for (const auto& c : samples.at("float32").as_array()) {
    const auto bits = c.at("bits").to_number<uint32_t>();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    arrow::FloatBuilder b;
    ASSERT_TRUE(b.Append(f).ok());
    EXPECT_EQ(render_ok(**b.Finish(), 0), c.at("text").as_string().c_str()) << "bits " << bits;
  }
  const std::map<std::string, arrow::TimeUnit::type> units = {{"s", arrow::TimeUnit::SECOND},
                                                              {"ms", arrow::TimeUnit::MILLI},
                                                              {"us", arrow::TimeUnit::MICRO},
                                                              {"ns", arrow::TimeUnit::NANO}};
  for (const auto& c : samples.at("timestamps").as_array()) {
    const auto type = arrow::timestamp(units.at(c.at("unit").as_string().c_str()), "Etc/UTC");
    const int64_t v = c.at("value").to_number<int64_t>();
    arrow::TimestampBuilder b(type, arrow::default_memory_pool());
    ASSERT_TRUE(b.Append(v).ok());
    EXPECT_EQ(render_ok(**b.Finish(), 0), "\"" + std::string(c.at("text").as_string()) + "\"")
        << c.at("unit").as_string() << " " << v;
  }
  for (const auto& c : samples.at("dates").as_array()) {
    arrow::Date32Builder b;
    ASSERT_TRUE(b.Append(static_cast<int32_t>(c.at("days").to_number<int64_t>())).ok());
    EXPECT_EQ(render_ok(**b.Finish(), 0), "\"" + std::string(c.at("text").as_string()) + "\"");
  }
}

// Nested lists, structs and maps of integers and strings (control
// characters, quotes, non-ASCII) as Python's json module writes them.
TEST(JsonRenderingTest, AgreesWithPythonOnNestedValues) {
  auto decoded =
      parse_arrow_ipc(buffer_from_bytes(ArrowFixtures::get().bytes("render/nested.arrows")), CompressionCodec::None);
  ASSERT_TRUE(decoded) << decoded.error();
  // Only the first batch is compared, and the stream must hold at least one.
  const auto& batch = *decoded->front();
  const auto expected = ArrowFixtures::get().json("render/nested.json").as_object();
  for (int k = 0; k < batch.num_columns(); ++k) {
    const auto& name = batch.schema()->field(k)->name();
    // Columns are matched by name, so their order in the stream does not matter. Indexing by row
    // below is unchecked, so the fixture needs an expected entry for each row.
    const auto& want = expected.at(name).as_array();
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      const std::string text = render_ok(*batch.column(k), row);
      // A null entry stands for a null row, which renders as the bare word null. Other entries are
      // the complete JSON text, compared character by character.
      const std::string wanted = want[row].is_null() ? "null" : std::string(want[row].as_string());
      EXPECT_EQ(text, wanted) << name << " row " << row;
    }
  }
}

}  // namespace
}  // namespace quillmarsh::reader::post_processor
