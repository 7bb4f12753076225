#include "reader/tarnwick/streaming_provider.h"

#include <thread>

#include <arrow/record_batch.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reader/batch_rows.h"
#include "util/logging/klog.h"
#include "util/runtime/loop_check.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::reader::tarnwick {

namespace asio = boost::asio;
using types::tarnwick::ChunkState;
using types::tarnwick::is_expired;

// ---- shared state ----

void PipelineState::set_schema_once(const SchemaPtr& s) {
  if (!s) return;
  std::lock_guard lock(schema_mu);
  if (!schema) schema = s;
}

SchemaPtr PipelineState::current_schema() {
  std::lock_guard lock(schema_mu);
  return schema;
}

BatchPtr PipelineState::pop_pending() {
  std::lock_guard lock(pending_mu);
  if (pending_batches.empty()) return nullptr;
  BatchPtr b = std::move(pending_batches.front());
  pending_batches.pop_front();
  return b;
}

void PipelineState::record_link_error(int64_t index, const Error& e) {
  std::lock_guard lock(link_error_mu);
  link_error_index = index;
  link_error = e;
}

void PipelineState::clear_link_error() {
  std::lock_guard lock(link_error_mu);
  link_error_index.reset();
  link_error.reset();
}

std::optional<Error> PipelineState::link_error_for(int64_t index) {
  std::lock_guard lock(link_error_mu);
  if (link_error_index && *link_error_index <= index) return link_error;
  return std::nullopt;
}

// ---- scheduling ----

namespace {

// Counts a pass while it runs; its end wakes a consumer that may be waiting
// for it to name a chunk.
class PassScope {
 public:
  explicit PassScope(PipelineState& pipeline) : pipeline_(pipeline) { pipeline_.passes_running.fetch_add(1); }
  ~PassScope() {
    pipeline_.passes_running.fetch_sub(1);
    pipeline_.ctx.chunk_notify->notify_one();
  }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

 private:
  PipelineState& pipeline_;
};

void store_links(PipelineState& s, const ChunkLinkFetchResult& page) {
  // Chunks below the next to start have been started already: a link for
  // one without an entry is for a chunk the consumer has taken, and must not
  // bring it back.
  const int64_t started_below = s.next_download_index.load();
  for (const auto& link : page.links) {
    if (link.chunk_index >= started_below) s.ctx.chunks->insert_if_absent(link.chunk_index, link);
  }
  if (!page.has_more) s.end_of_stream.store(true);
}

// Links from chunk `index` on into the table; false when the page failed.
asio::awaitable<bool> fetch_and_store_links(std::shared_ptr<PipelineState> s, int64_t index) {
  Result<ChunkLinkFetchResult> page = co_await s->ctx.link_fetcher->fetch_links(index, 0);
  if (!page) {
    klog::error(klog::format("Failed to fetch links for chunk {}: {}", index, page.error().to_string()));
    s->record_link_error(index, page.error());
    s->ctx.chunk_notify->notify_one();
    co_return false;
  }
  s->clear_link_error();
  store_links(*s, *page);
  co_return true;
}

bool is_pending(const std::optional<ChunkState>& st) { return st && st->kind == ChunkState::Kind::Pending; }

// A chunk past the manifest's total that the links go on to name.
Error link_past_total(int64_t index, int64_t total) {
  return Error::data_loss().format(
      "Result links go on past the manifest's total_chunk_count={} (a link for chunk {}); refusing to return rows "
      "the manifest does not announce",
      total, index);
}

// A chunk the manifest promises but whose link cannot be had: the links
// ended before it, or skipped it.
Error link_missing(int64_t index, int64_t total) {
  return Error::data_loss().format(
      "No link for chunk {} although the manifest reports total_chunk_count={}; refusing to silently truncate the "
      "result",
      index, total);
}

}  // namespace

