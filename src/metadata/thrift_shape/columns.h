// Column functions of the reshaping: find a server column by name and bring
// it to the layout's type, or build a constant or all-null column of the
// batch's length; and the one place where output batches are built and
// checked against their layout.
//
// Conversions follow a safe-cast rule: a value the target type cannot hold
// becomes null (an out-of-range or fractional number, unparsable text,
// bytes that are not UTF-8); only a pair of types that cannot be converted at
// all fails, with a DataLoss error naming the column.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel_error/result.h"

namespace arrow {
class Array;
class RecordBatch;
class Schema;
namespace compute {
class ExecContext;
}  // namespace compute
}  // namespace arrow

namespace quillmarsh::metadata::thrift_shape {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using SchemaPtr = std::shared_ptr<arrow::Schema>;

// Loads the compute kernels (sorting, comparisons, coalesce) once per
// process; every function here calls it before its first kernel.
void ensure_compute_initialized();

// The context every kernel of the reshaping runs in: its results come from
// the library's pool (util/arrow/memory.h), as the columns built here do.
arrow::compute::ExecContext* compute_context();

// Position of the first field with exactly this name (byte-wise,
// case-sensitive). Names may repeat in a server schema: the first one wins.
std::optional<int> column_index(const arrow::Schema& schema, std::string_view name);

// The named column as Utf8 / Int16 / Int32: the column itself when it has the
// type already, otherwise converted; every row null when the batch has no
// such column. Fails with "unexpected non-<Type> type for SHOW response
// column "<name>": <arrow text>".
Result<ArrayPtr> utf8_column(const arrow::RecordBatch& batch, std::string_view name);
Result<ArrayPtr> int16_column(const arrow::RecordBatch& batch, std::string_view name);
Result<ArrayPtr> int32_column(const arrow::RecordBatch& batch, std::string_view name);

// "remarks" as Utf8 without nulls: a null row, or every row when the column
// is missing, reads as the empty string.
Result<ArrayPtr> utf8_column_or_empty(const arrow::RecordBatch& batch);

// The named column read as text: "true" -> "YES", "false" -> "NO" (exact
// comparison), anything else, a null or a missing column -> default_text.
Result<ArrayPtr> bool_string_to_yn_with_default(const arrow::RecordBatch& batch, std::string_view name,
                                                std::string_view default_text);

// Every row the text; every row null when it is absent.
Result<ArrayPtr> constant_utf8(int64_t rows, std::optional<std::string_view> text);
Result<ArrayPtr> constant_int16(int64_t rows, int16_t value);
Result<ArrayPtr> constant_int32(int64_t rows, int32_t value);
Result<ArrayPtr> null_utf8(int64_t rows);
Result<ArrayPtr> null_int8(int64_t rows);
Result<ArrayPtr> null_int16(int64_t rows);
Result<ArrayPtr> null_int32(int64_t rows);

// Converts any column to Utf8 under the safe-cast rule; the error is the
// Arrow library's text, without a prefix.
Result<ArrayPtr> cast_to_utf8(const ArrayPtr& column);

// Builds a batch of `schema` from the columns and checks it: column count,
// each column's type and length, no null in a non-nullable field ("column
// TABLE_NAME is declared non-nullable but holds 2 nulls"), then Arrow's own
// validation. Every failure is DataLoss "<what>: <detail>".
Result<BatchPtr> make_layout_batch(const SchemaPtr& schema, std::vector<ArrayPtr> columns, int64_t rows,
                                   std::string_view what);

}  // namespace quillmarsh::metadata::thrift_shape
