/*
 * Builds small Arrow batches in memory and wraps each one in an InMemoryReader. The type table
 * lives in a single static vector of row structs, and type_info_reader turns it into columns by
 * running the build template once per schema field, with a lambda that picks or computes the value
 * for a row. table_types_reader does the same job for one list supplied by the caller. Both
 * validate the batch before handing it out and throw std::logic_error if that fails.
 */
#include "metadata/static_data/static_data.h"

#include <stdexcept>

#include <arrow/api.h>

#include "metadata/schemas/schemas.h"
#include "reader/simple_readers.h"
#include "util/arrow/memory.h"

namespace quillmarsh::metadata::static_data {
namespace {

// Appends one value per row; `value` returns an optional for nullable columns.
template <typename Builder, typename F>
std::shared_ptr<arrow::Array> build(const std::vector<TypeInfoRow>& rows, F value) {
  Builder b(util::arrow_memory::pool());
  for (const auto& row : rows) {
    const auto v = value(row);
    arrow::Status st;
    // The branch is chosen at compile time from the lambda's return type: std::nullopt gives an
    // all-null column, an optional gives a null or its value row by row, and a plain value is
    // appended as it is. The first test must be separate, since std::nullopt_t has no has_value
    // and cannot be appended.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::nullopt_t>) {
      st = b.AppendNull();
    } else if constexpr (requires { v.has_value(); }) {
      st = v ? b.Append(*v) : b.AppendNull();
    } else {
      st = b.Append(v);
    }
    if (!st.ok()) throw std::logic_error("type_info batch construction must match its static schema");
  }
  std::shared_ptr<arrow::Array> out;
  if (!b.Finish(&out).ok()) throw std::logic_error("type_info batch construction must match its static schema");
  return out;
}

using I16 = arrow::Int16Builder;
using I32 = arrow::Int32Builder;
using Bool = arrow::BooleanBuilder;
using Text = arrow::StringBuilder;

// For columns without a value in any row; its return type is what selects the AppendNull branch in
// build.
constexpr auto kNone = [](const TypeInfoRow&) { return std::nullopt; };

}  // namespace

const std::vector<TypeInfoRow>& type_info_rows() {
  // The order is name, type code, precision, searchable, numeric, case_sensitive, so INT has code
  // 4, precision 10, searchable 3, is numeric and is not case sensitive. Codes repeat (STRING and
  // VARCHAR are both 12, both interval types 1111), so a code cannot serve as a key.
  static const std::vector<TypeInfoRow> rows = {
      {"VOID", 0, std::nullopt, 3, false, false},
      {"BOOLEAN", 16, std::nullopt, 3, false, false},
      {"STRING", 12, std::nullopt, 3, false, true},
      {"BINARY", -2, std::nullopt, 3, false, false},
      {"TINYINT", -6, 3, 3, true, false},
      {"SMALLINT", 5, 5, 3, true, false},
      {"INT", 4, 10, 3, true, false},
      {"BIGINT", -5, 19, 3, true, false},
      {"FLOAT", 6, 7, 3, true, false},
      {"DOUBLE", 8, 15, 3, true, false},
      {"DECIMAL", 3, 38, 3, true, false},
      {"DATE", 91, std::nullopt, 3, false, false},
      {"TIMESTAMP", 93, std::nullopt, 3, false, false},
      {"ARRAY", 2003, std::nullopt, 0, false, false},
      {"MAP", 2000, std::nullopt, 0, false, false},
      {"STRUCT", 2002, std::nullopt, 0, false, false},
      {"CHAR", 1, std::nullopt, 3, false, false},
      {"VARCHAR", 12, std::nullopt, 3, false, false},
      {"INTERVAL_YEAR_MONTH", 1111, std::nullopt, 3, false, false},
      {"INTERVAL_DAY_TIME", 1111, std::nullopt, 3, false, false},
  };
  return rows;
}