asio::awaitable<void> schedule_downloads(std::shared_ptr<PipelineState> s) {
  QMK_ASSERT_ON_A_LOOP();
  const PassScope scope(*s);
  for (;;) {
    // A place under the memory bound, taken before anything else so that
    // passes running side by side never start more than the bound.
    uint64_t in_memory = s->chunks_in_memory.load();
    bool reserved = false;
    while (in_memory < s->max_chunks_in_memory) {
      if (s->chunks_in_memory.compare_exchange_weak(in_memory, in_memory + 1)) {
        reserved = true;
        break;
      }
    }
    if (!reserved) {
      klog::debug(klog::format("Memory limit reached: {}/{} chunks in memory, pausing downloads", in_memory,
                               s->max_chunks_in_memory));
      co_return;
    }
    bool started = false;
    struct Unreserve {
      PipelineState& s;
      bool& started;
      ~Unreserve() {
        if (!started) s.chunks_in_memory.fetch_sub(1);
      }
    } unreserve{*s, started};

    const int64_t i = s->next_download_index.load();
    if (!is_pending(s->ctx.chunks->state_of(i))) {
      if (s->end_of_stream.load()) co_return;
      if (!co_await fetch_and_store_links(s, i)) co_return;
      if (!is_pending(s->ctx.chunks->state_of(i))) {
        if (s->next_download_index.load() != i) continue;  // started by another pass meanwhile
        co_return;
      }
    }

    if (auto link = s->ctx.chunks->link_of(i); link && is_expired(*link)) {
      klog::debug(klog::format("Proactive refresh: cached link for chunk {} already expired", i),
                  klog::kv("statement_id", s->ctx.statement_id_text()));
      Result<void> refreshed = co_await refresh_links_batch(s->ctx, i);
      if (!refreshed) {
        klog::warn(klog::format("Proactive batched refresh failed for chunk {}: {}; will fall through to "
                                "per-download retry path",
                                i, refreshed.error().to_string()),
                   klog::kv("statement_id", s->ctx.statement_id_text()));
      }
    }

    // The fetch and the refresh above may have waited: another pass may have
    // started this chunk meanwhile, and the consumer taken it. A pass only
    // ever starts the next chunk in order, and claims it first: exactly one
    // pass moves the next index past a chunk. Having lost the claim, this
    // pass goes on with the next chunk rather than end: the winner may have
    // seen the bound reached because of this pass's own place, and stopped,
    // and no pass would be left to use the place given back.
    // The chunk queues for a transfer place with the claim, where the chunks
    // come in order: the tasks below start on different loops and reach
    // their own wait for a place in any order, and the nearest chunks must
    // not lose the places to later ones.
    DownloadCtx ctx = s->ctx;
    {
      std::lock_guard claiming(s->claim_mu);
      int64_t claimed = i;
      if (!s->next_download_index.compare_exchange_strong(claimed, i + 1)) continue;
      if (ctx.transfer_slots) ctx.transfer_place = ctx.transfer_slots->queue(i);
    }
    // Only the claimer starts a pending chunk, so this fails only once the
    // table has been cleared: the reader is gone.
    if (!s->ctx.chunks->start_download(i)) co_return;
    started = true;
    // The links of the chunks after this one are fetched before a pass
    // needs them.
    s->ctx.link_fetcher->keep_ahead_of(i);
    klog::debug(klog::format("Scheduling download for chunk {}: chunks_in_memory={}/{}, consumer_at={}", i,
                             in_memory + 1, s->max_chunks_in_memory, s->consumer_index.load()));
    // Each download on a loop of its own in turn: the loops' multi handles
    // receive side by side.
    s->ctx.cancel_token->spawn(util::runtime::spread_executor(s->runtime), run_chunk_download(std::move(ctx), i),
                               "chunk download");
  }
}

// ---- provider ----

