/*
 * Checks the helpers that take one named column from a server batch and turn it into the wanted
 * type. A column already of that type comes back as the same array, a missing one as nulls or a
 * default in each row, and a single value that does not convert becomes null or the default.
 * Errors are kept for columns whose type as a whole cannot be converted, and their message names
 * the column.
 */
#include "metadata/thrift_shape/columns.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <gtest/gtest.h>

#include "metadata/thrift_shape/batches.h"

namespace quillmarsh::metadata::thrift_shape {
namespace {

using namespace quillmarsh::testing;

// The length of the single column sets the row count, which results for a missing column must
// follow.
std::shared_ptr<arrow::RecordBatch> one(const std::string& name, std::shared_ptr<arrow::Array> a) {
  return batch({{name, std::move(a)}});
}

TEST(Columns, Utf8SharesTextAndConvertsTheRest) {
  const auto text = strs({"a", null});
  const auto b = batch({{"x", text}, {"x", strs({"second", "second"})}});
  auto same = utf8_column(*b, "x");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), text.get());  // first of two same-named columns, not copied

  EXPECT_EQ(texts(*utf8_column(*one("n", nums<arrow::Int64Builder>({42, null, -7})), "n")), (Texts{"42", null, "-7"}));
  EXPECT_EQ(texts(*utf8_column(*one("b", bools({true, false, null})), "b")), (Texts{"true", "false", null}));
  // A missing column is no error: it yields one null per row, here one row.
  EXPECT_EQ(texts(*utf8_column(*one("x", strs({"a"})), "missing")), (Texts{null}));
  EXPECT_EQ(texts(*utf8_column(*one("X", strs({"a"})), "x")), (Texts{null}));  // names are case-sensitive

  // texts() casts to a StringArray reference and throws on another class, so these lines also
  // prove that the large and view forms end up as plain Utf8.
  auto large = arrow::compute::Cast(*strs({"big", null}), arrow::large_utf8()).ValueOrDie();
  EXPECT_EQ(texts(*utf8_column(*one("l", large), "l")), (Texts{"big", null}));
  auto view = arrow::compute::Cast(*strs({"v"}), arrow::utf8_view()).ValueOrDie();
  EXPECT_EQ(texts(*utf8_column(*one("v", view), "v")), (Texts{"v"}));

  arrow::BinaryBuilder bin;
  ASSERT_TRUE(bin.Append("ok").ok());
  ASSERT_TRUE(bin.Append(std::string("\xFF\xFE")).ok());
  ASSERT_TRUE(bin.AppendNull().ok());
  // The bytes FF FE are not valid UTF-8 and turn into null without spoiling the "ok" beside them.
  EXPECT_EQ(texts(*utf8_column(*one("b", bin.Finish().ValueOrDie()), "b")), (Texts{"ok", null, null}));

  // Date32 counts days from 1970-01-01, so 0 gives that date as text.
  auto date = arrow::compute::Cast(*nums<arrow::Int32Builder>({0}), arrow::date32()).ValueOrDie();
  EXPECT_EQ(texts(*utf8_column(*one("d", date), "d")), (Texts{"1970-01-01"}));

  // A type Arrow cannot render as text at all:
  auto dense = arrow::MakeArrayOfNull(arrow::dense_union({arrow::field("a", arrow::int32())}), 1).ValueOrDie();
  auto refused = utf8_column(*one("u", dense), "u");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::DataLoss);
  // The comparison stops after the colon, which leaves the detail behind it free to vary.
  EXPECT_TRUE(refused.error().message.starts_with("unexpected non-Utf8 type for SHOW response column \"u\": "))
      << refused.error().message;
}

