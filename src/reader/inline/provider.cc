#include "reader/inline/provider.h"

#include <arrow/record_batch.h>

#include "util/logging/klog.h"

namespace quillmarsh::reader::inline_result {

namespace asio = boost::asio;

Result<InlineArrowProvider> InlineArrowProvider::create(std::string statement_id, std::vector<uint8_t> attachment,
                                                        CompressionCodec codec, std::optional<int64_t> row_limit) {
  InlineArrowProvider provider;
  if (attachment.empty()) {
    klog::debug("Empty attachment, creating empty provider", klog::kv("statement_id", statement_id));
    return provider;
  }
  klog::debug(klog::format("Parsing inline Arrow data: {} bytes, compression={}", attachment.size(), codec),
              klog::kv("statement_id", statement_id));
  auto decoded = parse_arrow_ipc(buffer_from_bytes(std::move(attachment)), codec);
  if (!decoded) {
    return Error::internal().format("Failed to parse inline Arrow data: {}", decoded.error().to_string());
  }

  int64_t kept_rows = 0;
  const bool limited = row_limit.has_value() && *row_limit >= 0;
  int64_t allowed = limited ? *row_limit : 0;
  for (auto& batch : *decoded) {
    if (limited) {
      if (allowed == 0) break;
      if (batch->num_rows() > allowed) {
        batch = batch->Slice(0, allowed);
      }
      allowed -= batch->num_rows();
    }
    kept_rows += batch->num_rows();
    provider.batches_.push_back(std::move(batch));
  }
  klog::debug(klog::format("Parsed inline Arrow data: {} batches, {} total rows", provider.batches_.size(), kept_rows),
              klog::kv("statement_id", statement_id));
  if (!provider.batches_.empty()) provider.schema_ = provider.batches_.front()->schema();
  return provider;
}

BatchPtr InlineArrowProvider::pop_front() {
  if (batches_.empty()) return nullptr;
  BatchPtr front = std::move(batches_.front());
  batches_.pop_front();
  return front;
}

asio::awaitable<Result<SchemaPtr>> InlineArrowReader::schema() {
  if (!schema_) co_return Error::invalid_argument().with_message("Schema not available for inline result");
  co_return schema_;
}

asio::awaitable<Result<BatchPtr>> InlineArrowReader::next_batch() { co_return provider_.pop_front(); }

}  // namespace quillmarsh::reader::inline_result
