/*
 * Checks how catalog, schema and table listings are turned into their layouts, how tables are
 * sorted, and which server errors count as a missing object. Small batches shaped like SHOW
 * responses go through a reshaping, and the resulting columns are compared row by row.
 * reshape_tables also filters by type and sorts, so its expected values stand in sorted order and
 * not in input order. Error cases compare the message prefix, which tells a broken layout from a
 * column that cannot be read.
 */
#include "metadata/thrift_shape/reshape.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "metadata/thrift_shape/batches.h"
#include "metadata/thrift_shape/layouts.h"

namespace quillmarsh::metadata::thrift_shape {
namespace {

using namespace quillmarsh::testing;

TEST(ReshapeCatalogsAndSchemas, Columns) {
  auto cats = reshape_catalogs(*batch({{"catalog", strs({"main", null})}}));
  ASSERT_TRUE(cats);
  EXPECT_EQ((*cats)->schema().get(), GET_CATALOGS_SCHEMA().get());
  EXPECT_EQ(col(*cats, "TABLE_CAT"), (Texts{"main", null}));
  // No "catalog" column: null rows, no error (TABLE_CAT is nullable).
  EXPECT_EQ(col(*reshape_catalogs(*batch({{"other", strs({"x"})}})), "TABLE_CAT"), (Texts{null}));

  const auto one_catalog = batch({{"databaseName", strs({"a", "b"})}});
  // A listing of one catalog has no catalog column, so the value from the call fills every row, or
  // null if the call gave none.
  EXPECT_EQ(col(*reshape_schemas(*one_catalog, "main"), "TABLE_CATALOG"), (Texts{"main", "main"}));
  EXPECT_EQ(col(*reshape_schemas(*one_catalog, std::nullopt), "TABLE_CATALOG"), (Texts{null, null}));
  const auto all = batch({{"databaseName", strs({"a"})}, {"catalog", strs({"server"})}});
  auto s = reshape_schemas(*all, "asked");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->schema().get(), GET_SCHEMAS_SCHEMA().get());
  EXPECT_EQ(col(*s, "TABLE_SCHEM"), (Texts{"a"}));
  // The server's own value wins over the "asked" argument.
  EXPECT_EQ(col(*s, "TABLE_CATALOG"), (Texts{"server"}));

