/*
 * Pins the Arrow schemas that the layout getters hand out and the checks make_layout_batch runs
 * against them. One hand-written table of expected layouts drives both the shape test and the
 * identity test across threads, so an entry added there is covered by both. A further test fixes
 * single fields whose type or position is easy to get wrong. The last one feeds make_layout_batch
 * columns that break a layout, compares the full error text, and ends with a batch that fits.
 */
#include "metadata/thrift_shape/layouts.h"

#include <thread>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "metadata/thrift_shape/columns.h"
#include "metadata/thrift_shape/batches.h"

namespace quillmarsh::metadata::thrift_shape {
namespace {

using namespace quillmarsh::testing;

// The expected values are literals kept apart from the getter, so a changed field count or
// nullability fails the test until this table is changed too.
struct Layout {
  const char* name;
  // Held as a function pointer, so building the table calls no getter. The thread test depends on
  // this: the calls have to happen inside its threads.
  std::shared_ptr<arrow::Schema> (*get)();
  int fields;
  // Fields that must not hold nulls, in layout order.
  std::vector<std::string> non_nullable;
};

// A function-local static is initialised once even if several threads arrive together, so the
// racing threads below can call this without a lock.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"catalogs", GET_CATALOGS_SCHEMA, 1, {}},
      {"schemas", GET_SCHEMAS_SCHEMA, 2, {"TABLE_SCHEM"}},
      {"tables", GET_TABLES_SCHEMA, 10, {"TABLE_NAME", "TABLE_TYPE"}},
      {"columns",
       GET_COLUMNS_SCHEMA,
       23,
       {"TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "NULLABLE", "IS_NULLABLE", "IS_AUTO_INCREMENT"}},
      {"primary keys", GET_PRIMARY_KEYS_SCHEMA, 6, {"TABLE_NAME", "COLUMN_NAME"}},
      {"cross reference",
       GET_CROSS_REFERENCE_SCHEMA,
       14,
       {"PKTABLE_NAME", "PKCOLUMN_NAME", "FKTABLE_NAME", "FKCOLUMN_NAME"}},
      {"functions", GET_FUNCTIONS_SCHEMA, 6, {"FUNCTION_NAME"}},
      {"procedures", GET_PROCEDURES_SCHEMA, 9, {"PROCEDURE_NAME"}},
      {"procedure columns",
       GET_PROCEDURE_COLUMNS_SCHEMA,
       20,
       {"PROCEDURE_NAME", "COLUMN_TYPE", "DATA_TYPE", "NULLABLE", "ORDINAL_POSITION"}},
  };
  return all;
}

TEST(Layouts, FieldCountsNullabilityAndNoMetadata) {
  for (const auto& l : layouts()) {
    SCOPED_TRACE(l.name);
    const auto s = l.get();
    EXPECT_EQ(s->num_fields(), l.fields);
    EXPECT_EQ(s->metadata(), nullptr);
    // Gathered in field order and compared as a vector, so a non-nullable field that moves past
    // another one fails as surely as one that changes its flag.
    std::vector<std::string> non_nullable;
    for (const auto& f : s->fields()) {
      EXPECT_EQ(f->metadata(), nullptr) << f->name();
      const auto id = f->type()->id();
      // These four types are the whole set a layout may use; a 64-bit integer field, for example,
      // would fail here.
      EXPECT_TRUE(id == arrow::Type::STRING || id == arrow::Type::INT8 || id == arrow::Type::INT16 ||
                  id == arrow::Type::INT32)
          << f->ToString();
      if (!f->nullable()) non_nullable.push_back(f->name());
    }
    EXPECT_EQ(non_nullable, l.non_nullable);
  }
}

TEST(Layouts, TypesThatDifferFromTheObvious) {
  const auto schemas = GET_SCHEMAS_SCHEMA();
  EXPECT_EQ(schemas->field(0)->name(), "TABLE_SCHEM");
  EXPECT_EQ(schemas->field(1)->name(), "TABLE_CATALOG");

  const auto columns = GET_COLUMNS_SCHEMA();
  EXPECT_EQ(columns->GetFieldByName("BUFFER_LENGTH")->type()->id(), arrow::Type::INT8);
  EXPECT_EQ(columns->GetFieldByName("SOURCE_DATA_TYPE")->type()->id(), arrow::Type::INT16);
  EXPECT_EQ(columns->GetFieldByName("NULLABLE")->type()->id(), arrow::Type::INT32);
  // GetFieldIndex gives -1 for a name that is not in the schema. With 23 fields, index 22 below is
  // the last one, so the layout ends at IS_AUTO_INCREMENT.
  EXPECT_EQ(columns->GetFieldIndex("IS_GENERATEDCOLUMN"), -1);
  EXPECT_EQ(columns->field(22)->name(), "IS_AUTO_INCREMENT");

  const auto procs = GET_PROCEDURES_SCHEMA();
  EXPECT_EQ(procs->field(3)->name(), "RESERVED1");
  EXPECT_EQ(procs->field(3)->type()->id(), arrow::Type::STRING);

  const auto params = GET_PROCEDURE_COLUMNS_SCHEMA();
  EXPECT_EQ(params->GetFieldByName("SCALE")->type()->id(), arrow::Type::INT16);
  EXPECT_EQ(params->GetFieldByName("RADIX")->type()->id(), arrow::Type::INT16);
  EXPECT_EQ(params->GetFieldByName("COLUMN_TYPE")->type()->id(), arrow::Type::INT16);
  EXPECT_TRUE(params->GetFieldByName("COLUMN_NAME")->nullable());

  const auto xref = GET_CROSS_REFERENCE_SCHEMA();
  EXPECT_EQ(xref->GetFieldByName("DEFERRABILITY")->type()->id(), arrow::Type::INT16);
  EXPECT_EQ(xref->GetFieldByName("UPDATE_RULE")->type()->id(), arrow::Type::INT16);
}

TEST(Layouts, OneSchemaObjectPerProcessEvenWhenFirstUseRaces) {
  // Each thread takes every layout; all must see the same objects. (The
  // statics may already be built by the test above; the identity holds
  // either way.)
  constexpr int kThreads = 8;
  // Sized before the threads start, and each thread appends only to its own element. Growing the
  // outer vector while they run would move those elements.
  std::vector<std::vector<arrow::Schema*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Raw pointers are stored so that the comparison below is by address; two equal copies of a
      // schema would not pass.
      for (const auto& l : layouts()) seen[static_cast<size_t>(t)].push_back(l.get().get());
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<size_t>(t)], seen[0]);
  EXPECT_EQ(GET_TABLES_SCHEMA().get(), GET_TABLES_SCHEMA().get());
}

