/*
 * Builds the nine result schemas and keeps each in a function-local static, so callers share one
 * object and get a new shared_ptr to it. A constant at the end of the file calls the accessors
 * during static initialization, which leaves later calls with nothing to build. The reshape
 * functions pass a schema to make_layout_batch with their columns in the same order, so field
 * order, type and nullability here must change together with the column lists there.
 */
#include "metadata/thrift_shape/layouts.h"

#include <arrow/type.h>

namespace quillmarsh::metadata::thrift_shape {
namespace {

using arrow::int16;
using arrow::int32;
using arrow::int8;
using arrow::utf8;

// Passed as the `nullable` argument of f, hence false. A field marked with it makes
// make_layout_batch reject a batch that holds a null in that column.
constexpr bool kNotNull = false;

// Fields are nullable unless the caller says otherwise, so an unmarked field accepts the all-null
// column that a missing server column turns into.
std::shared_ptr<arrow::Field> f(const char* name, std::shared_ptr<arrow::DataType> type, bool nullable = true) {
  return arrow::field(name, std::move(type), nullable);
}

}  // namespace

std::shared_ptr<arrow::Schema> GET_CATALOGS_SCHEMA() {
  static const std::shared_ptr<arrow::Schema> s = arrow::schema({f("TABLE_CAT", utf8())});
  return s;
}

std::shared_ptr<arrow::Schema> GET_SCHEMAS_SCHEMA() {
  // The schema name comes before the catalog here, the reverse of the table and column layouts.
  // Both fields are Utf8, so swapping them in reshape_schemas would pass the type check and merely
  // put the values under the wrong names.
  static const std::shared_ptr<arrow::Schema> s =
      arrow::schema({f("TABLE_SCHEM", utf8(), kNotNull), f("TABLE_CATALOG", utf8())});
  return s;
}

std::shared_ptr<arrow::Schema> GET_TABLES_SCHEMA() {
  // sort_tables addresses the first four fields by position (3, 0, 1, 2), so moving them changes
  // the sort order without an error. The filter finds TABLE_TYPE by name instead. The last five
  // fields share one all-null Utf8 array in reshape_tables and have to keep that type.
  static const std::shared_ptr<arrow::Schema> s = arrow::schema({
      f("TABLE_CAT", utf8()),
      f("TABLE_SCHEM", utf8()),
      f("TABLE_NAME", utf8(), kNotNull),
      f("TABLE_TYPE", utf8(), kNotNull),
      f("REMARKS", utf8()),
      f("TYPE_CAT", utf8()),
      f("TYPE_SCHEM", utf8()),
      f("TYPE_NAME", utf8()),
      f("SELF_REFERENCING_COL_NAME", utf8()),
      f("REF_GENERATION", utf8()),
  });
  return s;
}

std::shared_ptr<arrow::Schema> GET_COLUMNS_SCHEMA() {
  // BUFFER_LENGTH is int8 and SOURCE_DATA_TYPE int16 among int32 neighbours. reshape_columns fills
  // them with null arrays of exactly those widths, and a type changed on one side only fails the
  // batch.
  static const std::shared_ptr<arrow::Schema> s = arrow::schema({
      f("TABLE_CAT", utf8()),
      f("TABLE_SCHEM", utf8()),
      f("TABLE_NAME", utf8(), kNotNull),
      f("COLUMN_NAME", utf8(), kNotNull),
      f("DATA_TYPE", int32(), kNotNull),
      f("TYPE_NAME", utf8(), kNotNull),
      f("COLUMN_SIZE", int32()),
      f("BUFFER_LENGTH", int8()),
      f("DECIMAL_DIGITS", int32()),
      f("NUM_PREC_RADIX", int32()),
      f("NULLABLE", int32(), kNotNull),
      f("REMARKS", utf8()),
      f("COLUMN_DEF", utf8()),
      f("SQL_DATA_TYPE", int32()),
      f("SQL_DATETIME_SUB", int32()),
      f("CHAR_OCTET_LENGTH", int32()),
      f("ORDINAL_POSITION", int32()),
      f("IS_NULLABLE", utf8(), kNotNull),
      f("SCOPE_CATALOG", utf8()),
      f("SCOPE_SCHEMA", utf8()),
      f("SCOPE_TABLE", utf8()),
      f("SOURCE_DATA_TYPE", int16()),
      f("IS_AUTO_INCREMENT", utf8(), kNotNull),
  });
  return s;
}

std::shared_ptr<arrow::Schema> GET_PRIMARY_KEYS_SCHEMA() {
  // KEY_SEQ and PK_NAME may be null, so a key without a sequence number or a constraint name is
  // still listed; a key without a table or column name fails the batch.
  static const std::shared_ptr<arrow::Schema> s = arrow::schema({
      f("TABLE_CAT", utf8()),
      f("TABLE_SCHEM", utf8()),
      f("TABLE_NAME", utf8(), kNotNull),
      f("COLUMN_NAME", utf8(), kNotNull),
      f("KEY_SEQ", int32()),
      f("PK_NAME", utf8()),
  });
  return s;
}

std::shared_ptr<arrow::Schema> GET_CROSS_REFERENCE_SCHEMA() {
  // The referenced (PK) side comes first and the referencing (FK) side second, with the same four
  // fields in each. Table and column names are required on both sides, while the rules, the names
  // of the constraints and the deferrability may be null.
  static const std::shared_ptr<arrow::Schema> s = arrow::schema({
      f("PKTABLE_CAT", utf8()),
      f("PKTABLE_SCHEM", utf8()),
      f("PKTABLE_NAME", utf8(), kNotNull),
      f("PKCOLUMN_NAME", utf8(), kNotNull),
      f("FKTABLE_CAT", utf8()),
      f("FKTABLE_SCHEM", utf8()),
      f("FKTABLE_NAME", utf8(), kNotNull),
      f("FKCOLUMN_NAME", utf8(), kNotNull),
      f("KEY_SEQ", int32()),
      f("UPDATE_RULE", int16()),
      f("DELETE_RULE", int16()),
      f("FK_NAME", utf8()),
      f("PK_NAME", utf8()),
      f("DEFERRABILITY", int16()),
  });
  return s;
}

std::shared_ptr<arrow::Schema> GET_FUNCTIONS_SCHEMA() {
  static const std::shared_ptr<arrow::Schema> s = arrow::schema({
      f("FUNCTION_CAT", utf8()),
      f("FUNCTION_SCHEM", utf8()),
      f("FUNCTION_NAME", utf8(), kNotNull),
      f("REMARKS", utf8()),
      f("FUNCTION_TYPE", int16()),
      f("SPECIFIC_NAME", utf8()),
  });
  return s;
}

std::shared_ptr<arrow::Schema> GET_PROCEDURES_SCHEMA() {
  // PROCEDURE_NAME is the one required field; the three RESERVED fields hold their places as
  // nullable Utf8, which keeps REMARKS at index 6.
  static const std::shared_ptr<arrow::Schema> s = arrow::schema({
      f("PROCEDURE_CAT", utf8()),
      f("PROCEDURE_SCHEM", utf8()),
      f("PROCEDURE_NAME", utf8(), kNotNull),
      f("RESERVED1", utf8()),
      f("RESERVED2", utf8()),
      f("RESERVED3", utf8()),
      f("REMARKS", utf8()),
      f("PROCEDURE_TYPE", int16()),
      f("SPECIFIC_NAME", utf8()),
  });
  return s;
}

std::shared_ptr<arrow::Schema> GET_PROCEDURE_COLUMNS_SCHEMA() {
  // Differs from the table column listing in ways that are easy to miss: COLUMN_NAME, TYPE_NAME
  // and IS_NULLABLE may be null here, ORDINAL_POSITION may not, and SCALE and RADIX are int16
  // while PRECISION and LENGTH are int32.
  static const std::shared_ptr<arrow::Schema> s = arrow::schema({
      f("PROCEDURE_CAT", utf8()),
      f("PROCEDURE_SCHEM", utf8()),
      f("PROCEDURE_NAME", utf8(), kNotNull),
      f("COLUMN_NAME", utf8()),
      f("COLUMN_TYPE", int16(), kNotNull),
      f("DATA_TYPE", int32(), kNotNull),
      f("TYPE_NAME", utf8()),
      f("PRECISION", int32()),
      f("LENGTH", int32()),
      f("SCALE", int16()),
      f("RADIX", int16()),
      f("NULLABLE", int32(), kNotNull),
      f("REMARKS", utf8()),
      f("COLUMN_DEF", utf8()),
      f("SQL_DATA_TYPE", int32()),
      f("SQL_DATETIME_SUB", int32()),
      f("CHAR_OCTET_LENGTH", int32()),
      f("ORDINAL_POSITION", int32(), kNotNull),
      f("IS_NULLABLE", utf8()),
      f("SPECIFIC_NAME", utf8()),
  });
  return s;
}

namespace {
// Made when the library is loaded, never by a first call: a fork while
// another thread was making one would leave the child waiting for it for
// ever.
[[maybe_unused]] const bool g_made_at_load =
    (GET_CATALOGS_SCHEMA(), GET_SCHEMAS_SCHEMA(), GET_TABLES_SCHEMA(), GET_COLUMNS_SCHEMA(), GET_PRIMARY_KEYS_SCHEMA(),
     GET_CROSS_REFERENCE_SCHEMA(), GET_FUNCTIONS_SCHEMA(), GET_PROCEDURES_SCHEMA(), GET_PROCEDURE_COLUMNS_SCHEMA(),
     true);
}  // namespace

}  // namespace quillmarsh::metadata::thrift_shape