  // A null schema name and an absent databaseName column both break TABLE_SCHEM, which must not be
  // null.
  for (const auto& bad : {batch({{"databaseName", strs({"a", null})}}), batch({{"catalog", strs({"c"})}})}) {
    auto r = reshape_schemas(*bad, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::DataLoss);
    EXPECT_TRUE(r.error().message.starts_with("reshape schemas: ")) << r.error().message;
  }
}

// Rows are deliberately unsorted and include a null schema, so that each sort key decides at least
// one place in the result.
BatchPtr show_tables() {
  return batch({{"catalogName", strs({"c2", "c1", "c1", "c1"})},
                {"namespace", strs({"s", "s", null, "s"})},
                {"tableName", strs({"t", "v", "t", "a"})},
                {"tableType", strs({"TABLE", "VIEW", "TABLE", "TABLE"})},
                {"remarks", strs({"r", null, "", "x"})}});
}

TEST(ReshapeTables, ColumnsDefaultsAndOrder) {
  auto r = reshape_tables(*show_tables(), "ignored", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  const auto& b = *r;
  EXPECT_EQ(b->schema().get(), GET_TABLES_SCHEMA().get());
  // Sorted by type, then catalog, schema (nulls first), name.
  EXPECT_EQ(col(b, "TABLE_TYPE"), (Texts{"TABLE", "TABLE", "TABLE", "VIEW"}));
  // The input rows come out in the order 2, 3, 0, 1. Rows 2 and 3 share TABLE and c1, and the null
  // schema goes first; row 0 follows with c2; row 1 is last because VIEW sorts after TABLE,
  // although its catalog is c1.
  EXPECT_EQ(col(b, "TABLE_CAT"), (Texts{"c1", "c1", "c2", "c1"}));
  EXPECT_EQ(col(b, "TABLE_SCHEM"), (Texts{null, "s", "s", "s"}));
  EXPECT_EQ(col(b, "TABLE_NAME"), (Texts{"t", "a", "t", "v"}));
  EXPECT_EQ(col(b, "REMARKS"), (Texts{"", "x", "r", ""}));
  for (const char* n : {"TYPE_CAT", "TYPE_SCHEM", "TYPE_NAME", "SELF_REFERENCING_COL_NAME", "REF_GENERATION"}) {
    EXPECT_EQ(b->GetColumnByName(n)->null_count(), 4) << n;
  }

  // No catalogName, tableType or remarks: the call's catalog, "TABLE", "".
  const auto bare = batch({{"namespace", strs({"s"})}, {"tableName", nums<arrow::Int64Builder>({42})}});
  auto d = reshape_tables(*bare, "main", std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(col(*d, "TABLE_CAT"), (Texts{"main"}));
  // The name arrives as Int64 42 and is converted to text.
  EXPECT_EQ(col(*d, "TABLE_NAME"), (Texts{"42"}));
  EXPECT_EQ(col(*d, "TABLE_TYPE"), (Texts{"TABLE"}));
  EXPECT_EQ(col(*d, "REMARKS"), (Texts{""}));
  EXPECT_EQ(col(*reshape_tables(*bare, std::nullopt, std::nullopt), "TABLE_CAT"), (Texts{null}));
}

TEST(ReshapeTables, TypeFilter) {
  // Wraps even an empty list in an engaged optional. The difference matters: nullopt keeps every
  // table, an empty list keeps none.
  const auto types = [](std::vector<std::string> v) { return std::optional<std::vector<std::string>>(v); };
  auto views = reshape_tables(*show_tables(), std::nullopt, types({"view"}));
  ASSERT_TRUE(views);
  EXPECT_EQ(col(*views, "TABLE_NAME"), (Texts{"v"}));
  auto both = reshape_tables(*show_tables(), std::nullopt, types({"View", "tAbLe"}));
  EXPECT_EQ((*both)->num_rows(), 4);
  auto none = reshape_tables(*show_tables(), std::nullopt, types({}));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_EQ((*none)->schema().get(), GET_TABLES_SCHEMA().get());
  // ASCII case only: the sharp s does not fold.
  const auto odd = batch({{"tableName", strs({"t"})},
                          {"tableType", strs({"STRA\xC3\x9F"
                                              "E"})}});
  // The ASCII letters match in either case while the two bytes of the sharp s are compared as they
  // are. The literal is split because a following E would be read as another hex digit of the
  // escape.
  EXPECT_EQ((*reshape_tables(*odd, std::nullopt,
                             types({"stra\xC3\x9F"
                                    "e"})))
                ->num_rows(),
            1);
  EXPECT_EQ((*reshape_tables(*odd, std::nullopt, types({"STRASSE"})))->num_rows(), 0);
}

TEST(ReshapeTables, NullsWhereTheLayoutForbidsThem) {
  const std::vector<BatchPtr> bad = {
      batch({{"tableName", strs({"t", null})}}),
      batch({{"namespace", strs({"s"})}}),
      batch({{"tableName", strs({"t"})}, {"tableType", strs({null})}}),
  };
  for (const auto& b : bad) {
    auto r = reshape_tables(*b, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::DataLoss);
    // The short prefix fits both TABLE_NAME and TABLE_TYPE. A null inside an existing tableType
    // column is an error; the default "TABLE" applies only when the whole column is absent.
    EXPECT_TRUE(r.error().message.starts_with("reshape tables: column TABLE_")) << r.error().message;
  }
  auto wrong = reshape_tables(*batch({{"tableName", arrow::MakeArrayOfNull(arrow::struct_({}), 1).ValueOrDie()}}),
                              std::nullopt, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("unexpected non-Utf8 type for SHOW response column \"tableName\""));
}

TEST(SortTables, SmallBatchesUnchangedAndTypeFirst) {
  auto one = reshape_tables(*batch({{"tableName", strs({"t"})}}), "c", std::nullopt);
  ASSERT_TRUE(one);
  auto same = sort_tables(*one);
  ASSERT_TRUE(same);
  // Compares addresses: a batch of one row is handed back as the same object and not rebuilt.
  EXPECT_EQ(same->get(), one->get());

  auto two = reshape_tables(*batch({{"catalogName", strs({"a", "z"})},
                                    {"namespace", strs({"a", "z"})},
                                    {"tableName", strs({"a", "z"})},
                                    {"tableType", strs({"VIEW", "TABLE"})}}),
                            std::nullopt, std::nullopt);
  // Every other key would put "a" first, so this order shows that the type is compared before
  // them.
  EXPECT_EQ(col(*two, "TABLE_NAME"), (Texts{"z", "a"}));
  // Byte order: upper case before lower case, ASCII before multi-byte.
  auto bytes = reshape_tables(*batch({{"tableName", strs({"b", "\xC3\xA9", "B", "a"})}}), "c", std::nullopt);
  // The first bytes are 0x42, 0x61, 0x62 and 0xC3, which is the expected order.
  EXPECT_EQ(col(*bytes, "TABLE_NAME"), (Texts{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(sort_tables_batch(*bytes)->get()->num_rows(), 4);
}

TEST(ObjectNotFound, SqlStateOrMessageMarkers) {
  // Builds an error from just a state and a message, so each case below shows which of the two
  // decides.
  const auto err = [](std::optional<std::string> state, std::string message) {
    Error e = Error::make(ErrorCode::SqlError).with_message(message);
    e.sql_state = std::move(state);
    return e;
  };
  EXPECT_TRUE(is_object_not_found(err("42704", "")));
  EXPECT_TRUE(is_object_not_found(err(std::nullopt, "oops [SCHEMA_NOT_FOUND] The schema `x` cannot be found")));
  EXPECT_TRUE(is_object_not_found(err("42P01", "[TABLE_OR_VIEW_NOT_FOUND] t")));
  EXPECT_TRUE(is_object_not_found(err(std::nullopt, "[NO_SUCH_CATALOG_EXCEPTION] c")));
  EXPECT_TRUE(is_object_not_found(err(std::nullopt, "INVALID_PARAMETER_VALUE: c does not exist.")));
  // Markers are matched with their case.
  EXPECT_FALSE(is_object_not_found(err(std::nullopt, "schema_not_found in lower case")));
  EXPECT_FALSE(is_object_not_found(err("42501", "[INSUFFICIENT_PERMISSIONS] denied")));
  Error code_only = err(std::nullopt, "no marker here");
  code_only.error_code = "SCHEMA_NOT_FOUND";
  // The separate error_code field is not consulted, even when it holds a known marker.
  EXPECT_FALSE(is_object_not_found(code_only));
}

}  // namespace
}  // namespace quillmarsh::metadata::thrift_shape
