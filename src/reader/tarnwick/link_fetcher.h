// Where the presigned links of a result come from: a cache of every link
// seen, keyed by chunk index, filled from the first response and then page
// by page from the service, with a background task that keeps it a fixed
// number of chunks ahead of the pipeline. A page is asked for once at a time:
// whoever needs a page already on its way waits for that request. It also
// defends against faulty continuation data (an index that goes backwards, a
// missing one, an empty page that claims more, an index far past the
// expected total), warning once per result about each.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/transport/statement_results.h"
#include "client/transport/transport.h"
#include "kernel_error/result.h"
#include "types/tarnwick/tarnwick_link.h"
#include "util/async_event.h"
#include "util/runtime/cancellation.h"

namespace quillmarsh::reader::tarnwick {

using client::transport::ChunkLinkFetchResult;
using types::tarnwick::TarnwickLink;

// The link source of the download pipeline.
class ChunkLinkFetcher {
 public:
  virtual ~ChunkLinkFetcher() = default;

  virtual std::string debug_string() const = 0;
  // Links from `chunk_index` on: the cached run, or a page from the service.
  virtual boost::asio::awaitable<Result<ChunkLinkFetchResult>> fetch_links(int64_t chunk_index, int64_t row_offset) = 0;
  // One chunk's link, fetched anew.
  virtual boost::asio::awaitable<Result<TarnwickLink>> refetch_link(int64_t chunk_index) = 0;
  // A fresh page from `chunk_index` on (the cache and continuation learn it).
  virtual boost::asio::awaitable<Result<std::vector<TarnwickLink>>> refetch_links_from(int64_t chunk_index,
                                                                                       int64_t row_offset) = 0;
  virtual const std::string& statement_id() const = 0;
  // The pipeline has reached `chunk_index`: links are fetched ahead of it
  // from now on, in the background.
  virtual void keep_ahead_of(int64_t chunk_index) { (void)chunk_index; }
  // No page is asked for after this, and a request in flight is abandoned.
  virtual void close() noexcept {}
};

class ZubChunkLinkFetcher : public std::enable_shared_from_this<ZubChunkLinkFetcher> {
 public:
  // Builds the fetcher from the first response's links (not empty) and
  // triggers the first prefetch on `runtime`.
  static std::shared_ptr<ZubChunkLinkFetcher> create(std::string statement_id,
                                                     std::shared_ptr<client::transport::Transport> transport,
                                                     std::vector<TarnwickLink> initial_links,
                                                     std::optional<int64_t> total_chunk_count,
                                                     int64_t link_prefetch_window,
                                                     boost::asio::any_io_executor runtime);

  ZubChunkLinkFetcher(const ZubChunkLinkFetcher&) = delete;
  ZubChunkLinkFetcher& operator=(const ZubChunkLinkFetcher&) = delete;

  boost::asio::awaitable<Result<ChunkLinkFetchResult>> fetch_links(int64_t chunk_index, int64_t row_offset);
  boost::asio::awaitable<Result<TarnwickLink>> refetch_link(int64_t chunk_index);
  boost::asio::awaitable<Result<std::vector<TarnwickLink>>> refetch_links_from(int64_t chunk_index, int64_t row_offset);
  const std::string& statement_id() const noexcept { return statement_id_; }
  void keep_ahead_of(int64_t chunk_index);
  void close() noexcept;

  // ZubChunkLinkFetcher { statement_id: "...", links_count: 3, ... }
  std::string debug_string() const;

  // Progress, for diagnostics and tests.
  int64_t next_server_fetch_index() const noexcept { return next_server_fetch_index_.load(); }
  int64_t next_row_offset() const noexcept { return next_row_offset_.load(); }
  int64_t current_consumer_index() const noexcept { return current_consumer_index_.load(); }
  bool all_links_fetched() const noexcept { return all_links_fetched_.load(); }
  bool prefetch_in_progress() const noexcept { return prefetch_in_progress_.load(); }
  size_t links_count() const;
  std::optional<TarnwickLink> cached_link(int64_t chunk_index) const;

 private:
  ZubChunkLinkFetcher(std::string statement_id, std::shared_ptr<client::transport::Transport> transport,
                      std::optional<int64_t> total_chunk_count, int64_t link_prefetch_window,
                      boost::asio::any_io_executor runtime);

  void insert_links(const std::vector<TarnwickLink>& links);
  // The run of cached links from `from`, stopping before `end` or at the
  // first gap; `stop` is the index examined last (the gap or `end`).
  std::vector<TarnwickLink> cached_run(int64_t from, std::optional<int64_t> end, int64_t& stop) const;
  int64_t apply_continuation(const TarnwickLink& last, std::string_view source);
  void maybe_trigger_prefetch();
  static boost::asio::awaitable<void> run_prefetch_loop(std::shared_ptr<ZubChunkLinkFetcher> self);

