/*
 * Keeps the shared records of a chunked download. An entry enters the table as Pending with its
 * link, start_download moves it to Downloading for a single caller, the setters record a retry or
 * an outcome, and take hands the entry over and removes it. The setters ignore an index without an
 * entry, so a task may still report after its entry was taken or cleared. The download figures
 * rely on atomics instead of a lock, and the refresh gate pairs a flag with an event so that one
 * caller at a time holds the claim.
 */
#include "types/tarnwick/chunk_table.h"

#include <limits>

namespace quillmarsh::types::tarnwick {

// The bound is inclusive: a link that expires at 12:00:00 counts as expired from 11:59:30 on.
bool is_expired(const TarnwickLink& link, util::UtcTime now) noexcept {
  // now + margin >= expiration, without overflowing near the ends of time.
  return now >= link.expiration - kLinkExpiryMargin;
}

bool is_expired(const TarnwickLink& link) noexcept {
  // The system clock's own tick differs between standard libraries, so the time is brought to
  // nanoseconds first.
  return is_expired(link, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string_view chunk_state_name(ChunkState::Kind kind) noexcept {
  switch (kind) {
    case ChunkState::Kind::Pending: return "Pending";
    case ChunkState::Kind::Downloading: return "Downloading";
    case ChunkState::Kind::Retrying: return "Retrying";
    case ChunkState::Kind::Ready: return "Ready";
    case ChunkState::Kind::Failed: return "Failed";
    case ChunkState::Kind::MergeFailed: return "MergeFailed";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "Unknown";
}

// ---- ChunkTable ----

bool ChunkTable::insert_if_absent(int64_t index, const TarnwickLink& link) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry as it is, whatever its state; second is true only when
  // the new one went in.
  return entries_.try_emplace(index, ChunkEntry::for_link(link)).second;
}

void ChunkTable::store_refreshed_link(int64_t index, const TarnwickLink& link) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) {
    entries_.emplace(index, ChunkEntry::for_link(link));
  } else {
    it->second.link = link;
  }
}

bool ChunkTable::contains(int64_t index) const {
  std::lock_guard lock(mu_);
  return entries_.contains(index);
}

bool ChunkTable::any_after(int64_t index) const {
  std::lock_guard lock(mu_);
  // The map has no order, so this may visit every entry before it answers false.
  for (const auto& [i, e] : entries_) {
    if (i > index) return true;
  }
  return false;
}

size_t ChunkTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<ChunkState> ChunkTable::state_of(int64_t index) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return std::nullopt;
  return it->second.state;
}

std::optional<TarnwickLink> ChunkTable::link_of(int64_t index) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return std::nullopt;
  // Empty both for an unknown index and for an entry that holds no link.
  return it->second.link;
}

bool ChunkTable::start_download(int64_t index) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  // Test and change happen under one lock, so of two tasks racing for a chunk only one gets true.
  // A Retrying entry is refused as well.
  if (it == entries_.end() || it->second.state.kind != ChunkState::Kind::Pending) return false;
  it->second.state = ChunkState::of(ChunkState::Kind::Downloading);
  return true;
}

void ChunkTable::set_retrying(int64_t index, std::string error_text) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return;
  it->second.state = ChunkState::of(ChunkState::Kind::Retrying);
  it->second.error = std::move(error_text);
}

void ChunkTable::set_ready(int64_t index, std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
                           std::shared_ptr<arrow::Schema> stream_schema) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return;
  // Batches, schema and state change under the same lock, so no reader sees Ready without its
  // data. An error text from an earlier attempt stays in the entry.
  it->second.batches = std::move(batches);
  it->second.stream_schema = std::move(stream_schema);
  it->second.state = ChunkState::of(ChunkState::Kind::Ready);
}

void ChunkTable::set_failed(int64_t index, std::string error_text) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return;
  // The text is needed twice, so it is copied here and moved only into the state below.
  it->second.error = error_text;
  it->second.state = ChunkState::failed(std::move(error_text));
}

void ChunkTable::set_merge_failed(int64_t index, std::string error_text) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return;
  it->second.state = ChunkState::merge_failed(std::move(error_text));
}

std::optional<ChunkEntry> ChunkTable::take(int64_t index) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return std::nullopt;
  // The entry is moved out before erase destroys it. The table keeps no trace of a taken index, so
  // inserting it again starts a new Pending entry.
  ChunkEntry e = std::move(it->second);
  entries_.erase(it);
  return e;
}

std::optional<ChunkEntry> ChunkTable::peek_ready(int64_t index) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return std::nullopt;
  // Link and error stay empty in the copy. The state is copied but not tested, so the caller must
  // look at it. The batches are shared pointers, so no row data is duplicated.
  ChunkEntry copy;
  copy.state = it->second.state;
  copy.batches = it->second.batches;
  copy.stream_schema = it->second.stream_schema;
  return copy;
}

void ChunkTable::clear() {
  std::unordered_map<int64_t, ChunkEntry> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(entries_);
  }
  // Batches are released here, outside the lock.
}

// ---- DownloadMetrics ----

namespace {
std::optional<int32_t> fits_i32(std::optional<int64_t> v) {
  // 2147483647 is kept, while 2147483648 gives an empty value instead of a wrapped number.
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}
}  // namespace

DownloadMetrics::DownloadMetrics(std::optional<int64_t> total_chunk_count)
    : total_chunks_present(fits_i32(total_chunk_count)) {}

void DownloadMetrics::record_download(int64_t chunk_index, int64_t ms) noexcept {
  if (chunk_index == 0) initial_chunk_latency_ms.store(ms);
  int64_t slowest = slowest_chunk_latency_ms.load();
  // A failed exchange reloads slowest, so the loop ends once ms is stored or another thread has
  // stored a value at least as large.
  while (ms > slowest && !slowest_chunk_latency_ms.compare_exchange_weak(slowest, ms)) {
  }
  int64_t total = total_download_ms.load();
  int64_t sum = 0;
  do {
    // The sum stops at the 64-bit maximum instead of wrapping: a total 5 below it plus 10 ms gives
    // the maximum. It is worked out again from the reloaded total after each failed exchange.
    if (__builtin_add_overflow(total, ms, &sum)) sum = std::numeric_limits<int64_t>::max();
  } while (!total_download_ms.compare_exchange_weak(total, sum));
  chunks_downloaded.fetch_add(1);
}

// ---- RefreshGate ----

RefreshGate::Attempt RefreshGate::try_claim() {
  std::lock_guard lock(mu_);
  // While the flag is set done_ holds the current claim's event, so a losing caller gets one it
  // can wait on.
  if (in_progress_.load()) return Attempt{false, done_};
  in_progress_.store(true);
  done_ = std::make_shared<util::AsyncEvent>();
  return Attempt{true, done_};
}

void RefreshGate::release() {
  std::shared_ptr<util::AsyncEvent> done;
  {
    std::lock_guard lock(mu_);
    // The flag must fall before the event is set; otherwise a woken task that tries again could
    // lose to the claim that just ended.
    in_progress_.store(false);
    done = std::move(done_);
  }
  // Set outside the lock so that woken tasks can enter try_claim at once. The local pointer keeps
  // the event alive although done_ has given it up.
  if (done) done->set();
}

}  // namespace quillmarsh::types::tarnwick
