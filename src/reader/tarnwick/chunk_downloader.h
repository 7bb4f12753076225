// Downloading one chunk of a presigned-link result: one attempt (GET the
// link with its own headers and without the session's credential, decode,
// cut to the link's row count), the retrying download with its reactions to
// stale links, the per-chunk task that records the outcome, and the batched
// single-flight link refresh. Also the batch trimming and merging applied to
// every downloaded chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "reader/arrow_ipc.h"
#include "reader/result_reader.h"
#include "reader/tarnwick/decode_slots.h"
#include "reader/tarnwick/link_fetcher.h"
#include "types/tarnwick/chunk_table.h"
#include "util/async_event.h"
#include "util/runtime/cancellation.h"

namespace quillmarsh::client::http {
class QuillmarshHttpClient;
}

namespace quillmarsh::reader::tarnwick {

using types::tarnwick::ChunkTable;
using types::tarnwick::DownloadMetrics;
using types::tarnwick::RefreshGate;

// Presigned URLs carry their credential in the query: logs and errors show
// them without it (and without a fragment).
std::string url_without_query(std::string_view url);

// Transfers take places as decodes do: the waiting chunk nearest the
// consumer first.
using TransferSlots = DecodeSlots;

// One chunk after a successful attempt.
struct DownloadedChunk {
  SchemaPtr stream_schema;        // the chunk's own IPC schema, also when it holds no rows
  std::vector<BatchPtr> batches;  // cut to the link's row count
};

class ChunkDownloader {
 public:
  ChunkDownloader(std::shared_ptr<client::http::QuillmarshHttpClient> http_client, double slow_download_threshold_mbps,
                  CompressionCodec codec);

  // One attempt. The request goes through the session client's retrying
  // loop as a result download (no Authorization), on the caller's loop,
  // once it has one of `transfers` (when given) for as long as the body
  // takes to arrive; the body is decoded in one of the downloader's
  // decoding slots on the runtime's compute pool, spread over its idle
  // threads when large.
  // `place`, when given, is this attempt's turn among `transfers`, queued
  // already. Once `stop` (when given) is cancelled, the attempt sends no
  // request and decodes nothing more: a decode waiting on the compute pool
  // is dropped when its turn comes.
  boost::asio::awaitable<Result<DownloadedChunk>> download(
      TarnwickLink link, TransferSlots* transfers = nullptr, std::shared_ptr<TransferSlots::Turn> place = nullptr,
      std::shared_ptr<const util::runtime::CancellationToken> stop = nullptr) const;

  // At most `row_count` rows: batches past it are dropped and the last kept
  // one is sliced (no copy). A negative count or an empty list: unchanged.
  static std::vector<BatchPtr> trim_to_row_count(std::vector<BatchPtr> batches, int64_t row_count);

  CompressionCodec codec() const noexcept { return codec_; }
  DecodeSlots& decode_slots() const noexcept { return *decode_slots_; }

 private:
  std::shared_ptr<client::http::QuillmarshHttpClient> http_client_;
  double slow_download_threshold_mbps_;
  CompressionCodec codec_;
  std::shared_ptr<DecodeSlots> decode_slots_ = std::make_shared<DecodeSlots>();
};

// Coalesces consecutive batches until each output holds at least `target`
// rows (the last may hold fewer); batches are never split. `target` > 0.
Result<std::vector<BatchPtr>> merge_batches_to_target(std::vector<BatchPtr> batches, uint64_t target);
// One batch of the pending ones (concatenated when there are several);
// leaves `pending` empty. InvalidArgument "Failed to merge batches: {}".
Result<BatchPtr> flush_pending(const SchemaPtr& schema, std::vector<BatchPtr>& pending);

// What a per-chunk task shares with its pipeline.
struct DownloadCtx {
  std::shared_ptr<ChunkDownloader> downloader;
  std::shared_ptr<ChunkLinkFetcher> link_fetcher;
  std::shared_ptr<ChunkTable> chunks;
  std::shared_ptr<RefreshGate> refresh_gate;
  std::shared_ptr<TransferSlots> transfer_slots;  // null: transfers are not capped
  // The turn for a place among them queued when the chunk was started, for
  // its first attempt; null: the attempt queues when it gets going.
  std::shared_ptr<TransferSlots::Turn> transfer_place;
  std::shared_ptr<DownloadMetrics> metrics;
  std::shared_ptr<util::runtime::CancellationToken> cancel_token;
  std::shared_ptr<util::AsyncEvent> chunk_notify;
  std::shared_ptr<const std::string> statement_id;  // may be null: "<unknown>"
  uint32_t max_retries = 5;
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(1500);
  uint64_t merge_target_rows = 0;

  const std::string& statement_id_text() const;
};

// The per-chunk task: downloads the chunk (retrying), merges when asked,
// stores Ready, Failed or MergeFailed in its entry and wakes the consumer
// once. A task that is cancelled ends without recording anything.
boost::asio::awaitable<void> run_chunk_download(DownloadCtx ctx, int64_t chunk_index);

// Up to max_retries attempts with retry_delay between them; a failure
// against a link that has meanwhile gone stale is retried at once.
boost::asio::awaitable<Result<DownloadedChunk>> download_chunk_with_retry(DownloadCtx ctx, int64_t chunk_index);

// Renews the links of the window starting at `chunk_index` with one call to
// the service, unless a concurrent refresh already delivered a usable link
// for the chunk. At most one refresh calls the service at a time.
boost::asio::awaitable<Result<void>> refresh_links_batch(DownloadCtx ctx, int64_t chunk_index);

// Most links a refresh page may hold.
inline constexpr size_t kMaxRefreshLinks = 10000;

}  // namespace quillmarsh::reader::tarnwick
