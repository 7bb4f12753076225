// information_schema routines and parameters to the JDBC function,
// procedure and procedure-column listings.
#include <arrow/api.h>

#include "arrow_error/arrow_error.h"
#include "metadata/thrift_shape/layouts.h"
#include "metadata/thrift_shape/reshape.h"
#include "metadata/thrift_shape/type_codes.h"
#include "util/arrow/memory.h"
#include "util/text.h"

namespace quillmarsh::metadata::thrift_shape {
namespace {

// The five routine columns both listings read, in their reading order.
struct RoutineColumns {
  // The listings move these arrays out into their own layouts, so a RoutineColumns is spent once a
  // batch has been built from it.
  ArrayPtr catalog, schema, name, comment, specific_name;
};

// Looks the columns up by name, so their position in the server batch does not matter. The first
// lookup that fails ends the call with its error, and no listing is built.
Result<RoutineColumns> routine_columns(const arrow::RecordBatch& batch) {
  RoutineColumns c;
  KERNEL_ASSIGN_OR_RETURN(c.catalog, utf8_column(batch, "routine_catalog"));
  KERNEL_ASSIGN_OR_RETURN(c.schema, utf8_column(batch, "routine_schema"));
  KERNEL_ASSIGN_OR_RETURN(c.name, utf8_column(batch, "routine_name"));
  KERNEL_ASSIGN_OR_RETURN(c.comment, utf8_column(batch, "comment"));
  KERNEL_ASSIGN_OR_RETURN(c.specific_name, utf8_column(batch, "specific_name"));
  return c;
}

// JDBC parameter kinds: 5 return value when is_result is "yes" (ASCII case
// ignored), else 1 IN, 2 INOUT, 4 OUT (exact), else 0.
Result<ArrayPtr> column_types(const arrow::StringArray& is_result, const arrow::StringArray& mode) {
  arrow::Int16Builder b(util::arrow_memory::pool());
  // The row count comes from mode, and is_result is indexed with the same r, so both arrays must
  // have equal length; the caller below takes them from one batch.
  const int64_t rows = mode.length();
  // Room for all rows is taken up front because UnsafeAppend does no capacity check; the loop must
  // append exactly once per row.
  if (auto st = b.Reserve(rows); !st.ok()) return arrow_error::from_status(st);
  for (int64_t r = 0; r < rows; ++r) {
    int16_t code = 0;
    // The result test comes first, so a row with is_result "YES" gets 5 even when its mode is
    // "OUT". A null is_result counts as no and falls through to the mode.
    if (is_result.IsValid(r) && util::iequals_ascii(is_result.GetView(r), "yes")) {
      code = 5;
    } else if (mode.IsValid(r)) {
      // Unlike is_result, case matters here: "INOUT" gives 2, while "inout" leaves the code at 0,
      // as a null mode does.
      const std::string_view m = mode.GetView(r);
      if (m == "IN") {
        code = 1;
      } else if (m == "INOUT") {
        code = 2;
      } else if (m == "OUT") {
        code = 4;
      }
    }
    b.UnsafeAppend(code);
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = b.Finish(&out); !st.ok()) return arrow_error::from_status(st);
  return out;
}

// 10 for decimal types, 2 for binary floating point, null otherwise.
Result<ArrayPtr> radixes(const arrow::StringArray& data_type) {
  arrow::Int16Builder b(util::arrow_memory::pool());
  const int64_t rows = data_type.length();
  if (auto st = b.Reserve(rows); !st.ok()) return arrow_error::from_status(st);
  for (int64_t r = 0; r < rows; ++r) {
    if (data_type.IsNull(r)) {
      b.UnsafeAppendNull();
      continue;
    }
    std::string_view base = data_type.GetView(r);
    // Cuts off parameters and trailing words: "DECIMAL(10,2)" becomes "DECIMAL" and gets 10.
    // "DOUBLE" has neither mark, so find_first_of gives npos and the text stays whole.
    // "ARRAY<DECIMAL(10,2)>" is cut to "ARRAY<DECIMAL", matches nothing and gets null.
    base = base.substr(0, base.find_first_of(" ("));
    const auto is = [&](std::string_view name) { return util::iequals_ascii(base, name); };
    if (is("DEC") || is("DECIMAL") || is("NUMERIC")) {
      b.UnsafeAppend(10);
    } else if (is("REAL") || is("FLOAT") || is("DOUBLE")) {
      b.UnsafeAppend(2);
    } else {
      b.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = b.Finish(&out); !st.ok()) return arrow_error::from_status(st);
  return out;
}

}  // namespace

Result<BatchPtr> reshape_functions(const arrow::RecordBatch& batch) {
  KERNEL_ASSIGN_OR_RETURN(auto c, routine_columns(batch));
  KERNEL_ASSIGN_OR_RETURN(auto kind, constant_int16(batch.num_rows(), 1));
  // The arrays carry no names here, so their order is the only link to the schema's fields; a
  // change on one side needs the same change on the other.
  return make_layout_batch(GET_FUNCTIONS_SCHEMA(),
                           {std::move(c.catalog), std::move(c.schema), std::move(c.name), std::move(c.comment),
                            std::move(kind), std::move(c.specific_name)},
                           batch.num_rows(), "reshape functions");
}

// Differs from the function listing in its schema and in three all-null columns between name and
// comment. Routine rows are not filtered here.
Result<BatchPtr> reshape_procedures(const arrow::RecordBatch& batch) {
  const int64_t rows = batch.num_rows();
  KERNEL_ASSIGN_OR_RETURN(auto c, routine_columns(batch));
  KERNEL_ASSIGN_OR_RETURN(auto kind, constant_int16(rows, 1));
  KERNEL_ASSIGN_OR_RETURN(auto reserved, null_utf8(rows));
  // One null array fills all three reserved slots, so its pointer is copied; moving it into the
  // first slot would leave the other two without an array.
  return make_layout_batch(GET_PROCEDURES_SCHEMA(),
                           {std::move(c.catalog), std::move(c.schema), std::move(c.name), reserved, reserved, reserved,
                            std::move(c.comment), std::move(kind), std::move(c.specific_name)},
                           rows, "reshape procedures");
}

// Combines columns taken straight from the batch, columns computed from them, and constant or null
// fillers. Every lookup and computation comes before the layout is put together, so a failure
// returns an error and never a partial batch.
Result<BatchPtr> reshape_procedure_columns(const arrow::RecordBatch& batch) {
  const int64_t rows = batch.num_rows();
  KERNEL_ASSIGN_OR_RETURN(auto cat, utf8_column(batch, "specific_catalog"));
  KERNEL_ASSIGN_OR_RETURN(auto schem, utf8_column(batch, "specific_schema"));
  KERNEL_ASSIGN_OR_RETURN(auto proc, utf8_column(batch, "specific_name"));
  KERNEL_ASSIGN_OR_RETURN(auto column, utf8_column(batch, "parameter_name"));
  // specific_name is read a second time so that PROCEDURE_NAME and SPECIFIC_NAME each have their
  // own pointer to move from; both show the same text.
  KERNEL_ASSIGN_OR_RETURN(auto specific, utf8_column(batch, "specific_name"));
  KERNEL_ASSIGN_OR_RETURN(auto mode, utf8_column(batch, "parameter_mode"));
  KERNEL_ASSIGN_OR_RETURN(auto is_result, utf8_column(batch, "is_result"));
  KERNEL_ASSIGN_OR_RETURN(auto type_name, utf8_column(batch, "data_type"));
  KERNEL_ASSIGN_OR_RETURN(auto precision, int32_column(batch, "numeric_precision"));
  KERNEL_ASSIGN_OR_RETURN(auto scale, int16_column(batch, "numeric_scale"));
  KERNEL_ASSIGN_OR_RETURN(auto octets, int32_column(batch, "character_octet_length"));
  KERNEL_ASSIGN_OR_RETURN(auto ordinal, int32_column(batch, "ordinal_position"));
  KERNEL_ASSIGN_OR_RETURN(auto remarks, utf8_column(batch, "comment"));
  KERNEL_ASSIGN_OR_RETURN(auto kinds, column_types(static_cast<const arrow::StringArray&>(*is_result),
                                                   static_cast<const arrow::StringArray&>(*mode)));
  // Type code and radix must be derived before type_name is moved into TYPE_NAME. For
  // "DECIMAL(10,2)" the code is 3 and the radix 10; for "INT" they are 4 and null.
  KERNEL_ASSIGN_OR_RETURN(auto data_type, jdbc_type_codes(*type_name));
  KERNEL_ASSIGN_OR_RETURN(auto radix, radixes(static_cast<const arrow::StringArray&>(*type_name)));
  KERNEL_ASSIGN_OR_RETURN(auto nullable, constant_int32(rows, 2));
  KERNEL_ASSIGN_OR_RETURN(auto is_nullable, constant_utf8(rows, ""));
  KERNEL_ASSIGN_OR_RETURN(auto null_text, null_utf8(rows));
  KERNEL_ASSIGN_OR_RETURN(auto null_i32, null_int32(rows));
  return make_layout_batch(GET_PROCEDURE_COLUMNS_SCHEMA(),
                           {
                               std::move(cat),          // PROCEDURE_CAT
                               std::move(schem),        // PROCEDURE_SCHEM
                               std::move(proc),         // PROCEDURE_NAME
                               std::move(column),       // COLUMN_NAME
                               std::move(kinds),        // COLUMN_TYPE
                               std::move(data_type),    // DATA_TYPE
                               std::move(type_name),    // TYPE_NAME
                               std::move(precision),    // PRECISION
                               null_i32,                // LENGTH
                               std::move(scale),        // SCALE
                               std::move(radix),        // RADIX
                               std::move(nullable),     // NULLABLE
                               std::move(remarks),      // REMARKS
                               null_text,               // COLUMN_DEF
                               null_i32,                // SQL_DATA_TYPE
                               null_i32,                // SQL_DATETIME_SUB
                               std::move(octets),       // CHAR_OCTET_LENGTH
                               std::move(ordinal),      // ORDINAL_POSITION
                               std::move(is_nullable),  // IS_NULLABLE
                               std::move(specific),     // SPECIFIC_NAME
                           },
                           rows, "reshape procedure_columns");
}

}  // namespace quillmarsh::metadata::thrift_shape
