// Download figures of one result read through presigned links. The reader
// reports them; the result stream hands them to the statement's telemetry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillmarsh::telemetry {

struct ChunkMetrics {
  std::optional<int32_t> total_chunks_present;
  std::optional<int32_t> total_chunks_iterated;
  std::optional<std::chrono::nanoseconds> initial_chunk_latency;
  std::optional<std::chrono::nanoseconds> slowest_chunk_latency;
  std::optional<std::chrono::nanoseconds> sum_chunks_download_time;

  friend bool operator==(const ChunkMetrics&, const ChunkMetrics&) = default;
};

}  // namespace quillmarsh::telemetry
