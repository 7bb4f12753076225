// The records the presigned-link download pipeline shares between its
// scheduler, its per-chunk download tasks and its consumer: the chunk table
// (one entry per known chunk, from its link to its batches or its failure),
// the download figures, the single-flight gate of batched link refreshes and
// the expiry test of a link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "types/tarnwick/tarnwick_link.h"
#include "util/async_event.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace quillmarsh::types::tarnwick {

// A link counts as expired this long before its expiration.
inline constexpr std::chrono::seconds kLinkExpiryMargin{30};

// True when now + 30 s >= the link's expiration.
bool is_expired(const TarnwickLink& link, util::UtcTime now) noexcept;
bool is_expired(const TarnwickLink& link) noexcept;

struct ChunkState {
  enum class Kind : uint8_t { Pending, Downloading, Retrying, Ready, Failed, MergeFailed };

  Kind kind = Kind::Pending;
  // Failed and MergeFailed: the error's display text, without its kind when
  // that is Internal (the reader reports the failure as an Internal error).
  std::string message;

  static ChunkState of(Kind k) { return ChunkState{k, {}}; }
  static ChunkState failed(std::string text) { return ChunkState{Kind::Failed, std::move(text)}; }
  static ChunkState merge_failed(std::string text) { return ChunkState{Kind::MergeFailed, std::move(text)}; }

  bool is_final_failure() const noexcept { return kind == Kind::Failed || kind == Kind::MergeFailed; }
};

// "Pending", "Downloading", ..., "MergeFailed".
std::string_view chunk_state_name(ChunkState::Kind kind) noexcept;

struct ChunkEntry {
  std::optional<TarnwickLink> link;
  ChunkState state;
  // Ready: the chunk's batches (trimmed, merged when merging is on); may be
  // empty for a chunk that held no rows.
  std::optional<std::vector<std::shared_ptr<arrow::RecordBatch>>> batches;
  // The display text of the last failed download attempt.
  std::optional<std::string> error;
  // Ready: the chunk's own stream schema, which an empty chunk still has.
  std::shared_ptr<arrow::Schema> stream_schema;

  static ChunkEntry for_link(TarnwickLink link) {
    ChunkEntry e;
    e.link = std::move(link);
    return e;
  }
};

// The chunk table: chunk index to entry under one lock. Every operation takes
// the lock only for its own copy or update; nothing waits while holding it.
class ChunkTable {
 public:
  ChunkTable() = default;
  ChunkTable(const ChunkTable&) = delete;
  ChunkTable& operator=(const ChunkTable&) = delete;

  // Adds a Pending entry unless the index has one; true when added.
  bool insert_if_absent(int64_t index, const TarnwickLink& link);
  // A refreshed link: a new Pending entry for an unknown index, otherwise
  // only the link changes (state, batches and error stay).
  void store_refreshed_link(int64_t index, const TarnwickLink& link);

  bool contains(int64_t index) const;
  // Whether any entry has an index above `index`.
  bool any_after(int64_t index) const;
  size_t size() const;
  std::optional<ChunkState> state_of(int64_t index) const;
  std::optional<TarnwickLink> link_of(int64_t index) const;

  // Pending -> Downloading; false when the entry is gone or not Pending.
  bool start_download(int64_t index);
  // The outcome of a per-chunk task; no-ops when the entry is gone.
  void set_retrying(int64_t index, std::string error_text);
  void set_ready(int64_t index, std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
                 std::shared_ptr<arrow::Schema> stream_schema);
  void set_failed(int64_t index, std::string error_text);
  void set_merge_failed(int64_t index, std::string error_text);

  // Removes and returns the entry.
  std::optional<ChunkEntry> take(int64_t index);
  // Copies the entry's batches and stream schema out (the entry stays).
  std::optional<ChunkEntry> peek_ready(int64_t index) const;
  // Drops every entry (and the batches they hold).
  void clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<int64_t, ChunkEntry> entries_;
};

// Download figures of one result, updated without locks.
struct DownloadMetrics {
  explicit DownloadMetrics(std::optional<int64_t> total_chunk_count);

  // The manifest's total chunk count when it fits 32 bits signed.
  const std::optional<int32_t> total_chunks_present;
  std::atomic<int64_t> initial_chunk_latency_ms{-1};  // -1: unset
  std::atomic<int64_t> slowest_chunk_latency_ms{0};
  std::atomic<int64_t> total_download_ms{0};
  std::atomic<uint32_t> chunks_iterated{0};
  std::atomic<uint32_t> chunks_downloaded{0};

  // One successful download of `chunk_index` that took `ms`.
  void record_download(int64_t chunk_index, int64_t ms) noexcept;
};

// Single flight of batched link refreshes: one task holds the claim and
// calls the service; the others wait for its end and then look whether it
// covered them. Each claim has its own latched "done" event, handed to the
// tasks that lost against it under the same lock that guards the claim, so
// a refresh that ends before a loser starts waiting still wakes it.
class RefreshGate {
 public:
  // The claim, or (when another task holds it) the event that its end sets.
  struct Attempt {
    bool claimed = false;
    std::shared_ptr<util::AsyncEvent> done;
  };
  Attempt try_claim();
  // Releases the claim and wakes everybody waiting on it.
  void release();

  bool refresh_in_progress() const noexcept { return in_progress_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> in_progress_{false};
  std::shared_ptr<util::AsyncEvent> done_;
};

}  // namespace quillmarsh::types::tarnwick
