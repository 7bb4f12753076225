/*
 * Wraps an inner reader and reshapes its batches one at a time, each when the caller asks for it.
 */
#include "metadata/thrift_shape/reshaping_reader.h"

#include <arrow/record_batch.h>

namespace quillmarsh::metadata::thrift_shape {

ThriftReshapingReader::ThriftReshapingReader(reader::ResultReaderPtr inner, SchemaPtr schema, ReshapeFn reshape)
    : inner_(std::move(inner)), schema_(std::move(schema)), reshape_(std::move(reshape)) {}

boost::asio::awaitable<Result<SchemaPtr>> ThriftReshapingReader::schema() { co_return schema_; }

boost::asio::awaitable<Result<BatchPtr>> ThriftReshapingReader::next_batch() {
  Result<BatchPtr> next = co_await inner_->next_batch();
  if (!next) co_return std::move(next).error();
  // A null batch marks the end and has to leave here, since the last line dereferences the batch.
  if (!*next) co_return BatchPtr{};
  const BatchPtr server_batch = std::move(*next);
  co_return reshape_(*server_batch);
}

}  // namespace quillmarsh::metadata::thrift_shape
