/*
 * Turns server batches of catalogs, schemas and tables into their fixed layouts, and holds the
 * table sort and the test for "object not found" errors. Each reshape function fetches columns by
 * server name, replaces missing ones where a substitute exists, and hands them in layout order to
 * make_layout_batch, which does the checking. Table listings then go through an optional type
 * filter and the sort, both of which work on the finished layout rather than on the server batch.
 * A failing step returns its error at once.
 */
#include "metadata/thrift_shape/reshape.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fmt/format.h>

#include "metadata/thrift_shape/layouts.h"
#include "util/arrow/memory.h"
#include "util/text.h"

namespace quillmarsh::metadata::thrift_shape {
namespace {

namespace cp = arrow::compute;

// Runs on a batch already in the tables layout, since it looks for TABLE_TYPE and not the server's
// tableType. With types {"table"}, rows TABLE, VIEW, Table give the mask true, false, true and
// keep two rows.
Result<BatchPtr> filter_tables_by_type(const BatchPtr& batch, const std::vector<std::string>& types) {
  const auto index = column_index(*batch->schema(), "TABLE_TYPE");
  if (!index) return Error::data_loss().with_message("filter_tables_by_type: missing TABLE_TYPE");
  const auto column = std::dynamic_pointer_cast<arrow::StringArray>(batch->column(*index));
  if (!column) return Error::data_loss().with_message("TABLE_TYPE is not Utf8");
  // The mask by hand: no kernel compares against a list ignoring ASCII case.
  arrow::BooleanBuilder mask(util::arrow_memory::pool());
  // UnsafeAppend in the loop does no capacity check, so room for one entry per row has to be
  // reserved first.
  auto st = mask.Reserve(column->length());
  if (!st.ok()) return Error::data_loss().with_message(fmt::format("filter_tables_by_type: {}", st.ToString()));
  for (int64_t i = 0; i < column->length(); ++i) {
    // A null type matches nothing and is dropped. The mask itself holds no nulls, so the filter's
    // null handling never comes into play.
    bool keep = false;
    if (column->IsValid(i)) {
      const std::string_view v = column->GetView(i);
      for (const auto& t : types) {
        if (util::iequals_ascii(v, t)) {
          keep = true;
          break;
        }
      }
    }
    mask.UnsafeAppend(keep);
  }
  std::shared_ptr<arrow::Array> mask_array;
  st = mask.Finish(&mask_array);
  if (!st.ok()) return Error::data_loss().with_message(fmt::format("filter_tables_by_type: {}", st.ToString()));
  auto filtered =
      cp::Filter(arrow::Datum(batch), arrow::Datum(mask_array), cp::FilterOptions::Defaults(), compute_context());
  if (!filtered.ok())
    return Error::data_loss().with_message(fmt::format("filter_tables_by_type: {}", filtered.status().ToString()));
  return filtered->record_batch();
}

}  // namespace

Result<BatchPtr> reshape_catalogs(const arrow::RecordBatch& batch) {
  KERNEL_ASSIGN_OR_RETURN(auto cat, utf8_column(batch, "catalog"));
  return make_layout_batch(GET_CATALOGS_SCHEMA(), {std::move(cat)}, batch.num_rows(), "reshape catalogs");
}

Result<BatchPtr> reshape_schemas(const arrow::RecordBatch& batch, const std::optional<std::string>& catalog) {
  const int64_t rows = batch.num_rows();
  KERNEL_ASSIGN_OR_RETURN(auto schem, utf8_column(batch, "databaseName"));
  ArrayPtr cat;
  // The choice is made once for the whole batch: when the server sends the column, its null rows
  // stay null and are not filled from the call's catalog.
  if (column_index(*batch.schema(), "catalog")) {
    KERNEL_ASSIGN_OR_RETURN(cat, utf8_column(batch, "catalog"));
  } else {
    KERNEL_ASSIGN_OR_RETURN(cat, constant_utf8(rows, catalog));
  }
  return make_layout_batch(GET_SCHEMAS_SCHEMA(), {std::move(schem), std::move(cat)}, rows, "reshape schemas");
}

Result<BatchPtr> reshape_tables(const arrow::RecordBatch& batch, const std::optional<std::string>& catalog,
                                const std::optional<std::vector<std::string>>& table_types) {
  const int64_t rows = batch.num_rows();
  const auto& schema = *batch.schema();
  std::vector<ArrayPtr> cols;
  cols.reserve(10);
  if (column_index(schema, "catalogName")) {
    KERNEL_ASSIGN_OR_RETURN(auto c, utf8_column(batch, "catalogName"));
    cols.push_back(std::move(c));
  } else {
    KERNEL_ASSIGN_OR_RETURN(auto c, constant_utf8(rows, catalog));
    cols.push_back(std::move(c));
  }
  KERNEL_ASSIGN_OR_RETURN(auto schem, utf8_column(batch, "namespace"));
  cols.push_back(std::move(schem));
  KERNEL_ASSIGN_OR_RETURN(auto name, utf8_column(batch, "tableName"));
  cols.push_back(std::move(name));
  if (column_index(schema, "tableType")) {
    KERNEL_ASSIGN_OR_RETURN(auto t, utf8_column(batch, "tableType"));
    cols.push_back(std::move(t));
  } else {
    // TABLE_TYPE is non-nullable, so the all-null column that utf8_column gives for a missing
    // tableType would fail a batch with rows. The constant also gives the type filter something to
    // match.
    KERNEL_ASSIGN_OR_RETURN(auto t, constant_utf8(rows, "TABLE"));
    cols.push_back(std::move(t));
  }
  KERNEL_ASSIGN_OR_RETURN(auto remarks, utf8_column_or_empty(batch));
  cols.push_back(std::move(remarks));
  KERNEL_ASSIGN_OR_RETURN(auto nulls, null_utf8(rows));
  // The five entries point at one array; Arrow arrays are immutable, so sharing it costs nothing
  // and cannot mix the columns up.
  for (int i = 0; i < 5; ++i) cols.push_back(nulls);  // TYPE_CAT .. REF_GENERATION
  KERNEL_ASSIGN_OR_RETURN(auto out, make_layout_batch(GET_TABLES_SCHEMA(), std::move(cols), rows, "reshape tables"));
  // An absent list skips the filter, unlike an empty one. Filtering before the sort leaves fewer
  // rows to order.
  if (table_types) {
    KERNEL_ASSIGN_OR_RETURN(out, filter_tables_by_type(out, *table_types));
  }
  return sort_tables(out);
}

Result<BatchPtr> sort_tables(const BatchPtr& batch) {
  if (batch->num_rows() < 2) return batch;
  ensure_compute_initialized();
  const auto key = [](int column) {
    return cp::SortKey(arrow::FieldRef(column), cp::SortOrder::Ascending, cp::NullPlacement::AtStart);
  };
  // The first key decides and later ones break ties. Rows (VIEW, a, s, t1), (TABLE, b, s, t2),
  // (TABLE, null, s, t3), written as type, catalog, schema, name, come out as t3, t2, t1: TABLE
  // precedes VIEW, and a null catalog precedes b.
  const cp::SortOptions options({key(3), key(0), key(1), key(2)});
  auto indices = cp::SortIndices(arrow::Datum(batch), options, compute_context());
  if (!indices.ok())
    return Error::data_loss().with_message(fmt::format("sort_tables lexsort: {}", indices.status().ToString()));
  std::vector<ArrayPtr> columns;
  columns.reserve(static_cast<size_t>(batch->num_columns()));
  // The same index array is applied to each column, which keeps the values of a row together.
  // Indices [2, 1, 0] put the old row 2 first in the new batch.
  for (const auto& col : batch->columns()) {
    auto taken = cp::Take(*col, **indices, cp::TakeOptions::Defaults(), compute_context());
    if (!taken.ok())
      return Error::data_loss().with_message(fmt::format("sort_tables take: {}", taken.status().ToString()));
    columns.push_back(std::move(*taken));
  }
  auto sorted = arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
  const auto st = sorted->Validate();
  if (!st.ok()) return Error::data_loss().with_message(fmt::format("sort_tables build: {}", st.ToString()));
  return sorted;
}

// Either sign is enough: a different or absent SQLSTATE still leaves the message to be searched.
// The markers are matched case-sensitively anywhere in the text, so "[SCHEMA_NOT_FOUND] x" counts
// and "schema not found" does not.
bool is_object_not_found(const Error& error) {
  if (error.sql_state && *error.sql_state == "42704") return true;
  for (const std::string_view marker :
       {"NO_SUCH_CATALOG_EXCEPTION", "TABLE_OR_VIEW_NOT_FOUND", "SCHEMA_NOT_FOUND", "INVALID_PARAMETER_VALUE"}) {
    if (error.message.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quillmarsh::metadata::thrift_shape
