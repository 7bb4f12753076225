/*
 * Both readers answer straight from their members without suspending, so schema() can be called
 * repeatedly and at any point between batches.
 */
#include "reader/simple_readers.h"

#include <arrow/record_batch.h>

namespace quillmarsh::reader {

namespace asio = boost::asio;

asio::awaitable<Result<SchemaPtr>> EmptyReader::schema() { co_return schema_; }

asio::awaitable<Result<BatchPtr>> EmptyReader::next_batch() { co_return BatchPtr{}; }

InMemoryReader::InMemoryReader(SchemaPtr schema, std::vector<BatchPtr> batches)
    : schema_(std::move(schema)),
      batches_(std::make_move_iterator(batches.begin()), std::make_move_iterator(batches.end())) {}

asio::awaitable<Result<SchemaPtr>> InMemoryReader::schema() { co_return schema_; }

asio::awaitable<Result<BatchPtr>> InMemoryReader::next_batch() {
  // Nothing refills the deque, so once empty it reports the end on every later call.
  if (batches_.empty()) co_return BatchPtr{};
  // Moved out before the pop, so the reader keeps no reference to the batch.
  BatchPtr next = std::move(batches_.front());
  batches_.pop_front();
  co_return next;
}

}  // namespace quillmarsh::reader
