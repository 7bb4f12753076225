/*
 * Keeps presigned links by chunk index and hands them to the pipeline, asking the service for a
 * page only when the cache can't answer. create() seeds the cache and the continuation, then
 * starts the prefetch. From there the prefetch loop and fetch_links() meet in join_flight(), so
 * that one of them runs fly() for a page while the others wait for its outcome. absorb_page()
 * stores the page and moves the shared continuation, which advances through raise_to() and so
 * never goes back. Once all_links_fetched_ is set it stays set, and fetch_links() answers from the
 * cache alone.
 */
#include "reader/tarnwick/link_fetcher.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "util/logging/klog.h"
#include "util/runtime/loop_check.h"
#include "util/runtime/runtime.h"
#include "util/text.h"

namespace quillmarsh::reader::tarnwick {

namespace asio = boost::asio;

namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kRunawayFloor = 10000;

// Sums that would overflow stick at the end of the range: kMaxI64 plus 1 stays kMaxI64. Indexes
// and row offsets come from the service, and a plain signed overflow would be undefined behaviour.
int64_t add_sat(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxI64 : std::numeric_limits<int64_t>::min();
  return r;
}

// Raises `a` to `v` and never lowers it, whatever order the callers arrive in. A failed exchange
// reloads `cur`, so the loop also ends when another thread has meanwhile stored something at least
// as large.
void raise_to(std::atomic<int64_t>& a, int64_t v) noexcept {
  int64_t cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}

// Ten times the expected number of chunks, but no less than the floor: a total of 500 gives 10000,
// a total of 2000 gives 20000. An unknown or negative total gives the floor, and a product too
// large for the type gives kMaxI64. The result only decides when to warn; it doesn't stop any
// fetching.
int64_t runaway_ceiling(std::optional<int64_t> total) noexcept {
  if (!total) return kRunawayFloor;
  int64_t p = 0;
  if (__builtin_mul_overflow(*total, int64_t{10}, &p)) p = *total < 0 ? kRunawayFloor : kMaxI64;
  return std::max(kRunawayFloor, p);
}

}  // namespace

ZubChunkLinkFetcher::ZubChunkLinkFetcher(std::string statement_id,
                                         std::shared_ptr<client::transport::Transport> transport,
                                         std::optional<int64_t> total_chunk_count, int64_t link_prefetch_window,
                                         asio::any_io_executor runtime)
    : statement_id_(std::move(statement_id)),
      transport_(std::move(transport)),
      runtime_(std::move(runtime)),
      total_chunk_count_(total_chunk_count),
      link_prefetch_window_(link_prefetch_window),
      prefetch_cancel_(util::runtime::CancellationToken::create()) {
  QMK_ASSERT_LIVE_LOOP(runtime_);
}

