/*
 * Turns one Arrow attachment into a queue of batches cut to the announced row count, which the
 * reader then pops from the front. Decoding and the row check both happen in create(), so reading
 * afterwards does no I/O and can't fail.
 */
#include "reader/inline/provider.h"

#include <arrow/record_batch.h>

#include "reader/batch_rows.h"
#include "util/logging/klog.h"

namespace quillmarsh::reader::inline_result {

namespace asio = boost::asio;

Result<InlineArrowProvider> InlineArrowProvider::create(std::string statement_id, std::vector<uint8_t> attachment,
                                                        CompressionCodec codec, std::optional<int64_t> row_limit) {
  InlineArrowProvider provider;
  // Returns before the row limit is looked at, so an empty attachment succeeds here whatever total
  // was announced.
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

  const int64_t rows = count_rows(*decoded);
  const bool limited = row_limit.has_value() && *row_limit >= 0;
  // Must precede the cut, which can only drop rows: with 10 rows decoded, a limit of 8 keeps 8,
  // while a limit of 12 fails here.
  if (limited && rows < *row_limit) {
    return Error::data_loss().format(
        "Inline result holds {} rows but the manifest reports total_row_count={}; refusing to silently truncate the "
        "result",
        rows, *row_limit);
  }
  std::vector<BatchPtr> kept = keep_rows(std::move(*decoded), limited ? *row_limit : -1);
  klog::debug(klog::format("Parsed inline Arrow data: {} batches, {} total rows", kept.size(), count_rows(kept)),
              klog::kv("statement_id", statement_id));
  provider.batches_.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  // Taken now because pop_front() later empties the queue; with no batch kept it stays null, and
  // the reader's schema() fails.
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

// Past the last batch this is a successful null, on repeated calls too.
asio::awaitable<Result<BatchPtr>> InlineArrowReader::next_batch() { co_return provider_.pop_front(); }

}  // namespace quillmarsh::reader::inline_result
