// Column, key and routine listings.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "metadata/thrift_shape/batches.h"
#include "metadata/thrift_shape/layouts.h"
#include "metadata/thrift_shape/reshape.h"

namespace quillmarsh::metadata::thrift_shape {
namespace {

using namespace quillmarsh::testing;

// Each row takes a different path through the conversions: row 0 is fully filled, row 1 has a size
// beyond 32 bits, row 2 has the flag in upper case and empty remarks, and row 3 has a null flag
// and an unlisted type. The memory test reuses this batch.
BatchPtr show_columns() {
  return batch({{"catalogName", strs({"c", "c", "c", "c"})},
                {"namespace", strs({"s", "s", "s", "s"})},
                {"tableName", strs({"t", "t", "t", "t"})},
                {"col_name", strs({"a", "b", "c", "d"})},
                {"columnType", strs({"decimal(10,2)", "STRING", "ARRAY<INT>", "GEOGRAPHY"})},
                {"columnSize", nums<arrow::Int64Builder>({10, 3000000000LL, null, 1})},
                {"decimalDigits", nums<arrow::Int32Builder>({2, null, null, null})},
                {"radix", nums<arrow::Int32Builder>({10, null, null, null})},
                {"ordinalPosition", nums<arrow::Int32Builder>({0, 1, 2, 3})},
                {"isNullable", strs({"true", "false", "TRUE", null})},
                {"remarks", strs({"r", null, "", "x"})},
                {"isAutoIncrement", strs({"true", "false", null, "yes"})}});
}

TEST(ReshapeColumns, FromServerColumns) {
  // The catalog argument is only a fallback. This batch has its own catalogName, so "other" must
  // not show up in TABLE_CAT.
  auto r = reshape_columns(*show_columns(), "other");
  ASSERT_TRUE(r) << r.error().message;
  const auto& b = *r;
  EXPECT_EQ(b->schema().get(), GET_COLUMNS_SCHEMA().get());
  EXPECT_EQ(col(b, "TABLE_CAT"), (Texts{"c", "c", "c", "c"}));
  // Codes are worked out from the type text: parameters and element types are ignored, so
  // decimal(10,2) gives 3 and ARRAY<INT> gives 2003. GEOGRAPHY ends at 1111, the same code a null
  // type gets in the procedure columns test.
  EXPECT_EQ(num(b, "DATA_TYPE"), (Ints{3, 12, 2003, 1111}));
  EXPECT_EQ(col(b, "TYPE_NAME"), (Texts{"decimal(10,2)", "STRING", "ARRAY<INT>", "GEOGRAPHY"}));
  // 3000000000 is above the Int32 maximum of 2147483647. The narrowing turns that one value into
  // null and leaves the rest of the batch usable.
  EXPECT_EQ(num(b, "COLUMN_SIZE"), (Ints{10, null, null, 1}));  // too large for 32 bits: null
  EXPECT_EQ(num(b, "DECIMAL_DIGITS"), (Ints{2, null, null, null}));
  EXPECT_EQ(num(b, "NUM_PREC_RADIX"), (Ints{10, null, null, null}));
  // The flag text is matched with its case: "true" gives 1, "false" gives 0, and both "TRUE" and
  // null fall to 2.
  EXPECT_EQ(num(b, "NULLABLE"), (Ints{1, 0, 2, 2}));
  // Follows NULLABLE row by row: 1 is YES, 0 is NO, and 2 is an empty string, because the layout
  // forbids a null here.
  EXPECT_EQ(col(b, "IS_NULLABLE"), (Texts{"YES", "NO", "", ""}));
  // A null remark becomes an empty string for columns, whereas the function listing keeps it null.
  EXPECT_EQ(col(b, "REMARKS"), (Texts{"r", "", "", "x"}));
  EXPECT_EQ(num(b, "ORDINAL_POSITION"), (Ints{0, 1, 2, 3}));  // as the server numbers them
  // Anything other than "true" gives NO, including null and "yes", so this non-nullable column has
  // a value in every row.
  EXPECT_EQ(col(b, "IS_AUTO_INCREMENT"), (Texts{"YES", "NO", "NO", "NO"}));
  // The server batch has no source for these fields, so a null count of 4 means that all four rows
  // are null.
  for (const char* n : {"BUFFER_LENGTH", "COLUMN_DEF", "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH",
                        "SCOPE_CATALOG", "SCOPE_SCHEMA", "SCOPE_TABLE", "SOURCE_DATA_TYPE"}) {
    EXPECT_EQ(b->GetColumnByName(n)->null_count(), 4) << n;
  }
}

// Covers optional server columns that are absent. Each gets a default its layout field allows: the
// call's catalog, NO, an empty string or null.
TEST(ReshapeColumns, MissingColumnsAndBooleanFlags) {
  const auto minimal = batch({{"tableName", strs({"t", "t"})},
                              {"col_name", strs({"a", "b"})},
                              {"columnType", strs({"INT", "BIGINT"})},
                              {"isNullable", bools({true, false})}});
  auto r = reshape_columns(*minimal, "main");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(col(*r, "TABLE_CAT"), (Texts{"main", "main"}));
  // A boolean column gives the same results as the texts "true" and "false" above, so either form
  // of the flag is accepted.
  EXPECT_EQ(num(*r, "NULLABLE"), (Ints{1, 0}));
  EXPECT_EQ(col(*r, "IS_NULLABLE"), (Texts{"YES", "NO"}));
  EXPECT_EQ(col(*r, "IS_AUTO_INCREMENT"), (Texts{"NO", "NO"}));
  EXPECT_EQ(col(*r, "REMARKS"), (Texts{"", ""}));
  EXPECT_EQ(num(*r, "COLUMN_SIZE"), (Ints{null, null}));
  EXPECT_EQ(num(*r, "ORDINAL_POSITION"), (Ints{null, null}));

  const auto no_flags = batch({{"tableName", strs({"t"})}, {"col_name", strs({"a"})}, {"columnType", strs({"INT"})}});
  auto n = reshape_columns(*no_flags, std::nullopt);
  ASSERT_TRUE(n);
  // An absent flag column is treated like a null flag: 2 here and an empty string in IS_NULLABLE.
  EXPECT_EQ(num(*n, "NULLABLE"), (Ints{2}));
  EXPECT_EQ(col(*n, "IS_NULLABLE"), (Texts{""}));
  // With neither a catalogName column nor a catalog argument nothing is left to fill in, and
  // TABLE_CAT may be null.
  EXPECT_EQ(col(*n, "TABLE_CAT"), (Texts{null}));

  // Zero rows is a valid listing. The result still has to carry the complete shared layout so that
  // a caller can read its fields.
  auto empty = reshape_columns(*batch({{"tableName", strs({})}, {"col_name", strs({})}, {"columnType", strs({})}}),
                               std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->schema().get(), GET_COLUMNS_SCHEMA().get());
}

TEST(ReshapeColumns, RequiredColumnsMissingOrNull) {
  const std::vector<BatchPtr> bad = {
      batch({{"tableName", strs({"t"})}, {"columnType", strs({"INT"})}}),                            // no col_name
      batch({{"tableName", strs({"t"})}, {"col_name", strs({"a"})}, {"columnType", strs({null})}}),  // null type
      batch({{"col_name", strs({"a"})}, {"columnType", strs({"INT"})}}),                             // no tableName
  };
  // A required column that is absent and one that holds a null lead to the same error code and the
  // same prefix, so callers need not tell the two apart.
  for (const auto& b : bad) {
    auto r = reshape_columns(*b, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::DataLoss);
    EXPECT_TRUE(r.error().message.starts_with("reshape columns: ")) << r.error().message;
  }
  // A struct column cannot be read as an integer at all. That is an error even though its single
  // value is null, unlike a number out of range, which becomes null.
  auto bad_size = reshape_columns(*batch({{"tableName", strs({"t"})},
                                          {"col_name", strs({"a"})},
                                          {"columnType", strs({"INT"})},
                                          {"columnSize", arrow::MakeArrayOfNull(arrow::struct_({}), 1).ValueOrDie()}}),
                                  std::nullopt);
  ASSERT_FALSE(bad_size);
  EXPECT_TRUE(
      bad_size.error().message.starts_with("unexpected non-Int32 type for SHOW response column \"columnSize\""));
  // A union cannot be cast to a readable flag. The message names the server's column, isNullable,
  // and not a layout field, because the failure comes before the layout check.
  auto bad_flag = reshape_columns(
      *batch({{"tableName", strs({"t"})},
              {"col_name", strs({"a"})},
              {"columnType", strs({"INT"})},
              {"isNullable",
               arrow::MakeArrayOfNull(arrow::dense_union({arrow::field("a", arrow::int32())}), 1).ValueOrDie()}}),
      std::nullopt);
  ASSERT_FALSE(bad_flag);
  EXPECT_TRUE(bad_flag.error().message.starts_with("cast isNullable: ")) << bad_flag.error().message;
}

// Both key reshapings take no catalog argument, so catalogs can come only from the server batch or
// stay null.
TEST(ReshapeKeys, PrimaryAndForeign) {
  // keySeq arrives as 64-bit and out of order. The values are narrowed, and the rows are not
  // sorted by them.
  auto pk = reshape_primary_keys(*batch({{"namespace", strs({"s", "s"})},
                                         {"tableName", strs({"t", "t"})},
                                         {"col_name", strs({"b", "a"})},
                                         {"keySeq", nums<arrow::Int64Builder>({2, 1})}}));
  ASSERT_TRUE(pk) << pk.error().message;
  EXPECT_EQ((*pk)->schema().get(), GET_PRIMARY_KEYS_SCHEMA().get());
  EXPECT_EQ(col(*pk, "TABLE_CAT"), (Texts{null, null}));  // the call's catalog is not used
  EXPECT_EQ(col(*pk, "COLUMN_NAME"), (Texts{"b", "a"}));  // server order kept
  EXPECT_EQ(num(*pk, "KEY_SEQ"), (Ints{2, 1}));
  EXPECT_EQ(col(*pk, "PK_NAME"), (Texts{null, null}));
  // Without col_name the non-nullable COLUMN_NAME cannot be filled, so the layout refuses the
  // batch.
  auto pk_bad = reshape_primary_keys(*batch({{"tableName", strs({"t"})}}));
  ASSERT_FALSE(pk_bad);
  EXPECT_TRUE(pk_bad.error().message.starts_with("reshape primary_keys: ")) << pk_bad.error().message;

  // The columns with the parent prefix fill the PK side and the ones without it fill the FK side.
  // Swapping them would still give a valid batch, so the values differ on purpose: table p and
  // column id against table f and column pid.
  const auto fk_batch = batch({{"parentCatalogName", strs({"c"})},
                               {"parentNamespace", strs({"s"})},
                               {"parentTableName", strs({"p"})},
                               {"parentColName", strs({"id"})},
                               {"catalogName", strs({"c"})},
                               {"namespace", strs({"s"})},
                               {"tableName", strs({"f"})},
                               {"col_name", strs({"pid"})},
                               {"keySeq", nums<arrow::Int64Builder>({1})},
                               {"constraintName", strs({"fk1"})},
                               {"deferrability", nums<arrow::Int32Builder>({70000})}});
  auto fk = reshape_foreign_keys(*fk_batch);
  ASSERT_TRUE(fk) << fk.error().message;
  EXPECT_EQ((*fk)->schema().get(), GET_CROSS_REFERENCE_SCHEMA().get());
  EXPECT_EQ(col(*fk, "PKTABLE_NAME"), (Texts{"p"}));
  EXPECT_EQ(col(*fk, "FKCOLUMN_NAME"), (Texts{"pid"}));
  EXPECT_EQ(col(*fk, "FK_NAME"), (Texts{"fk1"}));
  EXPECT_EQ(col(*fk, "PK_NAME"), (Texts{null}));
  // The batch has no columns for the two rules or for the primary key's name. Those fields are
  // nullable, so their absence is no error.
  EXPECT_EQ(num(*fk, "UPDATE_RULE"), (Ints{null}));
  EXPECT_EQ(num(*fk, "DELETE_RULE"), (Ints{null}));
  // 70000 is above the Int16 maximum of 32767, so it becomes null, just as an oversized columnSize
  // does.
  EXPECT_EQ(num(*fk, "DEFERRABILITY"), (Ints{null}));  // out of Int16 range
  // parentTableName is absent, and PKTABLE_NAME must not be null.
  auto fk_bad = reshape_foreign_keys(
      *batch({{"parentColName", strs({"id"})}, {"tableName", strs({"f"})}, {"col_name", strs({"x"})}}));
  ASSERT_FALSE(fk_bad);
  EXPECT_TRUE(fk_bad.error().message.starts_with("reshape foreign_keys: ")) << fk_bad.error().message;
}

// One batch serves both reshapings, since functions and procedures are read from the same routine
// columns.
TEST(ReshapeRoutines, FunctionsAndProcedures) {
  const auto routines = batch({{"routine_catalog", strs({"c", "c"})},
                               {"routine_schema", strs({"s", "s"})},
                               {"routine_name", strs({"f1", "f2"})},
                               {"comment", strs({"doc", null})},
                               {"specific_name", strs({"f1_1", "f2_1"})}});
  auto f = reshape_functions(*routines);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ((*f)->schema().get(), GET_FUNCTIONS_SCHEMA().get());
  EXPECT_EQ(col(*f, "REMARKS"), (Texts{"doc", null}));  // nulls stay
  // No server column feeds this value; it is the constant 1 in each row, and PROCEDURE_TYPE below
  // behaves the same way.
  EXPECT_EQ(num(*f, "FUNCTION_TYPE"), (Ints{1, 1}));
  EXPECT_EQ(col(*f, "SPECIFIC_NAME"), (Texts{"f1_1", "f2_1"}));
  auto p = reshape_procedures(*routines);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->schema().get(), GET_PROCEDURES_SCHEMA().get());
  EXPECT_EQ(num(*p, "PROCEDURE_TYPE"), (Ints{1, 1}));
  EXPECT_EQ(col(*p, "RESERVED2"), (Texts{null, null}));
  EXPECT_EQ(col(*p, "PROCEDURE_NAME"), (Texts{"f1", "f2"}));