// Works out where the next page starts from the first response. The last link in the list carries
// the continuation, while the largest index sets the least value it may have, because the links
// need not be sorted. With links 4, 6, 5, no next index and a total of 10, the last link suggests
// 6, but 6 is already held, so fetching goes on from 7.
std::shared_ptr<ZubChunkLinkFetcher> ZubChunkLinkFetcher::create(
    std::string statement_id, std::shared_ptr<client::transport::Transport> transport,
    std::vector<TarnwickLink> initial_links, std::optional<int64_t> total_chunk_count, int64_t link_prefetch_window,
    asio::any_io_executor runtime) {
  // The constructor is private, so std::make_shared can't reach it. The shared owner must exist
  // before the prefetch starts, since that calls shared_from_this().
  std::shared_ptr<ZubChunkLinkFetcher> f(new ZubChunkLinkFetcher(
      std::move(statement_id), std::move(transport), total_chunk_count, link_prefetch_window, std::move(runtime)));
  f->insert_links(initial_links);

  bool fallback_due = false;
  bool silent_eos_due = false;
  std::optional<std::tuple<int64_t, int64_t, int64_t>> non_monotonic_due;
  if (!initial_links.empty()) {
    int64_t largest = initial_links.front().chunk_index;
    for (const auto& l : initial_links) largest = std::max(largest, l.chunk_index);
    const int64_t m = add_sat(largest, 1);
    const TarnwickLink& last = initial_links.back();
    const int64_t c = add_sat(last.chunk_index, 1);
    if (last.next_chunk_index) {
      const int64_t n = *last.next_chunk_index;
      f->next_server_fetch_index_.store(std::max(n, m));
      if (n < m) non_monotonic_due = std::make_tuple(n, last.chunk_index, m);
    } else if (total_chunk_count && c < *total_chunk_count) {
      // The total says more chunks follow although the last link names none, so the index after it
      // stands in for the missing one.
      f->next_server_fetch_index_.store(std::max(c, m));
      fallback_due = true;
      if (c < m) non_monotonic_due = std::make_tuple(c, last.chunk_index, m);
    } else {
      // Without a next index, the links end here if the total is reached or unknown. Only the
      // unknown total deserves a warning, as nothing then confirms the end.
      f->next_server_fetch_index_.store(std::max(c, m));
      f->all_links_fetched_.store(true);
      silent_eos_due = !total_chunk_count.has_value();
    }
    // The row after the last link: an offset of 2000 with 1000 rows gives 3000.
    f->next_row_offset_.store(add_sat(last.row_offset, last.row_count));
  } else {
    // Never built this way by the factory; nothing is known, so nothing more
    // is fetched.
    f->all_links_fetched_.store(true);
  }

  klog::debug(
      klog::format("ZubChunkLinkFetcher: {} initial links, next_server_fetch={}, next_row_offset={}, "
                   "all_fetched={}, prefetch_window={}, total_chunk_count={}",
                   initial_links.size(), f->next_server_fetch_index_.load(), f->next_row_offset_.load(),
                   f->all_links_fetched_.load(), f->link_prefetch_window_, util::optional_int_text(total_chunk_count)),
      klog::kv("statement_id", f->statement_id_));
  constexpr std::string_view kSource = "initial response";
  if (fallback_due) f->warn_total_chunk_count_fallback(kSource);
  if (silent_eos_due) f->warn_silent_eos(kSource);
  if (non_monotonic_due) {
    const auto [n, last_index, clamped] = *non_monotonic_due;
    f->warn_non_monotonic_clamp(kSource, n, last_index, clamped);
  }
  // Comes last because the prefetch task may start on another thread at once and reads the indexes
  // and the end flag set above.
  f->maybe_trigger_prefetch();
  return f;
}

// A newer link replaces the one held for the same chunk, so a refetched link is what later readers
// get. The lock spans the whole page, so no reader sees half of it.
void ZubChunkLinkFetcher::insert_links(const std::vector<TarnwickLink>& links) {
  std::lock_guard lock(links_mu_);
  for (const auto& l : links) links_.insert_or_assign(l.chunk_index, l);
}

size_t ZubChunkLinkFetcher::links_count() const {
  std::lock_guard lock(links_mu_);
  return links_.size();
}

