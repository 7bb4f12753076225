// The interface every statement result is read through: its Arrow schema,
// then its record batches in order, plus the download figures a reader may
// report.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kernel_error/result.h"
#include "telemetry/chunk_metrics.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace quillmarsh::reader {

using SchemaPtr = std::shared_ptr<arrow::Schema>;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using telemetry::ChunkMetrics;

// A reader has exactly one owner (std::unique_ptr) and serves one operation
// at a time; the coroutines it returns may resume on any thread. Releasing a
// reader stops its background work at once, without waiting for it.
class ResultReader {
 public:
  virtual ~ResultReader() = default;
  ResultReader() = default;
  ResultReader(const ResultReader&) = delete;
  ResultReader& operator=(const ResultReader&) = delete;

  // The result's schema, shared.
  virtual boost::asio::awaitable<Result<SchemaPtr>> schema() = 0;

  // The next batch; a null pointer is the end of the result (and stays so).
  virtual boost::asio::awaitable<Result<BatchPtr>> next_batch() = 0;

  // Download figures; only readers that download chunks have any.
  virtual std::optional<ChunkMetrics> metrics() const { return std::nullopt; }
};

using ResultReaderPtr = std::unique_ptr<ResultReader>;

}  // namespace quillmarsh::reader
