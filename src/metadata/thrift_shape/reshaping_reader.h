// A result reader that turns each batch of a metadata statement's own reader
// into the call's fixed layout while the caller reads.
#pragma once

#include <functional>

#include "metadata/thrift_shape/columns.h"
#include "reader/result_reader.h"

namespace quillmarsh::metadata::thrift_shape {

// One server batch (borrowed, unchanged) to one batch of the layout, with the
// call's arguments bound in.
using ReshapeFn = std::function<Result<BatchPtr>(const arrow::RecordBatch&)>;

class ThriftReshapingReader final : public reader::ResultReader {
 public:
  ThriftReshapingReader(reader::ResultReaderPtr inner, SchemaPtr schema, ReshapeFn reshape);

  // The layout; never touches the inner reader.
  boost::asio::awaitable<Result<SchemaPtr>> schema() override;
  // The inner reader's next batch reshaped; its errors and its end pass
  // through unchanged. Keeps no state: after an error or the end, the next
  // call asks the inner reader again.
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override;
  // The inner reader's download figures are not passed on.

 private:
  reader::ResultReaderPtr inner_;
  SchemaPtr schema_;
  ReshapeFn reshape_;
};

}  // namespace quillmarsh::metadata::thrift_shape