TEST(Layouts, BatchesThatBreakTheLayoutAreRefused) {
  // NULLABLE of the columns layout holds a null.
  auto cols = std::vector<ArrayPtr>();
  // Every field gets one null, so all seven non-nullable fields are broken. The error names
  // TABLE_NAME, the first of them in layout order.
  for (const auto& f : GET_COLUMNS_SCHEMA()->fields()) {
    cols.push_back(arrow::MakeArrayOfNull(f->type(), 1).ValueOrDie());
  }
  auto r = make_layout_batch(GET_COLUMNS_SCHEMA(), cols, 1, "reshape columns");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::DataLoss);
  EXPECT_EQ(r.error().message, "reshape columns: column TABLE_NAME is declared non-nullable but holds 1 nulls");

  // TABLE_NAME of the tables layout holds a null.
  auto tables = make_layout_batch(GET_TABLES_SCHEMA(),
                                  {strs({"c"}), strs({"s"}), strs({null}), strs({"TABLE"}), strs({""}), strs({null}),
                                   strs({null}), strs({null}), strs({null}), strs({null})},
                                  1, "reshape tables");
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().message, "reshape tables: column TABLE_NAME is declared non-nullable but holds 1 nulls");

  // Wrong count and wrong type.
  auto few = make_layout_batch(GET_CATALOGS_SCHEMA(), {}, 0, "reshape catalogs");
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message, "reshape catalogs: the layout has 1 columns, 0 were built");
  auto typed = make_layout_batch(GET_CATALOGS_SCHEMA(), {nums<arrow::Int32Builder>({1})}, 1, "reshape catalogs");
  ASSERT_FALSE(typed);
  // Row count and nulls are fine here, so the type alone causes the refusal.
  EXPECT_EQ(typed.error().message, "reshape catalogs: column TABLE_CAT has type int32, the layout declares string");

  // TABLE_CAT is nullable, so the null passes, and the batch carries the shared schema object
  // itself rather than a copy.
  auto ok = make_layout_batch(GET_CATALOGS_SCHEMA(), {strs({null, "x"})}, 2, "reshape catalogs");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->schema().get(), GET_CATALOGS_SCHEMA().get());
}

}  // namespace
}  // namespace quillmarsh::metadata::thrift_shape
