// The heart of a presigned-link result: one entry per chunk, downloads
// started in chunk order and run in parallel up to the memory bound (chunks
// started and not yet handed to the consumer), links learnt from the link
// fetcher ahead of need, and the consumer side that hands out batches
// strictly in chunk order whatever order the downloads finish in. Releasing
// the provider stops every download at once and frees what it held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "reader/result_reader.h"
#include "reader/tarnwick/chunk_downloader.h"
#include "reader/tarnwick/download_settings.h"
#include "reader/tarnwick/link_fetcher.h"

namespace quillmarsh::reader::tarnwick {

// Everything the provider's background work shares; the provider, its
// initial task and the scheduling passes hold it. Per-chunk tasks hold only
// the handles in `ctx`.
struct PipelineState {
  boost::asio::any_io_executor runtime;
  DownloadSettings settings;
  DownloadCtx ctx;
  std::optional<int64_t> total_chunk_count;  // the manifest's, when it gave one

  std::mutex schema_mu;
  SchemaPtr schema;  // set once

  std::mutex pending_mu;
  std::deque<BatchPtr> pending_batches;  // of the chunk last released

  std::atomic<int64_t> consumer_index{0};
  std::atomic<int64_t> next_download_index{0};
  // Held while a pass claims the next chunk and takes a transfer place for
  // it, so that passes side by side hand the places out in chunk order.
  std::mutex claim_mu;
  std::atomic<uint64_t> chunks_in_memory{0};
  uint64_t max_chunks_in_memory = 16;
  std::atomic<bool> end_of_stream{false};
  // Scheduling passes running now (they may fetch links).
  std::atomic<int> passes_running{0};

  // The last link page that could not be fetched, for the consumer waiting
  // on a chunk it would have named; a later successful fetch clears it.
  std::mutex link_error_mu;
  std::optional<int64_t> link_error_index;
  std::optional<Error> link_error;

  void set_schema_once(const SchemaPtr& s);
  SchemaPtr current_schema();
  BatchPtr pop_pending();
  void record_link_error(int64_t index, const Error& e);
  void clear_link_error();
  std::optional<Error> link_error_for(int64_t index);
};

// One scheduling pass: starts the next chunks in order while the memory
// bound allows and their links are known (fetching them when not), each in
// a task of its own. Never fails; link-page failures are logged and kept
// for the consumer.
boost::asio::awaitable<void> schedule_downloads(std::shared_ptr<PipelineState> state);

class StreamingTarnwickProvider {
 public:
  // Starts the initial task (first links, first pass) on `runtime` before
  // returning. Never fails.
  static std::shared_ptr<StreamingTarnwickProvider> create(boost::asio::any_io_executor runtime,
                                                           DownloadSettings settings,
                                                           std::shared_ptr<ChunkLinkFetcher> link_fetcher,
                                                           std::shared_ptr<const std::string> statement_id,
                                                           std::shared_ptr<ChunkDownloader> downloader,
                                                           std::optional<int64_t> total_chunk_count);

  // Cancels every task of the pipeline and drops the chunks it holds; never
  // waits for the tasks.
  ~StreamingTarnwickProvider();
  StreamingTarnwickProvider(const StreamingTarnwickProvider&) = delete;
  StreamingTarnwickProvider& operator=(const StreamingTarnwickProvider&) = delete;

  // The result's schema: the first batch's of chunk 0 (its stream schema
  // when chunk 0 holds no rows). Waits for chunk 0.
  boost::asio::awaitable<Result<SchemaPtr>> get_schema();
  // The next batch in chunk order; null at the end. A chunk holding fewer
  // rows than its link announces, or links that go on past the manifest's
  // chunk total, end the result in DataLoss: the downloads stop and every
  // later call returns the same error.
  boost::asio::awaitable<Result<BatchPtr>> next_batch();
  // Success once the chunk is Ready; its failure, or why it cannot come.
  boost::asio::awaitable<Result<void>> wait_for_chunk(int64_t chunk_index);
  boost::asio::awaitable<void> schedule_downloads();

  std::optional<ChunkMetrics> metrics() const;

  // Diagnostics and tests.
  uint64_t chunks_in_memory() const noexcept { return state_->chunks_in_memory.load(); }
  int64_t consumer_index() const noexcept { return state_->consumer_index.load(); }
  bool end_of_stream() const noexcept { return state_->end_of_stream.load(); }
  const std::shared_ptr<PipelineState>& state() const noexcept { return state_; }

 private:
  explicit StreamingTarnwickProvider(std::shared_ptr<PipelineState> state) : state_(std::move(state)) {}

  // Ends the result with `e`: kept for every later call, the pipeline
  // cancelled and its chunks dropped.
  Error fail(Error e);
  // Whether the links name chunk `chunk_index` or a later one, waiting for
  // the link pages when they have not ended yet.
  boost::asio::awaitable<Result<bool>> links_go_on(int64_t chunk_index);

  std::shared_ptr<PipelineState> state_;
  std::optional<Error> failure_;  // consumer side only
};

// The reader of a presigned-link result.
class TarnwickResultReader final : public ResultReader {
 public:
  explicit TarnwickResultReader(std::shared_ptr<StreamingTarnwickProvider> provider) : provider_(std::move(provider)) {}

  boost::asio::awaitable<Result<SchemaPtr>> schema() override;
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override;
  std::optional<ChunkMetrics> metrics() const override { return provider_->metrics(); }

  const std::shared_ptr<StreamingTarnwickProvider>& provider() const noexcept { return provider_; }

 private:
  std::shared_ptr<StreamingTarnwickProvider> provider_;
};

}  // namespace quillmarsh::reader::tarnwick
