/*
 * Recognises the result of a DML statement by its column names and reads the affected-row count
 * from it. is_dml_count holds the rule; manifest_is_dml_count applies it to a manifest and
 * read_dml_affected_rows to a stream's schema, before any batch is requested. Whatever does not
 * fit yields an empty optional, so an error comes only from the peek.
 */
#include "statement/dml_count/dml_count.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

namespace quillmarsh::statement::dml_count {
namespace {

constexpr std::string_view kAffected = "num_affected_rows";

bool is_count_name(std::string_view name) {
  return name == kAffected || name == "num_updated_rows" || name == "num_deleted_rows" || name == "num_inserted_rows";
}

// Narrower signed integers are widened to int64_t. Other column types, unsigned and decimal ones
// included, yield no count even if they hold a whole number.
std::optional<int64_t> signed_value(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::INT8: return static_cast<const arrow::Int8Array&>(column).Value(row);
    case arrow::Type::INT16: return static_cast<const arrow::Int16Array&>(column).Value(row);
    case arrow::Type::INT32: return static_cast<const arrow::Int32Array&>(column).Value(row);
    case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(column).Value(row);
    default: return std::nullopt;
  }
}

}  // namespace

bool is_dml_count(const std::vector<std::string_view>& column_names) {
  if (column_names.empty()) return false;
  bool affected = false;
  // "num_affected_rows" with "num_inserted_rows" passes; "num_inserted_rows" alone fails for want
  // of the affected column, and one foreign name such as "id" rejects the whole list.
  for (std::string_view name : column_names) {
    if (!is_count_name(name)) return false;
    affected = affected || name == kAffected;
  }
  return affected;
}

bool manifest_is_dml_count(const types::zub::ResultManifest& manifest) {
  std::vector<std::string_view> names;
  names.reserve(manifest.schema.columns.size());
  for (const auto& column : manifest.schema.columns) names.push_back(column.name);
  return is_dml_count(names);
}

boost::asio::awaitable<Result<std::optional<int64_t>>> read_dml_affected_rows(result_stream::ResultStream* stream) {
  const reader::SchemaPtr schema = stream->schema();
  if (!schema) co_return std::optional<int64_t>();
  // The views point into the field names owned by `schema`, which this coroutine holds for its
  // whole run.
  std::vector<std::string_view> names;
  names.reserve(schema->fields().size());
  for (const auto& field : schema->fields()) names.push_back(field->name());
  if (!is_dml_count(names)) co_return std::optional<int64_t>();
  // The search needs no bound because is_dml_count has just proved the name is present. For
  // "num_updated_rows", "num_affected_rows" it stops at 1.
  int column = 0;
  while (names[column] != kAffected) ++column;

  KERNEL_CO_ASSIGN_OR_RETURN(reader::BatchPtr held, co_await stream->peek_first_batch());
  // Covers a stream without a batch, an empty or longer batch, and a batch with fewer columns than
  // the schema promised; past this check row 0 of `column` exists.
  if (!held || held->num_rows() != 1 || column >= held->num_columns()) co_return std::optional<int64_t>();
  co_return signed_value(*held->column(column), 0);
}

}  // namespace quillmarsh::statement::dml_count