// Returns a copy made under the lock, as another task may replace the stored link right after.
std::optional<TarnwickLink> ZubChunkLinkFetcher::cached_link(int64_t chunk_index) const {
  std::lock_guard lock(links_mu_);
  auto it = links_.find(chunk_index);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

// With 3, 4, 5 and 7 cached, a run from 3 with `end` at 10 returns three links and sets `stop` to
// 6. The lock is held for the whole walk, so the run is taken from one state of the cache.
std::vector<TarnwickLink> ZubChunkLinkFetcher::cached_run(int64_t from, std::optional<int64_t> end,
                                                          int64_t& stop) const {
  std::vector<TarnwickLink> out;
  std::lock_guard lock(links_mu_);
  int64_t i = from;
  for (;;) {
    if (end && i >= *end) break;
    auto it = links_.find(i);
    if (it == links_.end()) break;
    out.push_back(it->second);
    // Incrementing past the largest index would overflow. In this one case `stop` is an index that
    // is part of the run.
    if (i == kMaxI64) break;
    ++i;
  }
  stop = i;
  return out;
}

// Learns from the last link of a page where the next one starts, and returns that index for this
// page; the shared index may already be further on. After chunk 9, a next index of 10 or 12 is
// taken as it is, while 7 is clamped to 10. With no next index, a total of 25 leads on to 10, and
// a total of 10 or an unknown one ends the links.
int64_t ZubChunkLinkFetcher::apply_continuation(const TarnwickLink& last, std::string_view source) {
  raise_to(next_row_offset_, add_sat(last.row_offset, last.row_count));
  const int64_t c = add_sat(last.chunk_index, 1);
  int64_t r = 0;
  if (last.next_chunk_index) {
    const int64_t n = *last.next_chunk_index;
    if (n >= c) {
      r = n;
    } else {
      r = c;
      warn_non_monotonic_clamp(source, n, last.chunk_index, c);
    }
  } else if (!total_chunk_count_) {
    warn_silent_eos(source);
    all_links_fetched_.store(true);
    // At the end of the links the shared index stays where it is. absorb_page() drops this value,
    // because has_more is false by then.
    return next_server_fetch_index_.load();
  } else if (*total_chunk_count_ <= c) {
    all_links_fetched_.store(true);
    return next_server_fetch_index_.load();
  } else {
    warn_total_chunk_count_fallback(source);
    r = c;
  }
  raise_to(next_server_fetch_index_, r);
  const int64_t ceiling = runaway_ceiling(total_chunk_count_);
  if (r > ceiling) warn_runaway_prefetch(r, ceiling);
  return r;
}

// Starts the prefetch loop unless one is running, the links are complete or the fetcher is closed.
// The exchange on prefetch_in_progress_ lets one caller through, and each way out that starts no
// task must clear the flag again, or no prefetch could ever start.
void ZubChunkLinkFetcher::maybe_trigger_prefetch() {
  if (all_links_fetched_.load() || closed_.load()) return;
  bool expected = false;
  if (!prefetch_in_progress_.compare_exchange_strong(expected, true)) return;
  const int64_t consumer = current_consumer_index_.load();
  const int64_t server = next_server_fetch_index_.load();
  const int64_t target = add_sat(consumer, link_prefetch_window_);
  // The target itself is still fetched: with the consumer at 0 and a window of 10, a next index of
  // 10 starts a fetch and 11 does not.
  if (server > target) {
    prefetch_in_progress_.store(false);
    return;
  }
  klog::debug(klog::format("Triggering async prefetch: consumer={}, server_fetch={}, target={}, window={}", consumer,
                           server, target, link_prefetch_window_));
  if (!prefetch_cancel_->spawn(runtime_, run_prefetch_loop(shared_from_this()), "link prefetch")) {
    prefetch_in_progress_.store(false);  // closed meanwhile
  }
}

// The index is raised first so that the trigger measures the window from the new position. A call
// with a lower index leaves the position alone.
void ZubChunkLinkFetcher::keep_ahead_of(int64_t chunk_index) {
  raise_to(current_consumer_index_, chunk_index);
  maybe_trigger_prefetch();
}

void ZubChunkLinkFetcher::close() noexcept {
  // Set before cancelling, so that the prefetch loop, on seeing its request cancelled, already
  // finds closed_ true and doesn't log an error.
  closed_.store(true);
  prefetch_cancel_->cancel();
}

// Fetches page after page until the window is filled, the links end, a request fails or the
// fetcher is closed. It takes `self` by value, so the coroutine keeps the fetcher alive while it
// is suspended. Both indexes are read anew on each round, since readers move them meanwhile.
asio::awaitable<void> ZubChunkLinkFetcher::run_prefetch_loop(std::shared_ptr<ZubChunkLinkFetcher> self) {
  try {
    for (;;) {
      if (self->all_links_fetched_.load()) {
        klog::debug("Prefetch loop: all links fetched, stopping");
        break;
      }
      if (self->closed_.load()) break;
      const int64_t from = self->next_server_fetch_index_.load();
      const int64_t target = add_sat(self->current_consumer_index_.load(), self->link_prefetch_window_);
      if (from > target) {
        klog::debug(klog::format("Prefetch loop: caught up (server_fetch={} > target={}), stopping", from, target));
        break;
      }
      // A page some reader already asks for is waited for, not asked again.
      auto [flight, joined] = self->join_flight(from);
      if (joined == Joined::Earlier) {
        co_await flight->done.wait();  // that page moves the continuation; look again
        continue;
      }
      // A placeholder only; both branches below overwrite it.
      Result<ChunkLinkFetchResult> page = Error::internal();
      if (joined == Joined::Own) {
        const int64_t row_offset = self->next_row_offset_.load();
        klog::debug(klog::format("Prefetch loop: fetching from index {}, row_offset={}", from, row_offset));
        page = co_await self->fly(from, row_offset, "prefetch loop", flight);
      } else {
        co_await flight->done.wait();
        // Copied, not moved, because others waiting for the same flight read this outcome too.
        page = *flight->outcome;
      }
      // A failed page leaves the continuation where it was, so the next trigger asks for the same
      // page again. A reader that needs it sooner fetches it itself in fetch_links().
      if (!page) {
        if (self->closed_.load()) break;
        klog::error(klog::format("Prefetch loop: failed to fetch links: {}", page.error().to_string()));
        break;
      }
      if (self->all_links_fetched_.load()) {
        klog::debug(klog::format("Prefetch loop: end of the links after the page from {}", from));
        break;
      }
      klog::debug(klog::format("Prefetch loop: page from {} held {} links, next_server_fetch={}", from,
                               page->links.size(), self->next_server_fetch_index_.load()));
    }
  } catch (const std::exception& e) {
    // Closing cancels a request in flight: that is no failure.
    if (!self->closed_.load()) klog::error(klog::format("Prefetch loop: failed to fetch links: {}", e.what()));
  }
  self->prefetch_in_progress_.store(false);
}

std::pair<std::shared_ptr<ZubChunkLinkFetcher::PageFlight>, ZubChunkLinkFetcher::Joined>
ZubChunkLinkFetcher::join_flight(int64_t chunk_index) {
  std::lock_guard lock(flights_mu_);
  // upper_bound() finds the first flight that starts after the chunk, so the one before it is the
  // nearest that could bring it. With flights from 0 and 20, chunk 12 joins the one from 0 as
  // Earlier and chunk 20 joins its own as Same. With only the one from 20, chunk 12 gets a new
  // flight.
  auto it = flights_.upper_bound(chunk_index);
  if (it != flights_.begin()) {
    --it;
    return {it->second, it->first == chunk_index ? Joined::Same : Joined::Earlier};
  }
  auto flight = std::make_shared<PageFlight>();
  // Lookup and insertion share one lock, so two callers can't both own a flight for the same
  // index. The owner must see it completed, or those who join it wait forever.
  flights_.emplace(chunk_index, flight);
  return {std::move(flight), Joined::Own};
}

void ZubChunkLinkFetcher::complete_flight(int64_t from, const std::shared_ptr<PageFlight>& flight,
                                          Result<ChunkLinkFetchResult> outcome) {
  std::lock_guard lock(flights_mu_);
  // The first outcome stands. This makes the second call, from the guard in fly(), do nothing
  // after a normal landing.
  if (flight->outcome) return;
  flight->outcome = std::move(outcome);
  // The flight leaves the map before its waiters wake. Otherwise a waiter that joined it as
  // Earlier would look again, find the same finished flight and go round without end.
  if (auto it = flights_.find(from); it != flights_.end() && it->second == flight) flights_.erase(it);
  flight->done.set();
}

// Runs the request of a flight the caller owns. It takes no share of the fetcher itself: both
// callers hold `self` until it returns.
asio::awaitable<Result<ChunkLinkFetchResult>> ZubChunkLinkFetcher::fly(int64_t from, int64_t row_offset,
                                                                       std::string_view source,
                                                                       std::shared_ptr<PageFlight> flight) {
  // Whoever waits for this page is released on every way out, abandonment
  // of this request included.
  struct Landing {
    ZubChunkLinkFetcher& f;
    int64_t from;
    const std::shared_ptr<PageFlight>& flight;
    ~Landing() { f.complete_flight(from, flight, Error::invalid_argument().with_message("Operation cancelled")); }
  } landing{*this, from, flight};
  // Checked after the guard exists, so that even this early return releases those who wait for the
  // page.
  if (closed_.load()) co_return Error::invalid_argument().with_message("Operation cancelled");
  Result<ChunkLinkFetchResult> page = co_await transport_->get_result_chunks(statement_id_, from, row_offset);
  // The page goes into the cache before the flight completes, because a waiter that joined it as
  // Earlier looks in the cache as soon as it wakes.
  if (page) page = absorb_page(from, std::move(*page), source);
  // An error is passed on as well: everyone who joined this flight as Same gets it without a
  // request of their own.
  complete_flight(from, flight, page);
  co_return page;
}

ChunkLinkFetchResult ZubChunkLinkFetcher::absorb_page(int64_t from, ChunkLinkFetchResult page,
                                                      std::string_view source) {
  insert_links(page.links);
  ChunkLinkFetchResult out;
  if (!page.links.empty()) {
    // Must come before the links are moved out, as it reads the last of them, and before has_more
    // is set, as it may mark the end.
    const int64_t next = apply_continuation(page.links.back(), source);
    out.links = std::move(page.links);
    out.has_more = !all_links_fetched_.load();
    if (out.has_more) out.next_chunk_index = next;
  } else if (page.has_more) {
    // At least one past the page asked for: a server that keeps naming the
    // same index must not keep anyone asking for it.
    const int64_t adv = std::max(page.next_chunk_index.value_or(add_sat(from, 1)), add_sat(from, 1));
    raise_to(next_server_fetch_index_, adv);
    warn_empty_with_has_more(source, from, adv);
    out.has_more = !all_links_fetched_.load();
  } else {
    all_links_fetched_.store(true);
    out.has_more = false;
  }
  // The furthest row offset learned from any page so far, which may lie beyond this one if others
  // landed meanwhile.
  out.next_row_offset = next_row_offset_.load();
  return out;
}

// Answers from the cache when the chunk lies before the continuation or the links are complete,
// and otherwise waits for a page. The caller's `row_offset` matters only if it ends up owning the
// request; a cached run or a joined flight ignores it.
asio::awaitable<Result<ChunkLinkFetchResult>> ZubChunkLinkFetcher::fetch_links(int64_t chunk_index,
                                                                               int64_t row_offset) {
  QMK_ASSERT_ON_A_LOOP();
  // Keeps the fetcher alive across the waits below, even if the last handle is dropped.
  const auto self = shared_from_this();
  raise_to(current_consumer_index_, chunk_index);
  for (;;) {
    ChunkLinkFetchResult out;
    int64_t stop = 0;
    if (all_links_fetched_.load()) {
      maybe_trigger_prefetch();
      out.links = cached_run(chunk_index, std::nullopt, stop);
      out.has_more = false;
      co_return out;
    }
    const int64_t end = next_server_fetch_index_.load();
    // Everything before `end` has been covered by a page already. With 3 to 9 cached and `end` at
    // 10, a request for 3 gets seven links and 10 as the next index.
    if (chunk_index < end) {
      maybe_trigger_prefetch();
      out.links = cached_run(chunk_index, end, stop);
      out.has_more = !all_links_fetched_.load();
      if (out.has_more) out.next_chunk_index = stop;
      co_return out;
    }

    // A miss. The flight is joined before the prefetch is triggered, so
    // that a prefetch of this very page joins it in turn.
    auto [flight, joined] = join_flight(chunk_index);
    maybe_trigger_prefetch();
    if (joined == Joined::Own) {
      klog::debug(klog::format("ZubChunkLinkFetcher: cache miss for chunk {}, fetching synchronously", chunk_index));
      co_return co_await fly(chunk_index, row_offset, "sync fallback", std::move(flight));
    }
    co_await flight->done.wait();
    // The earlier page may also have failed or stopped short of this chunk. Its flight is gone
    // from the map by then, so the next round can join another or own one.
    if (joined == Joined::Same) co_return *flight->outcome;
    // A page from an earlier index may have brought this chunk: look again.
  }
}

// Goes to the service directly, past the cache and the flights, since either could supply a link
// issued before this call. Unlike absorb_page(), it takes an empty page as no news: neither the
// continuation nor the end flag changes.
asio::awaitable<Result<std::vector<TarnwickLink>>> ZubChunkLinkFetcher::refetch_links_from(int64_t chunk_index,
                                                                                           int64_t row_offset) {
  const auto self = shared_from_this();
  KERNEL_CO_ASSIGN_OR_RETURN(ChunkLinkFetchResult page,
                             co_await transport_->get_result_chunks(statement_id_, chunk_index, row_offset));
  insert_links(page.links);
  if (!page.links.empty()) {
    const TarnwickLink& last = page.links.back();
    const int64_t c = add_sat(last.chunk_index, 1);
    raise_to(next_row_offset_, add_sat(last.row_offset, last.row_count));
    std::optional<int64_t> candidate = last.next_chunk_index;
    if (!candidate) {
      if (total_chunk_count_ && c < *total_chunk_count_) {
        warn_total_chunk_count_fallback("link refresh");
        candidate = c;
      } else {
        all_links_fetched_.store(true);
      }
    }
    // Keeps the index past the last link received: after chunk 9, a next index of 7 still gives
    // 10.
    if (candidate) raise_to(next_server_fetch_index_, std::max(*candidate, c));
  }
  co_return std::move(page.links);
}

// Replaces just the one link in the cache. Other links in the page are ignored and the
// continuation stays as it is, so this can't disturb the prefetch. A page without the chunk gives
// an error and leaves the old link cached.
asio::awaitable<Result<TarnwickLink>> ZubChunkLinkFetcher::refetch_link(int64_t chunk_index) {
  const auto self = shared_from_this();
  KERNEL_CO_ASSIGN_OR_RETURN(ChunkLinkFetchResult page,
                             co_await transport_->get_result_chunks(statement_id_, chunk_index, 0));
  for (auto& l : page.links) {
    if (l.chunk_index != chunk_index) continue;
    {
      std::lock_guard lock(links_mu_);
      // The cache takes its copy first, because the link is moved out to the caller below.
      links_.insert_or_assign(chunk_index, l);
    }
    co_return std::move(l);
  }
  co_return Error::invalid_argument().format("Link not found for chunk_index {}", chunk_index);
}

// Each value is read on its own, so they may not belong to one moment. links_count() takes
// links_mu_, which must therefore not be held by the caller.
std::string ZubChunkLinkFetcher::debug_string() const {
  return fmt::format(
      "ZubChunkLinkFetcher {{ statement_id: {}, links_count: {}, next_server_fetch_index: {}, all_links_fetched: {}, "
      "current_consumer_index: {}, link_prefetch_window: {}, prefetch_in_progress: {} }}",
      util::quote(statement_id_), links_count(), next_server_fetch_index_.load(), all_links_fetched_.load(),
      current_consumer_index_.load(), link_prefetch_window_, prefetch_in_progress_.load());
}

// ---- one-shot warnings ----

void ZubChunkLinkFetcher::warn_total_chunk_count_fallback(std::string_view source) {
  // exchange() returns the previous value, so of several threads arriving together just one logs.
  // The flag covers all sources, and the message names the one that came first.
  if (warned_total_chunk_count_fallback_.exchange(true)) return;
  klog::warn(klog::format("Server did not populate `external_links[].next_chunk_index` ({}); falling back to "
                          "`total_chunk_count` for continuation. Remove the fallback path once the "
                          "bounded-ZUB-API rollout is complete.",
                          source),
             klog::kv("statement_id", statement_id_), klog::kv("total_chunk_count", total_chunk_count_));
}

void ZubChunkLinkFetcher::warn_silent_eos(std::string_view source) {
  if (warned_silent_eos_.exchange(true)) return;
  klog::warn(klog::format("Server emitted neither `next_chunk_index` nor `total_chunk_count` ({}); assuming "
                          "end-of-stream. If this query has more than one batch of links, results are silently "
                          "truncated \u2014 likely a pre-rollout server or contract regression.",
                          source),
             klog::kv("statement_id", statement_id_));
}

// Reports the index the service named and the one used in its place; the clamping itself is the
// caller's work.
void ZubChunkLinkFetcher::warn_non_monotonic_clamp(std::string_view source, int64_t server_next,
                                                   int64_t last_chunk_index, int64_t clamped_to) {
  if (warned_non_monotonic_.exchange(true)) return;
  klog::warn(klog::format("Server emitted non-monotonic `next_chunk_index` ({}); clamping forward to avoid "
                          "re-issuing the same RPC. Likely a server bug \u2014 kernel result-ordering is "
                          "unaffected, but downstream consumers may see latency from re-fetches.",
                          source),
             klog::kv("statement_id", statement_id_), klog::kv("server_next_chunk_index", server_next),
             klog::kv("last_chunk_index", last_chunk_index), klog::kv("clamped_to", clamped_to));
}

// Only reports: the loop goes on, and since links are never evicted the cache grows with it.
void ZubChunkLinkFetcher::warn_runaway_prefetch(int64_t next_server_fetch_index, int64_t ceiling) {
  if (warned_runaway_.exchange(true)) return;
  klog::warn(klog::format("Prefetch loop has advanced past the runaway-detection ceiling ({}); link-cache memory "
                          "will grow unbounded if the server keeps emitting `next_chunk_index = Some(N)`. Likely a "
                          "server bug.",
                          ceiling),
             klog::kv("statement_id", statement_id_), klog::kv("next_server_fetch_index", next_server_fetch_index),
             klog::kv("ceiling", ceiling), klog::kv("total_chunk_count", total_chunk_count_));
}

void ZubChunkLinkFetcher::warn_empty_with_has_more(std::string_view source, int64_t advanced_from,
                                                   int64_t advanced_to) {
  if (warned_empty_with_has_more_.exchange(true)) return;
  klog::warn(klog::format("Server returned an empty batch with has_more=true ({}); forcing forward progress to "
                          "avoid an infinite loop. Likely a server bug.",
                          source),
             klog::kv("statement_id", statement_id_), klog::kv("advanced_from", advanced_from),
             klog::kv("advanced_to", advanced_to));
}

// ---- handle ----
// The fetcher's own coroutines take a share of it when they start.

asio::awaitable<Result<ChunkLinkFetchResult>> ZubChunkLinkFetcherHandle::fetch_links(int64_t chunk_index,
                                                                                     int64_t row_offset) {
  // Passes the coroutine on without one of its own. An asio awaitable starts only when awaited, so
  // the handle or another owner must keep the fetcher alive until then.
  return fetcher_->fetch_links(chunk_index, row_offset);
}

asio::awaitable<Result<TarnwickLink>> ZubChunkLinkFetcherHandle::refetch_link(int64_t chunk_index) {
  return fetcher_->refetch_link(chunk_index);
}

asio::awaitable<Result<std::vector<TarnwickLink>>> ZubChunkLinkFetcherHandle::refetch_links_from(int64_t chunk_index,
                                                                                                 int64_t row_offset) {
  return fetcher_->refetch_links_from(chunk_index, row_offset);
}

}  // namespace quillmarsh::reader::tarnwick
