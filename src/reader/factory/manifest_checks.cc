/*
 * Compares a result with its manifest at two moments: the columns once, against a schema, and the
 * row total step by step, as batches are pulled through a wrapping reader. The wrapper adds up
 * rows as they pass, and the first contradiction it finds is stored and given again to later
 * calls.
 */
#include "reader/factory/manifest_checks.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "util/text.h"

namespace quillmarsh::reader::factory {

namespace asio = boost::asio;

std::optional<Error> check_columns(const arrow::Schema& data, const types::zub::ResultManifest& manifest) {
  const auto& columns = manifest.schema.columns;
  if (columns.empty()) return std::nullopt;
  if (static_cast<size_t>(data.num_fields()) != columns.size()) {
    return Error::data_loss().format(
        "Result data has {} columns but the manifest lists {}; refusing to read it under the manifest's schema",
        data.num_fields(), columns.size());
  }
  for (const auto& column : columns) {
    // Outside the data, the column names nothing the data holds.
    if (column.position < 0 || column.position >= data.num_fields()) {
      return Error::data_loss().format(
          "The manifest places column {} at position {} but the result data has {} columns; refusing to read it "
          "under the manifest's schema",
          util::quote(column.name), column.position, data.num_fields());
    }
    const std::string& name = data.field(column.position)->name();
    if (!util::iequals_ascii(name, column.name)) {
      return Error::data_loss().format(
          "Result data names column {} {} but the manifest names it {}; refusing to read it under the manifest's "
          "schema",
          column.position, util::quote(name), util::quote(column.name));
    }
  }
  return std::nullopt;
}

Error RowTotalReader::fail(Error e) {
  failure_ = e;
  // The figures must be copied before the reset, since metrics() turns to this copy once inner_ is
  // null.
  metrics_ = inner_->metrics();
  inner_.reset();  // stops whatever it still runs
  return e;
}

asio::awaitable<Result<SchemaPtr>> RowTotalReader::schema() {
  if (!inner_) co_return *failure_;
  co_return co_await inner_->schema();
}

asio::awaitable<Result<BatchPtr>> RowTotalReader::next_batch() {
  if (failure_) co_return *failure_;
  // An error from the inner reader is passed on without being stored, so the next call asks the
  // inner reader again.
  KERNEL_CO_ASSIGN_OR_RETURN(BatchPtr batch, co_await inner_->next_batch());
  if (!batch) {
    if (rows_ < total_row_count_) {
      co_return fail(Error::data_loss().format(
          "Result ended after {} rows but the manifest reports total_row_count={}; refusing to silently truncate the "
          "result",
          rows_, total_row_count_));
    }
    co_return batch;
  }
  rows_ += batch->num_rows();
  // With a total of 300 and batches of 200 and 150 rows, the sum reaches 350 and the whole second
  // batch is withheld, including the 100 rows that would still fit.
  if (rows_ > total_row_count_) {
    co_return fail(Error::data_loss().format(
        "Result holds at least {} rows but the manifest reports total_row_count={}; refusing to return rows the "
        "manifest does not announce",
        rows_, total_row_count_));
  }
  co_return batch;
}

}  // namespace quillmarsh::reader::factory