namespace {

asio::awaitable<void> initial_task(std::shared_ptr<PipelineState> s) {
  if (s->ctx.cancel_token->is_cancelled()) co_return;
  klog::debug("Initializing provider: fetching initial links");
  Result<ChunkLinkFetchResult> page = co_await s->ctx.link_fetcher->fetch_links(0, 0);
  if (!page) {
    klog::error(klog::format("Failed to fetch initial links: {}", page.error().to_string()));
    s->record_link_error(0, page.error());
    s->ctx.chunk_notify->notify_one();
    co_return;
  }
  store_links(*s, *page);
  klog::debug(klog::format("Provider initialized: {} links cached, end_of_stream={}", s->ctx.chunks->size(),
                           s->end_of_stream.load()));
  co_await schedule_downloads(s);
}

}  // namespace

std::shared_ptr<StreamingTarnwickProvider> StreamingTarnwickProvider::create(
    asio::any_io_executor runtime, DownloadSettings settings, std::shared_ptr<ChunkLinkFetcher> link_fetcher,
    std::shared_ptr<const std::string> statement_id, std::shared_ptr<ChunkDownloader> downloader,
    std::optional<int64_t> total_chunk_count) {
  QMK_ASSERT_LIVE_LOOP(runtime);
  auto s = std::make_shared<PipelineState>();
  s->runtime = std::move(runtime);
  s->total_chunk_count = total_chunk_count;
  s->max_chunks_in_memory = std::max<uint64_t>(1, settings.max_chunks_in_memory);
  s->ctx.downloader = std::move(downloader);
  s->ctx.link_fetcher = std::move(link_fetcher);
  s->ctx.chunks = std::make_shared<ChunkTable>();
  s->ctx.refresh_gate = std::make_shared<RefreshGate>();
  s->ctx.transfer_slots = std::make_shared<TransferSlots>(
      settings.max_transfers_in_flight > 0
          ? settings.max_transfers_in_flight
          : std::max<uint64_t>(DownloadSettings::kMinTransfers, std::thread::hardware_concurrency()));
  s->ctx.metrics = std::make_shared<DownloadMetrics>(total_chunk_count);
  s->ctx.cancel_token = util::runtime::CancellationToken::create();
  s->ctx.chunk_notify = std::make_shared<util::AsyncEvent>();
  s->ctx.statement_id = std::move(statement_id);
  s->ctx.max_retries = settings.max_retries;
  s->ctx.retry_delay = settings.retry_delay;
  s->ctx.merge_target_rows = settings.merge_target_rows;
  s->settings = std::move(settings);

  std::shared_ptr<StreamingTarnwickProvider> provider(new StreamingTarnwickProvider(s));
  s->ctx.cancel_token->spawn(s->runtime, initial_task(s), "presigned-link provider start");
  return provider;
}

StreamingTarnwickProvider::~StreamingTarnwickProvider() {
  state_->ctx.cancel_token->cancel();
  state_->ctx.link_fetcher->close();
  // Downloaded chunks go now, not when the last task has seen the cancel.
  state_->ctx.chunks->clear();
  std::lock_guard lock(state_->pending_mu);
  state_->pending_batches.clear();
}

asio::awaitable<void> StreamingTarnwickProvider::schedule_downloads() { co_await tarnwick::schedule_downloads(state_); }

