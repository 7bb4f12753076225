// What the factory holds a result's data against: the manifest's columns and
// its total row count. A result that contradicts its manifest ends in
// DataLoss instead of handing out other rows than the service announced.
#pragma once

#include <cstdint>
#include <optional>

#include "reader/result_reader.h"
#include "types/zub/manifest.h"

namespace quillmarsh::reader::factory {

// DataLoss when the data's schema has another number of columns than the
// manifest lists, a column at a position outside the data, or a column
// (matched by its position) under another name.
// Names are compared without regard to ASCII case: the service may spell a
// column's name in the manifest in another case than in the data. A
// manifest without columns says nothing to compare.
std::optional<Error> check_columns(const arrow::Schema& data, const types::zub::ResultManifest& manifest);

// Counts the rows its inner reader hands out against the manifest's total:
// a batch that goes past the total, or an end before it, is DataLoss, which
// then repeats. The failure releases the inner reader (its download
// figures stay readable).
class RowTotalReader final : public ResultReader {
 public:
  RowTotalReader(ResultReaderPtr inner, int64_t total_row_count)
      : inner_(std::move(inner)), total_row_count_(total_row_count) {}

  boost::asio::awaitable<Result<SchemaPtr>> schema() override;
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override;
  std::optional<ChunkMetrics> metrics() const override { return inner_ ? inner_->metrics() : metrics_; }

 private:
  Error fail(Error e);

  ResultReaderPtr inner_;
  int64_t total_row_count_;
  int64_t rows_ = 0;
  std::optional<Error> failure_;
  std::optional<ChunkMetrics> metrics_;  // the inner reader's, kept when it is released
};

}  // namespace quillmarsh::reader::factory
