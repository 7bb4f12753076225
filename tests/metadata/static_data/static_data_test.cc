/*
 * Checks the fixed type list and the table type list, each handed out by a reader as one batch.
 * drain() takes a Runtime and a reader and gives back the batches. Schemas are compared by
 * pointer: the schema functions return one shared object, and the batches must carry that same
 * object. The last test watches Arrow's default pool while readers are made.
 */
#include "metadata/static_data/static_data.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "metadata/schemas/schemas.h"
#include "support/reader_helpers.h"

namespace quillmarsh::metadata::static_data {
namespace {

using quillmarsh::testing::drain;

TEST(LocalLayouts, TypeInfoAndTableTypes) {
  const auto ti = schemas::TYPE_INFO_SCHEMA();
  EXPECT_EQ(ti->num_fields(), 18);
  for (const auto& f : ti->fields()) EXPECT_TRUE(f->nullable()) << f->name();
  EXPECT_EQ(ti->GetFieldByName("NULLABLE")->type()->id(), arrow::Type::INT16);
  EXPECT_EQ(ti->GetFieldByName("CASE_SENSITIVE")->type()->id(), arrow::Type::BOOL);
  // The schema carries no key-value metadata at all: a null pointer, not an empty map.
  EXPECT_EQ(ti->metadata(), nullptr);
  const auto tt = schemas::TABLE_TYPES_SCHEMA();
  ASSERT_EQ(tt->num_fields(), 1);
  EXPECT_FALSE(tt->field(0)->nullable());
  EXPECT_EQ(tt.get(), schemas::TABLE_TYPES_SCHEMA().get());
  EXPECT_EQ(ti.get(), schemas::TYPE_INFO_SCHEMA().get());
}

// Reads one cell, with null as an empty optional so that it can be told from a real 0 or false. A
// must be the column's true array class and the column must exist, since the cast is unchecked and
// GetColumnByName gives null for an unknown name.
template <typename A>
auto value(const std::shared_ptr<arrow::RecordBatch>& b, const char* column, int64_t row) {
  const auto& a = static_cast<const A&>(*b->GetColumnByName(column));
  return a.IsNull(row) ? std::optional<decltype(a.Value(row))>() : a.Value(row);
}

TEST(TypeInfo, TwentyFixedRows) {
  auto rt = util::runtime::Runtime::create("static-test", 2);
  auto reader = type_info_reader();
  auto batches = drain(*rt, *reader);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  const auto& b = (*batches)[0];
  EXPECT_EQ(b->num_rows(), 20);
  EXPECT_EQ(b->num_columns(), 18);
  EXPECT_EQ(b->schema().get(), schemas::TYPE_INFO_SCHEMA().get());
  const auto& names = static_cast<const arrow::StringArray&>(*b->column(0));
  EXPECT_EQ(names.GetView(0), "VOID");
  // Rows 0 and 19 are the first and last of the 20, which pins both ends of the list.
  EXPECT_EQ(names.GetView(19), "INTERVAL_DAY_TIME");

  std::map<std::string, int64_t> row;
  // Lets the checks below find a type by name, whatever its position. Spell names as the batch
  // does: operator[] adds an unknown one with row 0, which is VOID.
  for (int64_t i = 0; i < names.length(); ++i) row[std::string(names.GetView(i))] = i;
  using I32 = arrow::Int32Array;
  using I16 = arrow::Int16Array;
  using B = arrow::BooleanArray;
  EXPECT_EQ(value<I32>(b, "DATA_TYPE", row["VOID"]), 0);
  EXPECT_EQ(value<I32>(b, "DATA_TYPE", row["BINARY"]), -2);
  // No precision is null rather than 0, whereas the two scales of DECIMAL below are real zeros.
  EXPECT_EQ(value<I32>(b, "PRECISION", row["BINARY"]), std::nullopt);
  EXPECT_EQ(value<I32>(b, "PRECISION", row["DECIMAL"]), 38);
  EXPECT_EQ(value<I32>(b, "NUM_PREC_RADIX", row["DECIMAL"]), 10);
  EXPECT_EQ(value<B>(b, "UNSIGNED_ATTRIBUTE", row["DECIMAL"]), false);
  EXPECT_EQ(value<I16>(b, "MINIMUM_SCALE", row["DECIMAL"]), 0);
  EXPECT_EQ(value<I16>(b, "MAXIMUM_SCALE", row["DECIMAL"]), 0);
  EXPECT_EQ(value<I32>(b, "PRECISION", row["FLOAT"]), 7);
  EXPECT_EQ(value<I32>(b, "NUM_PREC_RADIX", row["FLOAT"]), 10);
  EXPECT_EQ(value<I32>(b, "PRECISION", row["VARCHAR"]), std::nullopt);
  EXPECT_EQ(value<I32>(b, "NUM_PREC_RADIX", row["VARCHAR"]), std::nullopt);
  EXPECT_EQ(value<B>(b, "UNSIGNED_ATTRIBUTE", row["VARCHAR"]), true);
  EXPECT_EQ(value<B>(b, "CASE_SENSITIVE", row["VARCHAR"]), false);
  EXPECT_EQ(value<B>(b, "CASE_SENSITIVE", row["STRING"]), true);
  for (const char* t : {"ARRAY", "MAP", "STRUCT"}) EXPECT_EQ(value<I16>(b, "SEARCHABLE", row[t]), 0) << t;
  EXPECT_EQ(value<I16>(b, "SEARCHABLE", row["INT"]), 3);
  EXPECT_EQ(value<I32>(b, "DATA_TYPE", row["INTERVAL_YEAR_MONTH"]), 1111);
  for (const char* c :
       {"LITERAL_PREFIX", "LITERAL_SUFFIX", "CREATE_PARAMS", "LOCAL_TYPE_NAME", "SQL_DATA_TYPE", "SQL_DATETIME_SUB"}) {
    // 20 nulls in 20 rows: these columns are part of the layout but hold no value.
    EXPECT_EQ(b->GetColumnByName(c)->null_count(), 20) << c;
  }
  for (const char* c : {"TYPE_NAME", "DATA_TYPE", "NULLABLE", "CASE_SENSITIVE", "SEARCHABLE", "UNSIGNED_ATTRIBUTE",
                        "FIXED_PREC_SCALE", "AUTO_INCREMENT", "MINIMUM_SCALE", "MAXIMUM_SCALE"}) {
    EXPECT_EQ(b->GetColumnByName(c)->null_count(), 0) << c;
  }
  // 13 of 20 rows are null, so seven types state a precision, DECIMAL with 38 and FLOAT with 7
  // among them.
  EXPECT_EQ(b->GetColumnByName("PRECISION")->null_count(), 13);

  // A second reader: its own equal batch over the same schema object.
  auto again = drain(*rt, *type_info_reader());
  ASSERT_TRUE(again);
  EXPECT_NE((*again)[0].get(), b.get());
  EXPECT_TRUE((*again)[0]->Equals(*b));
  EXPECT_EQ((*again)[0]->schema().get(), b->schema().get());
}

TEST(TableTypes, NamesAsGiven) {
  auto rt = util::runtime::Runtime::create("static-test", 2);
  auto four = drain(*rt, *table_types_reader({"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"}));
  ASSERT_TRUE(four);
  ASSERT_EQ(four->size(), 1u);
  const auto& col = static_cast<const arrow::StringArray&>(*(*four)[0]->column(0));
  ASSERT_EQ(col.length(), 4);
  EXPECT_EQ(col.GetView(0), "SYSTEM TABLE");
  EXPECT_EQ(col.GetView(3), "METRIC_VIEW");
  EXPECT_EQ((*four)[0]->schema().get(), schemas::TABLE_TYPES_SCHEMA().get());

  auto empty = drain(*rt, *table_types_reader({}));
  ASSERT_TRUE(empty);
  // An empty list still gives one batch, with zero rows, so the schema arrives even without data.
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0]->num_rows(), 0);

