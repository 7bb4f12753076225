// SHOW COLUMNS to the 23-column JDBC column listing.
#include <string_view>

#include <arrow/api.h>
#include <fmt/format.h>

#include "arrow_error/arrow_error.h"
#include "metadata/thrift_shape/layouts.h"
#include "metadata/thrift_shape/reshape.h"
#include "metadata/thrift_shape/type_codes.h"
#include "util/arrow/memory.h"

namespace quillmarsh::metadata::thrift_shape {
namespace {

// 1 for "true", 0 for "false", 2 for anything else; 2 everywhere without
// the column.
Result<ArrayPtr> nullable_codes(const arrow::RecordBatch& batch) {
  const int64_t rows = batch.num_rows();
  const auto index = column_index(*batch.schema(), "isNullable");
  if (!index) return constant_int32(rows, 2);
  // Casting first lets one text comparison serve both a string column and a boolean one, whose
  // values Arrow casts to "true" and "false".
  auto text = cast_to_utf8(batch.column(*index));
  // cast_to_utf8 reports Arrow's bare text, so the column's name is added here to tell the caller
  // which step failed.
  if (!text) return Error::data_loss().with_message(fmt::format("cast isNullable: {}", text.error().message));
  const auto strings = std::dynamic_pointer_cast<arrow::StringArray>(*text);
  if (!strings) return Error::data_loss().with_message("isNullable cast did not yield StringArray");
  arrow::Int32Builder b(util::arrow_memory::pool());
  // Reserves all rows up front because UnsafeAppend below does not grow the builder.
  if (auto st = b.Reserve(rows); !st.ok()) return arrow_error::from_status(st);
  for (int64_t r = 0; r < rows; ++r) {
    // Starting from 2 covers nulls and unknown text without a branch of their own, and means the
    // result never holds a null, as the non-nullable NULLABLE field demands. The comparison is
    // exact: "true", null, "false", "TRUE" give 1, 2, 0, 2.
    int32_t code = 2;
    if (strings->IsValid(r)) {
      const std::string_view v = strings->GetView(r);
      if (v == "true") {
        code = 1;
      } else if (v == "false") {
        code = 0;
      }
    }
    b.UnsafeAppend(code);
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = b.Finish(&out); !st.ok()) return arrow_error::from_status(st);
  return out;
}

}  // namespace

// Reads every input column first and assembles the layout last, so a column that cannot be
// converted ends the call before any batch is built. Rows are neither filtered nor sorted.
Result<BatchPtr> reshape_columns(const arrow::RecordBatch& batch, const std::optional<std::string>& catalog) {
  const int64_t rows = batch.num_rows();
  ArrayPtr table_cat;
  // The call's catalog stands in only when the server sent no catalogName column at all; nulls
  // inside a column that was sent are kept.
  if (column_index(*batch.schema(), "catalogName")) {
    KERNEL_ASSIGN_OR_RETURN(table_cat, utf8_column(batch, "catalogName"));
  } else {
    KERNEL_ASSIGN_OR_RETURN(table_cat, constant_utf8(rows, catalog));
  }
  // A missing namespace just gives nulls, but tableName, col_name and columnType feed non-nullable
  // fields. Without one of them, a batch with rows is refused by make_layout_batch at the end, not
  // here.
  KERNEL_ASSIGN_OR_RETURN(auto schem, utf8_column(batch, "namespace"));
  KERNEL_ASSIGN_OR_RETURN(auto table, utf8_column(batch, "tableName"));
  KERNEL_ASSIGN_OR_RETURN(auto column, utf8_column(batch, "col_name"));
  KERNEL_ASSIGN_OR_RETURN(auto type_name, utf8_column(batch, "columnType"));
  // DATA_TYPE is derived from the type text and not read from the server, so this has to run while
  // type_name is still held; the column list below moves it away.
  KERNEL_ASSIGN_OR_RETURN(auto data_type, jdbc_type_codes(*type_name));
  // Sizes, digits, radix and ordinal follow the safe-cast rule: a text "12" becomes 12, while
  // "abc" or a fractional 10.5 becomes null. Their fields are nullable, so such a row stays in the
  // listing.
  KERNEL_ASSIGN_OR_RETURN(auto size, int32_column(batch, "columnSize"));
  KERNEL_ASSIGN_OR_RETURN(auto digits, int32_column(batch, "decimalDigits"));
  KERNEL_ASSIGN_OR_RETURN(auto radix, int32_column(batch, "radix"));
  KERNEL_ASSIGN_OR_RETURN(auto nullable, nullable_codes(batch));
  // isNullable is read a second time, now as text, so NULLABLE and IS_NULLABLE agree: "true" gives
  // 1 and YES, "false" gives 0 and NO. Other values take the default text rather than null because
  // IS_NULLABLE is non-nullable.
  KERNEL_ASSIGN_OR_RETURN(auto is_nullable, bool_string_to_yn_with_default(batch, "isNullable", ""));
  KERNEL_ASSIGN_OR_RETURN(auto remarks, utf8_column_or_empty(batch));
  KERNEL_ASSIGN_OR_RETURN(auto ordinal, int32_column(batch, "ordinalPosition"));
  // Here the default is NO, so a server that sends no isAutoIncrement column reports each column
  // as not auto-incremented.
  KERNEL_ASSIGN_OR_RETURN(auto auto_increment, bool_string_to_yn_with_default(batch, "isAutoIncrement", "NO"));
  // One null array per type is enough for the nine fields without a server source. They are passed
  // by copy below because most are used more than once, whereas the other columns are moved.
  KERNEL_ASSIGN_OR_RETURN(auto null_text, null_utf8(rows));
  KERNEL_ASSIGN_OR_RETURN(auto null_i32, null_int32(rows));
  KERNEL_ASSIGN_OR_RETURN(auto null_i8, null_int8(rows));
  KERNEL_ASSIGN_OR_RETURN(auto null_i16, null_int16(rows));
  // Columns are matched to fields by position. Many neighbours share a type, such as COLUMN_SIZE
  // and NUM_PREC_RADIX as int32, so a swapped pair would pass the type check; the field names
  // beside the entries are the guide when editing.
  return make_layout_batch(GET_COLUMNS_SCHEMA(),
                           {
                               std::move(table_cat),       // TABLE_CAT
                               std::move(schem),           // TABLE_SCHEM
                               std::move(table),           // TABLE_NAME
                               std::move(column),          // COLUMN_NAME
                               std::move(data_type),       // DATA_TYPE
                               std::move(type_name),       // TYPE_NAME
                               std::move(size),            // COLUMN_SIZE
                               null_i8,                    // BUFFER_LENGTH
                               std::move(digits),          // DECIMAL_DIGITS
                               std::move(radix),           // NUM_PREC_RADIX
                               std::move(nullable),        // NULLABLE
                               std::move(remarks),         // REMARKS
                               null_text,                  // COLUMN_DEF
                               null_i32,                   // SQL_DATA_TYPE
                               null_i32,                   // SQL_DATETIME_SUB
                               null_i32,                   // CHAR_OCTET_LENGTH
                               std::move(ordinal),         // ORDINAL_POSITION
                               std::move(is_nullable),     // IS_NULLABLE
                               null_text,                  // SCOPE_CATALOG
                               null_text,                  // SCOPE_SCHEMA
                               null_text,                  // SCOPE_TABLE
                               null_i16,                   // SOURCE_DATA_TYPE
                               std::move(auto_increment),  // IS_AUTO_INCREMENT
                           },
                           rows, "reshape columns");
}

}  // namespace quillmarsh::metadata::thrift_shape
