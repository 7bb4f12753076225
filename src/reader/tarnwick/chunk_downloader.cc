#include "reader/tarnwick/chunk_downloader.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <utility>

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "client/http/quillmarsh_http_client.h"
#include "reader/batch_rows.h"
#include "util/arrow/memory.h"
#include "util/logging/klog.h"
#include "util/runtime/loop_check.h"
#include "util/runtime/runtime.h"
#include "util/time.h"

namespace quillmarsh::reader::tarnwick {

namespace asio = boost::asio;
using types::tarnwick::is_expired;

namespace {

constexpr size_t kMaxListedMissing = 10;
// How far a chunk's body may run past its link's byte count before it is
// refused: room for a count that is a little off, none for a body without
// end.
constexpr uint64_t kChunkBodySlack = uint64_t{1} << 20;

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

Error download_cancelled() { return Error::invalid_argument().with_message("Download cancelled"); }

bool stopped(const std::shared_ptr<const util::runtime::CancellationToken>& stop) {
  return stop && stop->is_cancelled();
}

// A chunk's decoding, as a job for the compute pool. The job may wait in the
// pool's queue behind other work for a while: a result released meanwhile
// has it dropped unstarted (the body goes with the job).
struct DecodeJob {
  std::shared_ptr<arrow::Buffer> body;
  CompressionCodec codec;
  ParallelDecode parallel;
  std::shared_ptr<const util::runtime::CancellationToken> stop;
  Result<DecodedIpcStream> operator()() {
    QMK_ASSERT_OFF_LOOP();
    if (stopped(stop)) return download_cancelled();
    return decode_arrow_ipc(std::move(body), codec, parallel);
  }
};

std::string index_list(const std::vector<int64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

double seconds_of(std::chrono::nanoseconds d) {
  return static_cast<double>(d.count() / 1'000'000'000) + static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

// A large chunk is decoded in pieces, with the compute pool's other threads
// helping while they are idle; busy ones find nothing left when they get to
// their share.
ParallelDecode on_compute_pool() {
  ParallelDecode parallel;
  util::runtime::Runtime* rt = util::runtime::current_runtime();
  if (rt == nullptr || rt->compute_threads() < 2) return parallel;
  parallel.fan_out.post = [pool = &rt->compute_context()](std::function<void()> task) {
    asio::post(*pool, std::move(task));
  };
  parallel.fan_out.helpers = rt->compute_threads() - 1;
  return parallel;
}

}  // namespace

std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

namespace {
// Made when the library is loaded (a function-local static could be half
// made by a loop at a fork).
const std::string kUnknownStatement = "<unknown>";
}  // namespace

const std::string& DownloadCtx::statement_id_text() const { return statement_id ? *statement_id : kUnknownStatement; }

// ---- one attempt ----

ChunkDownloader::ChunkDownloader(std::shared_ptr<client::http::QuillmarshHttpClient> http_client,
                                 double slow_download_threshold_mbps, CompressionCodec codec)
    : http_client_(std::move(http_client)),
      slow_download_threshold_mbps_(slow_download_threshold_mbps),
      codec_(codec) {}

asio::awaitable<Result<DownloadedChunk>> ChunkDownloader::download(
    TarnwickLink link, TransferSlots* transfers, std::shared_ptr<TransferSlots::Turn> place,
    std::shared_ptr<const util::runtime::CancellationToken> stop) const {
  auto speed_start = std::chrono::steady_clock::now();
  klog::debug(klog::format("Downloading chunk {} from {} ({} bytes expected)", link.chunk_index,
                           url_without_query(link.url), link.byte_count));

  client::http::HttpRequest request;
  request.method = client::http::Method::Get;
  request.url = link.url;
  for (const auto& [name, value] : link.http_headers) request.headers.emplace_back(name, value);
  request.bulk_download = true;
  request.expected_body_size = link.byte_count > 0 ? static_cast<uint64_t>(link.byte_count) : 0;
  // A link without a count keeps the client's ceiling for answers.
  if (request.expected_body_size > 0) request.max_body_size = request.expected_body_size + kChunkBodySlack;
  // Server-supplied URL and headers: http(s) only, no control bytes.
  if (auto checked = http_client_->stack_client().check_request(request); !checked) {
    co_return Error::internal().format("Failed to build download request: {}", checked.error().message);
  }

  Result<client::http::HttpResponse> response = Error::internal();
  {
    std::optional<TransferSlots::Hold> transfer;
    if (transfers != nullptr) {
      // Named, not passed on as it comes: g++ 12 may destroy a temporary of
      // a co_await expression twice, and this one gives a place back.
      std::shared_ptr<TransferSlots::Turn> turn = place ? std::move(place) : transfers->queue(link.chunk_index);
      TransferSlots::Hold got = co_await transfers->acquire(std::move(turn));
      transfer.emplace(std::move(got));
      speed_start = std::chrono::steady_clock::now();  // the speed of the transfer, not of the wait for it
    }
    // The wait for a place may have outlasted the result: a cancel whose
    // signal has not reached this task yet is seen here, before anything
    // goes on the wire.
    if (stopped(stop)) co_return download_cancelled();
    response =
        co_await http_client_->execute_without_auth(std::move(request), client::retry::RequestType::TarnwickDownload);
  }
  if (!response) co_return std::move(response).error();

  const bool bulk = !response->bulk_body.empty();
  const size_t body_size = bulk ? response->bulk_body.size() : response->body.size();
  const double megabytes = static_cast<double>(body_size) / 1048576.0;
  const double seconds = seconds_of(std::chrono::steady_clock::now() - speed_start);
  const double speed = megabytes / seconds;
  klog::debug(klog::format("Downloaded chunk {}: {:.2f} MB in {:.2f}s ({:.2f} MB/s)", link.chunk_index, megabytes,
                           seconds, speed));
  if (slow_download_threshold_mbps_ > speed) {
    klog::warn(klog::format("Tarnwick download slower than threshold: {:.2f} MB/s (threshold: {:.2f} MB/s)", speed,
                            slow_download_threshold_mbps_));
  }

  // Decoding waits for a slot, the chunks nearest the consumer first, and
  // runs on the compute pool while the loop goes on receiving.
  const DecodeSlots::Hold slot = co_await decode_slots_->acquire(link.chunk_index);
  if (stopped(stop)) co_return download_cancelled();
  // The body becomes the decoder's input without a copy.
  DecodeJob job{bulk ? buffer_from_bytes(std::move(response->bulk_body)) : buffer_from_bytes(std::move(response->body)),
                codec_, on_compute_pool(), std::move(stop)};
  auto decoding = util::runtime::run_compute(std::move(job));
  KERNEL_CO_ASSIGN_OR_RETURN(DecodedIpcStream decoded, co_await std::move(decoding));
  klog::debug(klog::format("Parsed chunk {}: {} batches, {} total rows", link.chunk_index, decoded.batches.size(),
                           count_rows(decoded.batches)));
  co_return DownloadedChunk{std::move(decoded.schema), trim_to_row_count(std::move(decoded.batches), link.row_count)};
}

std::vector<BatchPtr> ChunkDownloader::trim_to_row_count(std::vector<BatchPtr> batches, int64_t row_count) {
  if (row_count < 0 || batches.empty()) return batches;
  const int64_t total = count_rows(batches);
  if (total <= row_count) return batches;
  klog::debug(
      klog::format("Trimmed Tarnwick chunk from {} to {} rows (link row_count={})", total, row_count, row_count));
  return keep_rows(std::move(batches), row_count);
}

// ---- merging ----

Result<BatchPtr> flush_pending(const SchemaPtr& schema, std::vector<BatchPtr>& pending) {
  if (pending.size() == 1) {
    BatchPtr only = std::move(pending.front());
    pending.clear();
    return only;
  }
  std::vector<BatchPtr> parts;
  parts.swap(pending);
  (void)schema;  // Arrow checks that every part has the first one's schema
  try {
    auto merged = arrow::ConcatenateRecordBatches(parts, util::arrow_memory::pool());
    if (!merged.ok())
      return Error::invalid_argument().format("Failed to merge batches: {}", merged.status().ToString());
    return *merged;
  } catch (const std::exception& e) {
    return Error::invalid_argument().format("Failed to merge batches: {}", e.what());
  }
}

Result<std::vector<BatchPtr>> merge_batches_to_target(std::vector<BatchPtr> batches, uint64_t target) {
  if (batches.size() <= 1) return batches;
  const SchemaPtr schema = batches.front()->schema();
  std::vector<BatchPtr> out;
  std::vector<BatchPtr> pending;
  uint64_t sum = 0;
  for (auto& b : batches) {
    sum += static_cast<uint64_t>(b->num_rows());
    pending.push_back(std::move(b));
    if (sum >= target) {
      KERNEL_ASSIGN_OR_RETURN(BatchPtr merged, flush_pending(schema, pending));
      out.push_back(std::move(merged));
      sum = 0;
    }
  }
  if (!pending.empty()) {
    KERNEL_ASSIGN_OR_RETURN(BatchPtr merged, flush_pending(schema, pending));
    out.push_back(std::move(merged));
  }
  klog::debug(klog::format("Batch merge: produced {} batches (target {} rows/batch)", out.size(), target));
  return out;
}

// ---- batched refresh ----

namespace {

// Releases a won claim on every way out, abandonment included.
class ClaimHold {
 public:
  explicit ClaimHold(std::shared_ptr<RefreshGate> gate) : gate_(std::move(gate)) {}
  ~ClaimHold() { gate_->release(); }
  ClaimHold(const ClaimHold&) = delete;
  ClaimHold& operator=(const ClaimHold&) = delete;

 private:
  std::shared_ptr<RefreshGate> gate_;
};

// "new" when the link differs from the one seen before, "fresh" when it is
// not about to expire; empty when neither.
std::string_view usable_link(const std::optional<TarnwickLink>& link, const std::optional<std::string>& url_before) {
  if (!link) return {};
  if (url_before && link->url != *url_before) return "new";
  if (!is_expired(*link)) return "fresh";
  return {};
}

std::optional<Error> check_refresh_page(const std::vector<TarnwickLink>& page, int64_t chunk_index) {
  if (page.size() > kMaxRefreshLinks) {
    return Error::invalid_argument().format(
        "Refresh response is implausibly large: {} links exceeds cap of {} (likely a server bug or misconfigured "
        "page size)",
        page.size(), kMaxRefreshLinks);
  }
  std::set<int64_t> present;
  std::vector<int64_t> listed;
  listed.reserve(page.size());
  for (const auto& l : page) {
    present.insert(l.chunk_index);
    listed.push_back(l.chunk_index);
  }
  if (!present.contains(chunk_index)) {
    return Error::invalid_argument().format(
        "Refresh response did not include chunk {} (server returned {} links: {}). Cannot proceed without a fresh "
        "link for the requested chunk.",
        chunk_index, page.size(), index_list(listed));
  }
  // Every index from the requested one up to the largest must be there.
  // Walked over the present indexes, so a huge largest index costs nothing.
  const int64_t largest = *present.rbegin();
  std::vector<int64_t> missing;
  int64_t expect = chunk_index;
  for (auto it = present.find(chunk_index); it != present.end() && missing.size() < kMaxListedMissing; ++it) {
    for (int64_t m = expect; m < *it && missing.size() < kMaxListedMissing; ++m) missing.push_back(m);
    expect = *it + 1;
  }
  if (!missing.empty()) {
    return Error::invalid_argument().format(
        "Refresh response has interior holes in range [{}, {}]: missing chunks {}{}. Refusing to accept a partial "
        "window \u2014 held-back chunks would loop refresh forever.",
        chunk_index, largest, index_list(missing), missing.size() == kMaxListedMissing ? " (truncated)" : "");
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<void>> refresh_links_batch(DownloadCtx ctx, int64_t chunk_index) {
  QMK_ASSERT_ON_A_LOOP();
  const std::string& sid = ctx.statement_id_text();
  std::optional<std::string> url_before;
  if (auto link = ctx.chunks->link_of(chunk_index)) url_before = link->url;

  bool claimed = false;
  for (int claim_attempt = 0; !claimed; ++claim_attempt) {
    RefreshGate::Attempt attempt = ctx.refresh_gate->try_claim();
    if (attempt.claimed) {
      claimed = true;
      break;
    }
    klog::debug(klog::format("Batched refresh for chunk {} deferred \u2014 another task is refreshing; waiting on done "
                             "signal",
                             chunk_index),
                klog::kv("statement_id", sid), klog::kv("claim_attempt", claim_attempt));
    // The event belongs to the refresh that beat this one: it is already
    // set if that refresh has ended meanwhile.
    bool cancelled = ctx.cancel_token->is_cancelled();
    if (!cancelled) {
      try {
        co_await attempt.done->wait();
      } catch (const boost::system::system_error& e) {
        if (!is_aborted(e)) throw;
        cancelled = true;
      }
    }
    if (cancelled) co_return Error::invalid_argument().with_message("Refresh wait cancelled");

    const std::string_view kind = usable_link(ctx.chunks->link_of(chunk_index), url_before);
    if (!kind.empty()) {
      klog::debug(
          klog::format("Concurrent refresh delivered a {} link for chunk {}; skipping our own RPC", kind, chunk_index),
          klog::kv("statement_id", sid));
      co_return ok();
    }
    if (claim_attempt >= 2) {
      co_return Error::make(ErrorCode::Unavailable)
          .format(
              "Concurrent refresh contention: claim CAS lost {} times for chunk {} and each winning refresh "
              "covered a disjoint window. Likely pathological concurrent expiry across very different chunk "
              "ranges; consider lowering the per-task fan-out or filing a bug.",
              3, chunk_index);
    }
  }

  const ClaimHold hold(ctx.refresh_gate);
  const std::optional<TarnwickLink> current = ctx.chunks->link_of(chunk_index);
  if (const std::string_view kind = usable_link(current, url_before); !kind.empty()) {
    klog::debug(klog::format("Batched refresh for chunk {} skipped after claim \u2014 link became {} between "
                             "expired-check and claim",
                             chunk_index, kind),
                klog::kv("statement_id", sid));
    co_return ok();
  }
  const int64_t row_offset = current ? current->row_offset : 0;
  klog::info(klog::format("Issuing batched link refresh from chunk {} (row_offset={})", chunk_index, row_offset),
             klog::kv("statement_id", sid));

  Result<std::vector<TarnwickLink>> page = Error::internal();
  bool cancelled = false;
  try {
    page = co_await ctx.link_fetcher->refetch_links_from(chunk_index, row_offset);
  } catch (const boost::system::system_error& e) {
    if (!is_aborted(e)) throw;
    cancelled = true;
  }
  if (cancelled) co_return Error::invalid_argument().with_message("Refresh RPC cancelled");
  if (!page) co_return std::move(page).error();
  if (auto bad = check_refresh_page(*page, chunk_index)) co_return std::move(*bad);
  for (const auto& link : *page) ctx.chunks->store_refreshed_link(link.chunk_index, link);
  co_return ok();
}

// ---- the retrying download ----

namespace {

// The last attempt's error, saying how many attempts were made: its own
// text counts only the requests of that one attempt.
Error after_attempts(Error last, int64_t chunk_index, uint32_t attempts) {
  last.message =
      fmt::format("Chunk {} download failed after {} attempts, the last with: {}", chunk_index, attempts, last.message);
  return last;
}

// The text a chunk's final failure keeps for the consumer, which reports it
// as an Internal error of its own: the error's printed form, whose kind tells
// what failed unless it is Internal too, and then would only be said twice.
std::string failure_text(const Error& e) {
  std::string text = e.to_string();
  if (e.code == ErrorCode::Internal) text.erase(0, kernel_error::error_code_name(e.code).size() + 2);  // "Internal: "
  return text;
}

}  // namespace

asio::awaitable<Result<DownloadedChunk>> download_chunk_with_retry(DownloadCtx ctx, int64_t chunk_index) {
  // For the first attempt only: a later one waits its turn again.
  std::shared_ptr<TransferSlots::Turn> place = std::move(ctx.transfer_place);
  uint32_t attempts = 0;
  for (;;) {
    if (ctx.cancel_token->is_cancelled()) co_return download_cancelled();

    std::optional<TarnwickLink> link = ctx.chunks->link_of(chunk_index);
    if (!link || is_expired(*link)) {
      klog::debug(klog::format("Link for chunk {} missing or expired; triggering batched refresh", chunk_index));
      Result<void> refreshed = co_await refresh_links_batch(ctx, chunk_index);
      if (!refreshed) {
        co_return Error::internal()
            .format("Link refresh RPC failed for chunk {}", chunk_index)
            .with_cause(std::move(refreshed).error());
      }
      std::optional<TarnwickLink> fresh = ctx.chunks->link_of(chunk_index);
      if (!fresh) {
        co_return Error::invalid_argument().format(
            "Invariant: link for chunk {} absent after successful batched refresh \u2014 refresh_links_batch should "
            "have errored before reaching here",
            chunk_index);
      }
      if (is_expired(*fresh)) {
        if (link && link->url == fresh->url) {
          co_return Error::make(ErrorCode::Unavailable)
              .format(
                  "Link for chunk {} not refreshed by the concurrent refresh window (URL unchanged); retry would "
                  "help",
                  chunk_index);
        }
        co_return Error::invalid_argument().format(
            "Link for chunk {} is still expired after refresh (URL changed but `is_expired()` still true \u2014 "
            "likely client/server clock skew or a server bug)",
            chunk_index);
      }
      link = std::move(fresh);
    }

    const auto started = std::chrono::steady_clock::now();
    Result<DownloadedChunk> result = co_await ctx.downloader->download(*link, ctx.transfer_slots.get(),
                                                                       std::exchange(place, nullptr), ctx.cancel_token);
    if (result) {
      ctx.metrics->record_download(chunk_index, util::millis_capped(std::chrono::steady_clock::now() - started));
      co_return result;
    }
    // A result given up meanwhile is no failure to retry or report.
    if (ctx.cancel_token->is_cancelled()) co_return download_cancelled();
    // A body past the link's byte count would be the same on every attempt.
    if (client::http::is_body_over_limit(result.error())) co_return std::move(result).error();
    ++attempts;
    if (attempts >= ctx.max_retries) co_return after_attempts(std::move(result).error(), chunk_index, attempts);

    const std::optional<TarnwickLink> now_cached = ctx.chunks->link_of(chunk_index);
    const bool replaced = now_cached && now_cached->url != link->url;
    if (replaced || is_expired(*link)) {
      klog::debug(
          klog::format("Chunk {} download failed against a link the cache now considers stale ({}); "
                       "refreshing before retry: {}",
                       chunk_index, replaced ? "refreshed concurrently" : "passively expired in-flight",
                       result.error().to_string()));
      continue;
    }
    klog::warn(klog::format("Chunk {} download failed (attempt {}/{}): {}, retrying...", chunk_index, attempts,
                            ctx.max_retries, result.error().to_string()));
    ctx.chunks->set_retrying(chunk_index, result.error().to_string());
    asio::steady_timer pause(co_await asio::this_coro::executor, ctx.retry_delay);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// ---- the per-chunk task ----

asio::awaitable<void> run_chunk_download(DownloadCtx ctx, int64_t chunk_index) {
  QMK_ASSERT_ON_A_LOOP();
  Result<DownloadedChunk> result = Error::internal();
  bool aborted = false;
  try {
    // The transfer place goes with the download, and is given back as soon
    // as the body is in, not when this task ends.
    DownloadCtx download = ctx;
    ctx.transfer_place.reset();
    result = co_await download_chunk_with_retry(std::move(download), chunk_index);
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) {
      aborted = true;
    } else {
      klog::error(klog::format("Tarnwick download task panicked: {}", e.what()));
      result = Error::internal().format("download task panicked: {}", e.what());
    }
  } catch (const std::exception& e) {
    klog::error(klog::format("Tarnwick download task panicked: {}", e.what()));
    result = Error::internal().format("download task panicked: {}", e.what());
  }
  // A released pipeline has dropped its table; nobody reads this outcome.
  if (aborted || ctx.cancel_token->is_cancelled()) {
    ctx.chunk_notify->notify_one();
    co_return;
  }

  if (result) {
    std::vector<BatchPtr> batches = std::move(result->batches);
    if (ctx.merge_target_rows > 0) {
      Result<std::vector<BatchPtr>> merged = merge_batches_to_target(std::move(batches), ctx.merge_target_rows);
      if (!merged) {
        klog::error(klog::format("Failed to merge batches for chunk {}: {}", chunk_index, merged.error().to_string()));
        ctx.chunks->set_merge_failed(chunk_index, failure_text(merged.error()));
        ctx.chunk_notify->notify_one();
        co_return;
      }
      batches = std::move(*merged);
    }
    ctx.chunks->set_ready(chunk_index, std::move(batches), std::move(result->stream_schema));
  } else {
    klog::error(klog::format("Failed to download chunk {}: {}", chunk_index, result.error().to_string()));
    ctx.chunks->set_failed(chunk_index, failure_text(result.error()));
  }
  ctx.chunk_notify->notify_one();
}

}  // namespace quillmarsh::reader::tarnwick