  // Names are neither trimmed, folded nor merged: the trailing space survives, and three inputs
  // with VIEW twice make three rows.
  auto odd = drain(*rt, *table_types_reader({"Mixed Case ", "VIEW", "VIEW"}));
  const auto& o = static_cast<const arrow::StringArray&>(*(*odd)[0]->column(0));
  EXPECT_EQ(o.GetView(0), "Mixed Case ");
  EXPECT_EQ(o.length(), 3);
}

// The batches are built on the library's memory (util/arrow/memory.h):
// Arrow's default pool (mimalloc in the pyarrow wheel) keeps locks that
// fork() does not take.
TEST(StaticData, NothingComesFromArrowsDefaultPool) {
  // The pool serves the whole process and earlier tests may have used it, so the difference
  // matters, not the total. The counter counts requests, so a buffer freed at once would show too.
  // Test helpers that allocate from the default pool must stay out of this span.
  const int64_t before = arrow::default_memory_pool()->num_allocations();
  // Neither reader is drained, so the check covers what is allocated while they are made.
  const auto type_info = type_info_reader();
  const auto table_types = table_types_reader({"TABLE", "VIEW"});
  EXPECT_EQ(arrow::default_memory_pool()->num_allocations() - before, 0);
}

}  // namespace
}  // namespace quillmarsh::metadata::static_data