  // A null name and an absent name column are both refused, one tried through functions and the
  // other through procedures.
  const auto unnamed = batch({{"routine_name", strs({null})}});
  EXPECT_TRUE(reshape_functions(*unnamed).error().message.starts_with("reshape functions: "));
  EXPECT_TRUE(
      reshape_procedures(*batch({{"comment", strs({"x"})}})).error().message.starts_with("reshape procedures: "));
  // With no rows there can be no null name, so the empty listing passes the check that refused the
  // batch above.
  auto empty = reshape_functions(*batch({{"routine_name", strs({})}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
}

// Six parameters, each with its own mix of mode, result flag and type. The expected lists below
// are read by position, so row n of the input matches entry n.
TEST(ReshapeRoutines, ProcedureColumns) {
  const auto params = batch({{"specific_catalog", strs({"c", "c", "c", "c", "c", "c"})},
                             {"specific_schema", strs({"s", "s", "s", "s", "s", "s"})},
                             {"specific_name", strs({"p", "p", "p", "p", "p", "p"})},
                             {"parameter_name", strs({"r", "o", "i", "io", "low", null})},
                             {"parameter_mode", strs({"OUT", "OUT", "IN", "INOUT", "in", null})},
                             {"is_result", strs({"YES", "NO", "no", null, "Yes", "yess"})},
                             {"data_type", strs({"decimal(10, 2)", "DOUBLE", "float", "INT", null, "Numeric"})},
                             {"numeric_precision", nums<arrow::Int32Builder>({10, 15, 7, 10, null, null})},
                             {"numeric_scale", nums<arrow::Int64Builder>({2, null, null, 0, null, 40000})},
                             {"character_octet_length", nums<arrow::Int32Builder>({null, null, null, null, 8, null})},
                             {"ordinal_position", nums<arrow::Int32Builder>({0, 1, 2, 3, 4, 5})},
                             {"comment", strs({"c", null, null, null, null, null})}});
  auto r = reshape_procedure_columns(*params);
  ASSERT_TRUE(r) << r.error().message;
  const auto& b = *r;
  EXPECT_EQ(b->schema().get(), GET_PROCEDURE_COLUMNS_SCHEMA().get());
  // A result flag of yes in any case gives 5 and outranks the mode, as the "low" row shows with
  // "Yes" and "in". Otherwise OUT gives 4, IN gives 1 and INOUT gives 2. "yess" is not a yes, and
  // with a null mode that row falls to 0.
  EXPECT_EQ(num(b, "COLUMN_TYPE"), (Ints{5, 4, 1, 2, 5, 0}));
  // Type names match without regard to case and without their parameters, so "decimal(10, 2)" and
  // "Numeric" both give 3. A null type gives 1111.
  EXPECT_EQ(num(b, "DATA_TYPE"), (Ints{3, 8, 6, 4, 1111, 3}));
  EXPECT_EQ(col(b, "TYPE_NAME"), (Texts{"decimal(10, 2)", "DOUBLE", "float", "INT", null, "Numeric"}));
  // Derived from the type name and not from the precision column: 10 for decimal and numeric, 2
  // for DOUBLE and float, null for INT and for a null type.
  EXPECT_EQ(num(b, "RADIX"), (Ints{10, 2, 2, null, null, 10}));
  // A scale of 0 is kept as a real value, while 40000 does not fit Int16 and becomes null.
  EXPECT_EQ(num(b, "SCALE"), (Ints{2, null, null, 0, null, null}));
  EXPECT_EQ(num(b, "PRECISION"), (Ints{10, 15, 7, 10, null, null}));
  // Parameters carry no nullability in this listing, so every row gets 2 here and an empty string
  // in IS_NULLABLE.
  EXPECT_EQ(num(b, "NULLABLE"), (Ints{2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(col(b, "IS_NULLABLE"), (Texts{"", "", "", "", "", ""}));
  EXPECT_EQ(num(b, "CHAR_OCTET_LENGTH"), (Ints{null, null, null, null, 8, null}));
  EXPECT_EQ(col(b, "REMARKS"), (Texts{"c", null, null, null, null, null}));
  EXPECT_EQ(col(b, "SPECIFIC_NAME"), (Texts{"p", "p", "p", "p", "p", "p"}));
  EXPECT_EQ(b->GetColumnByName("LENGTH")->null_count(), 6);

  // Without is_result and parameter_mode every kind is 0.
  auto bare = reshape_procedure_columns(
      *batch({{"specific_name", strs({"p"})}, {"ordinal_position", nums<arrow::Int32Builder>({0})}}));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(num(*bare, "COLUMN_TYPE"), (Ints{0}));
  // An absent data_type column counts as a null type and gives the same 1111.
  EXPECT_EQ(num(*bare, "DATA_TYPE"), (Ints{1111}));
  // The three batches lack the ordinal, lack the name, and hold an ordinal text that is not a
  // number. All of them break a non-nullable field.
  for (const auto& bad :
       {batch({{"specific_name", strs({"p"})}}), batch({{"ordinal_position", nums<arrow::Int32Builder>({0})}}),
        batch({{"specific_name", strs({"p"})}, {"ordinal_position", strs({"x"})}})}) {
    auto e = reshape_procedure_columns(*bad);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message.starts_with("reshape procedure_columns: ")) << e.error().message;
  }
}

// Every column a reshaping builds, converts, filters or sorts comes from the
// library's memory (util/arrow/memory.h): Arrow's default pool (mimalloc in
// the pyarrow wheel) keeps locks that fork() does not take.
TEST(ReshapeMemory, NothingComesFromArrowsDefaultPool) {
  // Server columns of other types than the layouts': numbers narrowed (one
  // out of range), text parsed, bytes read as text, columns missing.
  const auto columns_as_text = batch({{"col_name", strs({"a", "b"})},
                                      {"tableName", strs({"t", "t"})},
                                      {"columnType", strs({"INT", "STRING"})},
                                      {"columnSize", strs({"12", "x"})},
                                      {"ordinalPosition", strs({"0", "1"})},
                                      {"remarks", strs({null, "r"})}});
  // Binary instead of text, so that reshape_tables has to convert the names during the measured
  // part.
  arrow::BinaryBuilder bytes;
  ASSERT_TRUE(bytes.AppendValues({"t1", "t2"}).ok());
  const auto tables = batch({{"catalogName", strs({"c2", "c1"})},
                             {"namespace", strs({"s", null})},
                             {"tableName", bytes.Finish().ValueOrDie()},
                             {"tableType", strs({"TABLE", "VIEW"})}});
  const auto routines = batch({{"routine_name", strs({"f", "g"})}, {"comment", strs({"doc", null})}});
  const auto params = batch({{"specific_name", strs({"p", "p"})},
                             {"parameter_mode", strs({"IN", "OUT"})},
                             {"is_result", strs({"NO", "YES"})},
                             {"data_type", strs({"INT", "DOUBLE"})},
                             {"ordinal_position", nums<arrow::Int64Builder>({0, 1})}});
  const auto keys = batch({{"col_name", strs({"id"})}, {"tableName", strs({"t"})}});
  const auto schemas = batch({{"databaseName", strs({"a", "b"})}});
  const auto columns = show_columns();

  // Read after all the inputs are built, because the test's own builders may use the default pool
  // and would spoil the difference.
  const int64_t before = arrow::default_memory_pool()->num_allocations();
  std::vector<Result<BatchPtr>> results;  // freed only after the count
  results.push_back(reshape_catalogs(*keys));
  results.push_back(reshape_schemas(*schemas, "main"));
  // Two allowed types and two rows out of order make both the filter and the sort do real work
  // here.
  results.push_back(reshape_tables(*tables, "main", std::vector<std::string>{"table", "view"}));
  results.push_back(reshape_columns(*columns, "main"));
  results.push_back(reshape_columns(*columns_as_text, std::nullopt));
  results.push_back(reshape_primary_keys(*keys));
  results.push_back(reshape_functions(*routines));
  results.push_back(reshape_procedures(*routines));
  results.push_back(reshape_procedure_columns(*params));
  // Success is checked before the count, since a reshaping that stopped early with an error could
  // reach zero without doing its allocations.
  for (size_t i = 0; i < results.size(); ++i) ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message;
  // The counter is a running total of allocations, so a temporary buffer that was already released
  // still shows up.
  EXPECT_EQ(arrow::default_memory_pool()->num_allocations() - before, 0);
}

}  // namespace
}  // namespace quillmarsh::metadata::thrift_shape