asio::awaitable<Result<void>> StreamingTarnwickProvider::wait_for_chunk(int64_t chunk_index) {
  QMK_ASSERT_ON_A_LOOP();
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<PipelineState> s = state_;
  const auto slice = s->settings.chunk_ready_timeout.value_or(DownloadSettings::kDefaultChunkReadyTimeout);
  // When no other pass runs, nothing else will fetch the link this chunk
  // needs or start its download: this wait does it, once per wake-up, and
  // falls back once to a direct refresh of the chunk's link page.
  bool drove = false;
  bool refreshed = false;
  for (;;) {
    if (s->ctx.cancel_token->is_cancelled()) co_return Error::invalid_argument().with_message("Operation cancelled");
    const std::optional<ChunkState> st = s->ctx.chunks->state_of(chunk_index);
    const bool idle = s->passes_running.load() == 0;
    if (st) {
      switch (st->kind) {
        case ChunkState::Kind::Ready: co_return ok();
        case ChunkState::Kind::Failed:
        case ChunkState::Kind::MergeFailed: co_return Error::internal().with_message(st->message);
        case ChunkState::Kind::Pending:
          if (idle && !drove) {
            drove = true;
            co_await tarnwick::schedule_downloads(s);
            continue;
          }
          break;
        case ChunkState::Kind::Downloading:
        case ChunkState::Kind::Retrying: break;
      }
    } else {
      // No link for the chunk (yet).
      if (auto e = s->link_error_for(chunk_index)) co_return std::move(*e);
      const bool ended = s->end_of_stream.load();
      const bool expected = s->total_chunk_count && chunk_index < *s->total_chunk_count;
      const bool skipped = s->ctx.chunks->any_after(chunk_index);
      if (ended && !expected && !skipped) {
        co_return Error::invalid_argument().format("Chunk {} not available", chunk_index);
      }
      if (idle && !ended && !drove) {
        drove = true;
        co_await tarnwick::schedule_downloads(s);
        continue;
      }
      if (idle && !refreshed) {
        // The pages went past the chunk without naming it, or ended before
        // it: ask for the chunk's own page, which must include it.
        refreshed = true;
        Result<void> r = co_await refresh_links_batch(s->ctx, chunk_index);
        if (!r) {
          Error e = expected ? link_missing(chunk_index, *s->total_chunk_count).with_cause(std::move(r).error())
                             : std::move(r).error();
          s->record_link_error(chunk_index, e);
          co_return e;
        }
        drove = false;
        continue;
      }
      if (ended && refreshed && idle) {
        // Even the chunk's own page, accepted, left no entry for it.
        if (expected) co_return link_missing(chunk_index, *s->total_chunk_count);
        co_return Error::invalid_argument().format("Chunk {} not available", chunk_index);
      }
    }

    asio::steady_timer timer(co_await asio::this_coro::executor, slice);
    auto woke = co_await (s->ctx.chunk_notify->wait() || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 1) {
      klog::debug(klog::format("Timeout waiting for chunk {}, continuing...", chunk_index));
      drove = false;
    }
  }
}

asio::awaitable<Result<SchemaPtr>> StreamingTarnwickProvider::get_schema() {
  const std::shared_ptr<PipelineState> s = state_;
  if (SchemaPtr known = s->current_schema()) co_return known;
  co_await tarnwick::schedule_downloads(s);
  KERNEL_CO_TRY(co_await wait_for_chunk(0));
  const std::optional<types::tarnwick::ChunkEntry> entry = s->ctx.chunks->peek_ready(0);
  SchemaPtr found;
  if (entry && entry->batches && !entry->batches->empty()) {
    found = entry->batches->front()->schema();
  } else if (entry && entry->stream_schema) {
    found = entry->stream_schema;  // chunk 0 holds no rows
  }
  if (!found) co_return Error::invalid_argument().with_message("Unable to determine schema");
  s->set_schema_once(found);
  co_return s->current_schema();
}

Error StreamingTarnwickProvider::fail(Error e) {
  failure_ = e;
  state_->ctx.cancel_token->cancel();
  state_->ctx.chunks->clear();
  std::lock_guard lock(state_->pending_mu);
  state_->pending_batches.clear();
  return e;
}

asio::awaitable<Result<bool>> StreamingTarnwickProvider::links_go_on(int64_t chunk_index) {
  const std::shared_ptr<PipelineState> s = state_;
  const auto named = [&] { return s->ctx.chunks->contains(chunk_index) || s->ctx.chunks->any_after(chunk_index); };
  if (named()) co_return true;
  if (s->end_of_stream.load()) co_return false;
  // The link pages have not ended yet: wait until they name the chunk or end.
  Result<void> waited = co_await wait_for_chunk(chunk_index);
  if (named()) co_return true;
  if (s->end_of_stream.load()) co_return false;
  if (!waited) co_return std::move(waited).error();
  co_return true;
}

