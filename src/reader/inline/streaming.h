// A result that the service returns as inline chunks fetched one after the
// other by chunk index and row offset. A background task fetches and decodes
// chunks ahead of the reader and hands them over through a bounded channel,
// so memory holds only a few decoded chunks at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "client/transport/inline_chunk.h"
#include "reader/arrow_ipc.h"
#include "reader/result_reader.h"

namespace quillmarsh::reader::inline_result {

using client::transport::InlineChunk;

// Where further inline chunks come from.
class InlineChunkSource {
 public:
  virtual ~InlineChunkSource() = default;
  virtual boost::asio::awaitable<Result<InlineChunk>> get_inline_chunk(std::string statement_id, int64_t chunk_index,
                                                                       int64_t row_offset) = 0;
};

// The chunk source over a session transport: forwards to its
// get_inline_chunk and returns the outcome unchanged.
template <typename TransportT>
class TransportInlineChunkSource final : public InlineChunkSource {
 public:
  explicit TransportInlineChunkSource(std::shared_ptr<TransportT> transport) : transport_(std::move(transport)) {}

  boost::asio::awaitable<Result<InlineChunk>> get_inline_chunk(std::string statement_id, int64_t chunk_index,
                                                               int64_t row_offset) override {
    co_return co_await transport_->get_inline_chunk(std::move(statement_id), chunk_index, row_offset);
  }

 private:
  std::shared_ptr<TransportT> transport_;
};

// One decoded chunk.
struct InlineChunkEntry {
  int64_t chunk_index = 0;
  std::vector<BatchPtr> batches;
  std::optional<int64_t> next_chunk_index;
};

// Channel capacity for a memory setting of n chunks: max(1, n - 1), since the
// reader's current chunk and the one the task is about to send are held too.
size_t inline_channel_capacity(uint64_t inline_max_chunks_in_memory) noexcept;

class InlineStreamingProvider {
 public:
  // What was known about the first chunk from the statement response.
  struct FirstChunk {
    std::vector<uint8_t> bytes;
    int64_t chunk_index = 0;
    int64_t row_offset = 0;
    int64_t row_count = 0;
    std::optional<int64_t> next_chunk_index;
  };

  // Decodes the first chunk at once (its failure is returned unchanged and
  // nothing starts). With a next chunk index, starts the prefetch task on
  // `executor`. The schema is the first batch's, else `fallback_schema`.
  // Every chunk is cut to the row count it announces, and one holding fewer
  // rows fails with DataLoss. With the manifest's `total_chunk_count`, chunks
  // that end before it or name a next index past it end in DataLoss after
  // the chunks before.
  static Result<std::unique_ptr<InlineStreamingProvider>> create(
      std::shared_ptr<InlineChunkSource> source, std::string statement_id, FirstChunk first, CompressionCodec codec,
      uint64_t inline_max_chunks_in_memory, SchemaPtr fallback_schema, boost::asio::any_io_executor executor,
      std::optional<int64_t> total_chunk_count = std::nullopt);

  // Stops the prefetch task at once without waiting for it: a fetch in
  // flight is cancelled and no further chunk is requested.
  ~InlineStreamingProvider();
  InlineStreamingProvider(const InlineStreamingProvider&) = delete;
  InlineStreamingProvider& operator=(const InlineStreamingProvider&) = delete;

  const SchemaPtr& schema() const noexcept { return schema_; }

  // The next batch in chunk order; null at the end. A failure of a later
  // chunk comes after every batch decoded before it and then repeats.
  boost::asio::awaitable<Result<BatchPtr>> next_batch();

  // One hand-over from the task: a decoded chunk, or the failure that ends
  // the result, or (neither) the end of the chunks.
  struct Message {
    std::unique_ptr<InlineChunkEntry> chunk;
    std::unique_ptr<Error> error;
  };
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;
  struct TaskState;

 private:
  InlineStreamingProvider() = default;

  SchemaPtr schema_;
  std::string statement_id_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<TaskState> task_;  // null when no task was started

  // Consumer side; one next_batch at a time (the reader contract).
  std::optional<InlineChunkEntry> current_;
  size_t position_ = 0;
  std::optional<Error> stored_error_;
  bool ended_ = false;
};

class InlineStreamingReader final : public ResultReader {
 public:
  explicit InlineStreamingReader(std::unique_ptr<InlineStreamingProvider> provider)
      : provider_(std::move(provider)), schema_(provider_->schema()) {}

  // InvalidArgument "Schema not available for inline-Arrow streaming result"
  // when neither the first chunk nor the manifest gave one.
  boost::asio::awaitable<Result<SchemaPtr>> schema() override;
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override;

 private:
  std::unique_ptr<InlineStreamingProvider> provider_;
  SchemaPtr schema_;
};

// Builds the streamed inline reader from a statement response's first part.
Result<std::unique_ptr<InlineStreamingReader>> create_inline_streaming_reader(
    std::shared_ptr<InlineChunkSource> source, std::string statement_id, InlineStreamingProvider::FirstChunk first,
    CompressionCodec codec, uint64_t inline_max_chunks_in_memory, SchemaPtr fallback_schema,
    boost::asio::any_io_executor executor, std::optional<int64_t> total_chunk_count = std::nullopt);

}  // namespace quillmarsh::reader::inline_result
