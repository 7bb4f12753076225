// A result that the service returned as one inline Arrow attachment: decoded
// whole up front and handed out batch by batch.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "reader/arrow_ipc.h"
#include "reader/result_reader.h"

namespace quillmarsh::reader::inline_result {

class InlineArrowProvider {
 public:
  // Decodes the attachment. With a non-negative row limit (the manifest's
  // total row count) the batches are cut to that many rows, the last kept
  // one sliced without a copy; an attachment holding fewer rows is DataLoss.
  // An empty attachment gives no batches. A decoding failure is Internal
  // "Failed to parse inline Arrow data: {}".
  static Result<InlineArrowProvider> create(std::string statement_id, std::vector<uint8_t> attachment,
                                            CompressionCodec codec, std::optional<int64_t> row_limit);

  // The first kept batch's schema; none when no batch was kept.
  const SchemaPtr& schema() const noexcept { return schema_; }
  // Removes and returns the front batch; null once all are handed out.
  BatchPtr pop_front();
  size_t batches_left() const noexcept { return batches_.size(); }

 private:
  InlineArrowProvider() = default;

  std::deque<BatchPtr> batches_;
  SchemaPtr schema_;
};

// Reads one inline attachment. schema() fails with InvalidArgument "Schema
// not available for inline result" when it held no batch.
class InlineArrowReader final : public ResultReader {
 public:
  explicit InlineArrowReader(InlineArrowProvider provider)
      : provider_(std::move(provider)), schema_(provider_.schema()) {}

  boost::asio::awaitable<Result<SchemaPtr>> schema() override;
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override;

 private:
  InlineArrowProvider provider_;
  SchemaPtr schema_;
};

}  // namespace quillmarsh::reader::inline_result
