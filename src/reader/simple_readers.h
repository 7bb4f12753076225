// Readers that need no background work: a schema without rows, and batches
// already held in memory.
#pragma once

#include <deque>
#include <vector>

#include "reader/result_reader.h"

namespace quillmarsh::reader {

// A schema and no rows: every next_batch is the end.
class EmptyReader final : public ResultReader {
 public:
  explicit EmptyReader(SchemaPtr schema) : schema_(std::move(schema)) {}

  boost::asio::awaitable<Result<SchemaPtr>> schema() override;
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override;

 private:
  SchemaPtr schema_;
};

// Hands out batches it owns, front to back, releasing each as it goes. The
// batches are not compared with the schema.
class InMemoryReader final : public ResultReader {
 public:
  InMemoryReader(SchemaPtr schema, std::vector<BatchPtr> batches);

  boost::asio::awaitable<Result<SchemaPtr>> schema() override;
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override;

 private:
  SchemaPtr schema_;
  std::deque<BatchPtr> batches_;
};

}  // namespace quillmarsh::reader
