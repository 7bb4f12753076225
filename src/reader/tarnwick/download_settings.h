// The settings of a result read through presigned links: how downloads are
// retried and paced, how far links and chunks run ahead of the consumer.
// The session fixes them once; every presigned-link reader gets a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillmarsh::reader::tarnwick {

struct DownloadSettings {
  // Pause between two download attempts of one chunk.
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(1500);
  // One slice of the consumer's wait for a chunk (absent: 30 s).
  std::optional<std::chrono::nanoseconds> chunk_ready_timeout = std::chrono::seconds(30);
  // Links are fetched this many chunks ahead of the consumer.
  uint64_t link_prefetch_window = 10;
  // Chunks started and not yet handed to the consumer, at most.
  uint64_t max_chunks_in_memory = 16;
  // Chunk bodies on the wire at once, at most, whatever the memory bound:
  // the fewer transfers share the wire with the consumer's next chunk, the
  // sooner it arrives. 0: kMinTransfers or the machine's cores, the more.
  uint64_t max_transfers_in_flight = 0;
  // Downloads slower than this (MB/s) are logged.
  double slow_download_threshold_mbps = 0.1;
  // Batches of a chunk are merged up to this many rows; 0: no merging.
  uint64_t merge_target_rows = 0;
  // Decoded inline chunks held ahead of the consumer.
  uint64_t inline_max_chunks_in_memory = 4;
  // Download attempts per chunk.
  uint32_t max_retries = 5;
  // Copied from the result settings; the reader does not consult it.
  bool tarnwick_enabled = true;

  // Used when a chunk_ready_timeout is absent.
  static constexpr std::chrono::seconds kDefaultChunkReadyTimeout{30};
  static constexpr uint64_t kMinTransfers = 4;
};

}  // namespace quillmarsh::reader::tarnwick