  // One request for the page from `from` on, shared by everyone who asks
  // for it while it is on its way.
  struct PageFlight {
    util::AsyncEvent done;  // set once the outcome is
    std::optional<Result<ChunkLinkFetchResult>> outcome;
  };
  enum class Joined { Own, Same, Earlier };
  // The flight for `chunk_index`: one already asking for a page from an
  // earlier index (which may bring it), one from the same index, or a new
  // one this caller owns.
  std::pair<std::shared_ptr<PageFlight>, Joined> join_flight(int64_t chunk_index);
  void complete_flight(int64_t from, const std::shared_ptr<PageFlight>& flight, Result<ChunkLinkFetchResult> outcome);
  // Asks the service for the page of the owned flight and learns from it.
  boost::asio::awaitable<Result<ChunkLinkFetchResult>> fly(int64_t from, int64_t row_offset, std::string_view source,
                                                           std::shared_ptr<PageFlight> flight);
  // A page into the cache and the continuation; what the asker gets back.
  ChunkLinkFetchResult absorb_page(int64_t from, ChunkLinkFetchResult page, std::string_view source);

  void warn_total_chunk_count_fallback(std::string_view source);
  void warn_silent_eos(std::string_view source);
  void warn_non_monotonic_clamp(std::string_view source, int64_t server_next, int64_t last_chunk_index,
                                int64_t clamped_to);
  void warn_runaway_prefetch(int64_t next_server_fetch_index, int64_t ceiling);
  void warn_empty_with_has_more(std::string_view source, int64_t advanced_from, int64_t advanced_to);

  const std::string statement_id_;
  const std::shared_ptr<client::transport::Transport> transport_;
  const boost::asio::any_io_executor runtime_;
  const std::optional<int64_t> total_chunk_count_;
  const int64_t link_prefetch_window_;

  mutable std::mutex links_mu_;
  std::unordered_map<int64_t, TarnwickLink> links_;  // never evicted

  std::atomic<int64_t> next_server_fetch_index_{0};
  std::atomic<bool> all_links_fetched_{false};
  std::atomic<int64_t> current_consumer_index_{0};
  // Set while a prefetch task runs (or is about to start); clearing it is
  // the task's last touch of shared state, so a task started after that
  // never overlaps the previous one.
  std::atomic<bool> prefetch_in_progress_{false};
  std::atomic<int64_t> next_row_offset_{0};
  std::atomic<bool> closed_{false};
  // The prefetch task runs under it: closing cancels a request in flight.
  const std::shared_ptr<util::runtime::CancellationToken> prefetch_cancel_;

  std::mutex flights_mu_;
  std::map<int64_t, std::shared_ptr<PageFlight>> flights_;  // by the index the page starts at

  std::atomic<bool> warned_total_chunk_count_fallback_{false};
  std::atomic<bool> warned_silent_eos_{false};
  std::atomic<bool> warned_non_monotonic_{false};
  std::atomic<bool> warned_runaway_{false};
  std::atomic<bool> warned_empty_with_has_more_{false};
};

// The shared handle through which the pipeline reaches a fetcher.
class ZubChunkLinkFetcherHandle final : public ChunkLinkFetcher {
 public:
  explicit ZubChunkLinkFetcherHandle(std::shared_ptr<ZubChunkLinkFetcher> fetcher) : fetcher_(std::move(fetcher)) {}

  std::string debug_string() const override { return fetcher_->debug_string(); }
  boost::asio::awaitable<Result<ChunkLinkFetchResult>> fetch_links(int64_t chunk_index, int64_t row_offset) override;
  boost::asio::awaitable<Result<TarnwickLink>> refetch_link(int64_t chunk_index) override;
  boost::asio::awaitable<Result<std::vector<TarnwickLink>>> refetch_links_from(int64_t chunk_index,
                                                                               int64_t row_offset) override;
  const std::string& statement_id() const override { return fetcher_->statement_id(); }
  void keep_ahead_of(int64_t chunk_index) override { fetcher_->keep_ahead_of(chunk_index); }
  void close() noexcept override { fetcher_->close(); }

  const std::shared_ptr<ZubChunkLinkFetcher>& fetcher() const noexcept { return fetcher_; }

 private:
  std::shared_ptr<ZubChunkLinkFetcher> fetcher_;
};

}  // namespace quillmarsh::reader::tarnwick