reader::ResultReaderPtr type_info_reader() {
  const auto& rows = type_info_rows();
  const auto schema = schemas::TYPE_INFO_SCHEMA();
  // The order must follow TYPE_INFO_SCHEMA field by field. Validation below notices a wrong type
  // or length, but not two columns of the same type that have changed places.
  std::vector<std::shared_ptr<arrow::Array>> columns = {
      build<Text>(rows, [](const TypeInfoRow& r) { return std::string_view(r.type_name); }),  // TYPE_NAME
      build<I32>(rows, [](const TypeInfoRow& r) { return r.data_type; }),                     // DATA_TYPE
      build<I32>(rows, [](const TypeInfoRow& r) { return r.precision; }),                     // PRECISION
      build<Text>(rows, kNone),                                                               // LITERAL_PREFIX
      build<Text>(rows, kNone),                                                               // LITERAL_SUFFIX
      build<Text>(rows, kNone),                                                               // CREATE_PARAMS
      build<I16>(rows, [](const TypeInfoRow&) { return int16_t{1}; }),                        // NULLABLE
      build<Bool>(rows, [](const TypeInfoRow& r) { return r.case_sensitive; }),               // CASE_SENSITIVE
      build<I16>(rows, [](const TypeInfoRow& r) { return r.searchable; }),                    // SEARCHABLE
      build<Bool>(rows, [](const TypeInfoRow& r) { return !r.numeric; }),                     // UNSIGNED_ATTRIBUTE
      build<Bool>(rows, [](const TypeInfoRow&) { return false; }),                            // FIXED_PREC_SCALE
      build<Bool>(rows, [](const TypeInfoRow&) { return false; }),                            // AUTO_INCREMENT
      build<Text>(rows, kNone),                                                               // LOCAL_TYPE_NAME
      build<I16>(rows, [](const TypeInfoRow&) { return int16_t{0}; }),                        // MINIMUM_SCALE
      build<I16>(rows, [](const TypeInfoRow&) { return int16_t{0}; }),                        // MAXIMUM_SCALE
      build<I32>(rows, kNone),                                                                // SQL_DATA_TYPE
      build<I32>(rows, kNone),                                                                // SQL_DATETIME_SUB
      build<I32>(rows,
                 [](const TypeInfoRow& r) {
                   // INT gets 10 and DATE gets null. The explicit optional is required, because an
                   // int and std::nullopt have no common type for the conditional.
                   return r.numeric ? std::optional<int32_t>(10) : std::nullopt;
                 }),  // NUM_PREC_RADIX
  };
  // Make takes the parts without checking them; the Validate call that follows compares the column
  // count, types and lengths with the schema.
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), std::move(columns));
  if (!batch->Validate().ok()) throw std::logic_error("type_info batch construction must match its static schema");
  return std::make_unique<reader::InMemoryReader>(schema, std::vector<reader::BatchPtr>{std::move(batch)});
}

reader::ResultReaderPtr table_types_reader(const std::vector<std::string>& names) {
  const auto schema = schemas::TABLE_TYPES_SCHEMA();
  arrow::StringBuilder b(util::arrow_memory::pool());
  std::shared_ptr<arrow::Array> column;
  // Finish runs only after a successful append, so column is set once this test is passed. The
  // names are copied into the builder's buffers, and the reader does not depend on the caller's
  // vector afterwards.
  if (!b.AppendValues(names).ok() || !b.Finish(&column).ok()) {
    throw std::logic_error("table_types batch construction must succeed");
  }
  // The row count comes from the finished column, so it cannot disagree with it. Strings from the
  // list are never null, which the non-nullable TABLE_TYPE field requires.
  auto batch = arrow::RecordBatch::Make(schema, column->length(), {column});
  if (!batch->Validate().ok()) throw std::logic_error("table_types batch construction must succeed");
  return std::make_unique<reader::InMemoryReader>(schema, std::vector<reader::BatchPtr>{std::move(batch)});
}

namespace {
// Made when the library is loaded, never by a first call: a fork while
// another thread was making one would leave the child waiting for it for
// ever.
[[maybe_unused]] const bool g_made_at_load = (type_info_rows(), true);
}  // namespace

}  // namespace quillmarsh::metadata::static_data