asio::awaitable<Result<BatchPtr>> StreamingTarnwickProvider::next_batch() {
  QMK_ASSERT_ON_A_LOOP();
  const std::shared_ptr<PipelineState> s = state_;
  if (failure_) co_return *failure_;
  if (s->ctx.cancel_token->is_cancelled()) co_return Error::invalid_argument().with_message("Operation cancelled");
  for (;;) {
    if (BatchPtr b = s->pop_pending()) {
      s->set_schema_once(b->schema());
      co_return b;
    }
    const int64_t i = s->consumer_index.load();
    if (s->total_chunk_count && i >= *s->total_chunk_count) {
      // Every chunk the manifest announces has been handed out: the links
      // must end here.
      KERNEL_CO_ASSIGN_OR_RETURN(const bool more, co_await links_go_on(i));
      if (more) co_return fail(link_past_total(i, *s->total_chunk_count));
      klog::debug(klog::format("End of stream reached at chunk {}", i));
      co_return BatchPtr{};
    }
    if (s->end_of_stream.load() && !s->ctx.chunks->contains(i)) {
      // The links ended. Before a known total, or with later chunks known,
      // this chunk is missing, not past the end: the wait says why.
      const bool missing = (s->total_chunk_count && i < *s->total_chunk_count) || s->ctx.chunks->any_after(i);
      if (!missing) {
        klog::debug(klog::format("End of stream reached at chunk {}", i));
        co_return BatchPtr{};
      }
    }
    KERNEL_CO_TRY(co_await wait_for_chunk(i));

    std::optional<types::tarnwick::ChunkEntry> entry = s->ctx.chunks->take(i);
    // Extra rows were cut when the chunk was downloaded; missing ones would
    // silently shorten the result.
    const int64_t rows = entry && entry->batches ? count_rows(*entry->batches) : 0;
    if (entry && entry->link && rows < entry->link->row_count) {
      co_return fail(chunk_rows_missing(i, rows, entry->link->row_count));
    }
    if (entry && entry->batches && !entry->batches->empty()) {
      std::lock_guard lock(s->pending_mu);
      for (auto& b : *entry->batches) s->pending_batches.push_back(std::move(b));
    } else if (entry) {
      // A chunk without rows is skipped; its stream still names the schema.
      s->set_schema_once(entry->stream_schema);
    }
    entry.reset();
    const uint64_t n = s->chunks_in_memory.fetch_sub(1) - 1;
    const int64_t c = s->consumer_index.fetch_add(1) + 1;
    s->ctx.metrics->chunks_iterated.fetch_add(1);
    klog::debug(klog::format("Released chunk {}: chunks_in_memory={}/{}, consumer advancing to {}", i, n,
                             s->max_chunks_in_memory, c));
    co_await tarnwick::schedule_downloads(s);
  }
}

std::optional<ChunkMetrics> StreamingTarnwickProvider::metrics() const {
  const DownloadMetrics& m = *state_->ctx.metrics;
  const uint32_t iterated = m.chunks_iterated.load();
  const int64_t initial = m.initial_chunk_latency_ms.load();
  const uint32_t downloaded = m.chunks_downloaded.load();
  if (iterated == 0 && !m.total_chunks_present && initial < 0 && downloaded == 0) return std::nullopt;
  const auto as_duration = [](int64_t ms) -> std::chrono::nanoseconds {
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000);
  };
  ChunkMetrics out;
  out.total_chunks_present = m.total_chunks_present;
  out.total_chunks_iterated = static_cast<int32_t>(iterated);
  if (initial >= 0) out.initial_chunk_latency = as_duration(initial);
  if (downloaded > 0) {
    out.slowest_chunk_latency = as_duration(m.slowest_chunk_latency_ms.load());
    out.sum_chunks_download_time = as_duration(m.total_download_ms.load());
  }
  return out;
}

// ---- reader ----

asio::awaitable<Result<SchemaPtr>> TarnwickResultReader::schema() { return provider_->get_schema(); }

asio::awaitable<Result<BatchPtr>> TarnwickResultReader::next_batch() { return provider_->next_batch(); }

}  // namespace quillmarsh::reader::tarnwick