TEST(Columns, IntegersKeepWhatFitsAndNullTheRest) {
  const auto i32 = nums<arrow::Int32Builder>({1, null});
  EXPECT_EQ(int32_column(*one("c", i32), "c")->get(), i32.get());

  struct Case {
    const char* what;
    std::shared_ptr<arrow::Array> in;
    Ints int32, int16;
  };
  // A value out of range or with a fraction turns into null instead of wrapping or rounding.
  // 3000000000 is above 2147483647 and null in both widths; -40000 fits int32 but lies below
  // -32768, so just int16 loses it. Text may have spaces around the number.
  const std::vector<Case> cases = {
      {"int64",
       nums<arrow::Int64Builder>({5, 3000000000LL, -40000, null}),
       {5, null, -40000, null},
       {5, null, null, null}},
      {"uint64", nums<arrow::UInt64Builder>({7, 18446744073709551615ULL}), {7, null}, {7, null}},
      {"double", nums<arrow::DoubleBuilder>({3.0, 3.5, -0.0, 1e300}), {3, null, 0, null}, {3, null, 0, null}},
      {"bool", bools({true, false, null}), {1, 0, null}, {1, 0, null}},
      {"text",
       strs({"12", " 34 ", "x", "99999999999", null, "-5"}),
       {12, 34, null, null, null, -5},
       {12, 34, null, null, null, -5}},
      {"int8", nums<arrow::Int8Builder>({-128, 127}), {-128, 127}, {-128, 127}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = int32_column(*one("c", c.in), "c");
    ASSERT_TRUE(a) << a.error().message;
    // The type needs its own check because ints() casts to int64 before comparing and would hide a
    // wrong width.
    EXPECT_EQ((*a)->type_id(), arrow::Type::INT32);
    EXPECT_EQ(ints(*a), c.int32);
    auto b = int16_column(*one("c", c.in), "c");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ((*b)->type_id(), arrow::Type::INT16);
    EXPECT_EQ(ints(*b), c.int16);
  }
  // i32 has two rows, so the absent column gives two nulls.
  EXPECT_EQ(ints(*int32_column(*one("c", i32), "gone")), (Ints{null, null}));

  auto refused = int32_column(
      *one("s", arrow::MakeArrayOfNull(arrow::struct_({arrow::field("a", arrow::int8())}), 1).ValueOrDie()), "s");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("unexpected non-Int32 type for SHOW response column \"s\": "))
      << refused.error().message;
  // A struct without fields is refused as well, and the message names the width asked for.
  auto refused16 = int16_column(*one("s", arrow::MakeArrayOfNull(arrow::struct_({}), 1).ValueOrDie()), "s");
  ASSERT_FALSE(refused16);
  EXPECT_TRUE(refused16.error().message.starts_with("unexpected non-Int16 type for SHOW response column \"s\": "));
}

TEST(Columns, RemarksAndYesNo) {
  // The helper takes no column name: it reads "remarks" and gives an empty string both for a null
  // and for a batch without that column.
  EXPECT_EQ(texts(*utf8_column_or_empty(*one("remarks", strs({"r", null})))), (Texts{"r", ""}));
  EXPECT_EQ(texts(*utf8_column_or_empty(*one("other", strs({"r", null})))), (Texts{"", ""}));
  EXPECT_EQ((*utf8_column_or_empty(*one("remarks", strs({"r", null}))))->null_count(), 0);

  const auto flags = one("f", strs({"true", "false", "TRUE", null, "yes"}));
  // Exact lower-case "true" and "false" are translated; "TRUE", "yes" and null take the default. A
  // missing column, as "g" below, takes it in all five rows.
  EXPECT_EQ(texts(*bool_string_to_yn_with_default(*flags, "f", "")), (Texts{"YES", "NO", "", "", ""}));
  EXPECT_EQ(texts(*bool_string_to_yn_with_default(*flags, "g", "NO")), (Texts{"NO", "NO", "NO", "NO", "NO"}));
  EXPECT_EQ(texts(*bool_string_to_yn_with_default(*one("f", bools({true, false, null})), "f", "?")),
            (Texts{"YES", "NO", "?"}));

  EXPECT_EQ(texts(*constant_utf8(2, "T")), (Texts{"T", "T"}));
  EXPECT_EQ(texts(*constant_utf8(2, std::nullopt)), (Texts{null, null}));
  // The argument is the number of rows, not a value.
  EXPECT_EQ((*null_int8(3))->type_id(), arrow::Type::INT8);
  EXPECT_EQ((*null_int8(3))->null_count(), 3);
  // Lookup respects case, and an absent name gives nullopt, which is distinct from index 0.
  EXPECT_EQ(column_index(*flags->schema(), "f"), 0);
  EXPECT_EQ(column_index(*flags->schema(), "F"), std::nullopt);
}

}  // namespace
}  // namespace quillmarsh::metadata::thrift_shape
