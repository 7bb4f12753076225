/*
 * Tests how chunk links are cached, fetched page by page and fetched ahead. A test scripts a fake
 * transport with pages keyed by the chunk index asked for, builds a fetcher from a first page,
 * then checks the cache, the continuation (next index and row offset), the log and the transport's
 * (index, row offset) calls. Creating a fetcher, fetching links and keep_ahead_of can start a
 * background prefetch task, so tests hold it with a gate or wait for it with settle. The expected
 * offsets work out at ten rows per chunk.
 */
#include "reader/tarnwick/link_fetcher.h"

#include <gtest/gtest.h>

#include <numeric>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "reader/tarnwick/page_transport.h"
#include "support/log_capture.h"
#include "support/peers.h"

namespace quillmarsh::reader::tarnwick {
namespace {

namespace asio = boost::asio;
using testing::make_link;
using testing::make_links;
using testing::PageTransport;

std::vector<int64_t> indexes(const std::vector<TarnwickLink>& links) {
  std::vector<int64_t> out;
  for (const auto& l : links) out.push_back(l.chunk_index);
  return out;
}

class LinkFetcherTest : public ::testing::Test {
 protected:
  LinkFetcherTest() : rt_(quillmarsh::testing::test_runtime()), transport_(std::make_shared<PageTransport>()) {}

  // total is the chunk count when known, and window is how many chunks past the consumer's
  // position pages may be fetched ahead. A prefetch task may already be running when this returns.
  std::shared_ptr<ZubChunkLinkFetcher> make(std::vector<TarnwickLink> initial, std::optional<int64_t> total,
                                            int64_t window) {
    return ZubChunkLinkFetcher::create("stmt-1", transport_, std::move(initial), total, window, rt_->executor());
  }

  Result<ChunkLinkFetchResult> fetch(const std::shared_ptr<ZubChunkLinkFetcher>& f, int64_t index,
                                     int64_t row_offset = 0) {
    return util::runtime::block_on_in_runtime(*rt_, f->fetch_links(index, row_offset));
  }

  // Returns at once when no prefetch task is running, so it also serves after a trigger that
  // should start none.
  void settle(const std::shared_ptr<ZubChunkLinkFetcher>& f) {
    ASSERT_TRUE(quillmarsh::testing::wait_until([&] { return !f->prefetch_in_progress(); }));
  }

  size_t warnings(std::string_view text) const { return logs_.matching(text).size(); }

  // Members are built in this order and destroyed in reverse, so the log capture outlives the
  // fixture's hold on the runtime and the transport.
  quillmarsh::testing::LogCapture logs_;
  std::shared_ptr<util::runtime::Runtime> rt_;
  std::shared_ptr<PageTransport> transport_;
};

TEST_F(LinkFetcherTest, FirstPageNextGoingBackwardsIsClampedPastTheLargestIndex) {
  auto links = make_links({0, 1, 2, 3, 4, 5, 6, 7}, 5);
  auto f = make(links, std::nullopt, 1);
  // The page ends at chunk 7 but names 5 as next; following that would ask for chunks already
  // held, so the next index becomes 7 + 1 = 8.
  EXPECT_EQ(f->next_server_fetch_index(), 8);
  EXPECT_FALSE(f->all_links_fetched());
  EXPECT_EQ(f->next_row_offset(), 80);
  auto w = logs_.matching("non-monotonic `next_chunk_index` (initial response)");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(*w[0].field("server_next_chunk_index"), "5");
  EXPECT_EQ(*w[0].field("last_chunk_index"), "7");
  EXPECT_EQ(*w[0].field("clamped_to"), "8");
  EXPECT_EQ(*w[0].field("statement_id"), "stmt-1");
}

TEST_F(LinkFetcherTest, FirstPageWithoutAnyContinuationEndsTheLinksAtOnce) {
  auto f = make(make_links({0, 1}, std::nullopt), std::nullopt, 10);
  // With no next index and no total there is nothing to go on from, so the first page counts as
  // the whole result.
  EXPECT_TRUE(f->all_links_fetched());
  EXPECT_FALSE(f->prefetch_in_progress());
  EXPECT_EQ(warnings("neither `next_chunk_index` nor `total_chunk_count` (initial response)"), 1u);
  auto r = fetch(f, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(indexes(r->links), (std::vector<int64_t>{0, 1}));
  EXPECT_FALSE(r->has_more);
  EXPECT_EQ(transport_->call_count(), 0u);
}

TEST_F(LinkFetcherTest, MissingNextFallsBackToTheManifestTotalOnceAndThenEndsQuietly) {
  util::AsyncEvent gate;  // holds the prefetch task the construction starts
  transport_->serve(1, {make_links({1, 2}, std::nullopt), std::nullopt, std::nullopt, &gate});
  auto f = make(make_links({0}, std::nullopt), 3, 1);
  // With a total of 3 and only chunk 0 known, the next index becomes 0 + 1 = 1. The gate keeps the
  // prefetched page from changing this before it is checked.
  EXPECT_EQ(f->next_server_fetch_index(), 1);
  EXPECT_FALSE(f->all_links_fetched());
  EXPECT_EQ(warnings("falling back to `total_chunk_count`"), 1u);
  gate.set();
  settle(f);
  auto r = fetch(f, 1, 10);
  ASSERT_TRUE(r) << r.error().to_string();
  // The page ends at chunk 2, and 2 + 1 equals the total, so its missing next index is the
  // expected end and adds no second warning.
  EXPECT_TRUE(f->all_links_fetched());
  EXPECT_FALSE(r->has_more);
  EXPECT_EQ(warnings("falling back to `total_chunk_count`"), 1u);
  EXPECT_EQ(warnings("neither"), 0u);
}

TEST_F(LinkFetcherTest, RunawayNextIndexIsReportedOnceAndFollowed) {
  // Both 20001 and 40001 lie above the logged ceiling of 10000, so a report per page would show up
  // as two records at the end.
  transport_->serve(4, {make_links({4, 5}, 20001), std::nullopt, std::nullopt, nullptr});
  transport_->serve(20001, {make_links({20001}, 40001), std::nullopt, std::nullopt, nullptr});
  auto f = make(make_links({0, 1, 2, 3}, 4), 100, 1);
  settle(f);
  ASSERT_TRUE(fetch(f, 4));
  EXPECT_EQ(f->next_server_fetch_index(), 20001);
  auto w = logs_.matching("runaway-detection ceiling");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(*w[0].field("ceiling"), "10000");
  EXPECT_EQ(*w[0].field("next_server_fetch_index"), "20001");
  settle(f);
  ASSERT_TRUE(fetch(f, 20001));
  EXPECT_EQ(f->next_server_fetch_index(), 40001);
  EXPECT_EQ(logs_.matching("runaway-detection ceiling").size(), 1u);
}

// Empty pages that claim more: the loop moves at least one index past each
// (also when the page names the index it was asked for), warns once, and
// goes on to the end.
TEST_F(LinkFetcherTest, PrefetchLoopForcesProgressOverEmptyPagesThatClaimMore) {
  transport_->serve(2, {{}, 2, std::nullopt, nullptr});
  transport_->serve(3, {{}, 4, std::nullopt, nullptr});
  transport_->serve(4, {make_links({4, 5}, std::nullopt), std::nullopt, std::nullopt, nullptr});
  auto f = make(make_links({0, 1}, 2), 6, 10);
  settle(f);
  EXPECT_TRUE(f->all_links_fetched());
  // Page 2 names itself, so the loop moves to 2 + 1 = 3; page 3 names 4, which already is
  // progress. The row offset stays at 20 because empty pages add no rows.
  EXPECT_EQ(transport_->calls(), (std::vector<std::pair<int64_t, int64_t>>{{2, 20}, {3, 20}, {4, 20}}));
  auto w = logs_.matching("empty batch with has_more=true (prefetch loop)");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(*w[0].field("advanced_from"), "2");
  EXPECT_EQ(*w[0].field("advanced_to"), "3");
  auto r = fetch(f, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(indexes(r->links), (std::vector<int64_t>{4, 5}));
  EXPECT_FALSE(r->has_more);
}

TEST_F(LinkFetcherTest, CacheHitsReturnTheRunUpToTheFirstGap) {
  auto f = make(make_links({0, 1, 2, 3, 4, 6, 7, 8}, 9), std::nullopt, 1);
  auto r = fetch(f, 3);
  ASSERT_TRUE(r);
  // Chunk 5 is missing from the cache, so the run from 3 stops at 4 and the result points at the
  // gap, although links 6 to 8 are held.
  EXPECT_EQ(indexes(r->links), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(r->next_chunk_index, 5);
  EXPECT_TRUE(r->has_more);
  EXPECT_FALSE(r->next_row_offset.has_value());
  settle(f);
  EXPECT_EQ(transport_->call_count(), 0u);
}

TEST_F(LinkFetcherTest, CacheMissFetchesWithTheCallersRowOffsetAndReportsTransportErrorsUnchanged) {
  // Held until the caller's own request is out: the prefetch task that its
  // call starts waits for that request rather than ask for the page again.
  util::AsyncEvent gate;
  transport_->serve(2, {make_links({2, 3}, 4), std::nullopt, std::nullopt, &gate});
  transport_->serve(4, {{}, std::nullopt, Error::network_error().with_message("HTTP 503"), nullptr});
  auto f = make(make_links({0, 1}, 2), std::nullopt, 1);
  auto pending = asio::co_spawn(rt_->executor(), f->fetch_links(2, 777), asio::use_future);
  const std::pair<int64_t, int64_t> own{2, 777};
  // Waits for the pair with row offset 777, which tells the caller's request from one made with
  // the continuation's own offset of 20.
  ASSERT_TRUE(quillmarsh::testing::wait_until([&] {
    const auto calls = transport_->calls();
    return std::find(calls.begin(), calls.end(), own) != calls.end();
  }));
  gate.set();
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(indexes(r->links), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(r->next_chunk_index, 4);
  // This is where chunk 3 ends at ten rows a chunk; the 777 sent with the request plays no part in
  // it.
  EXPECT_EQ(r->next_row_offset, 40);
  EXPECT_TRUE(r->has_more);

  settle(f);
  auto failed = fetch(f, 4, 40);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::NetworkError);
  EXPECT_EQ(failed.error().message, "HTTP 503");
  settle(f);
  // Each page once, the prefetch task sharing the caller's request.
  EXPECT_EQ(transport_->calls(), (std::vector<std::pair<int64_t, int64_t>>{{2, 777}, {4, 40}}));
}

TEST_F(LinkFetcherTest, PagesAreFetchedAheadOfThePipelineWithinTheWindowOnceEach) {
  transport_->serve(4, {make_links({4, 5, 6, 7}, 8), std::nullopt, std::nullopt, nullptr});
  transport_->serve(8, {make_links({8, 9, 10, 11}, std::nullopt), std::nullopt, std::nullopt, nullptr});
  auto f = make(make_links({0, 1, 2, 3}, 4), 12, 2);
  f->keep_ahead_of(1);  // page 4 is 3 chunks ahead: not yet
  settle(f);
  EXPECT_EQ(transport_->call_count(), 0u);
  // 4 - 2 = 2 now fits the window. Once the page is in, the next index is 8, which is 6 ahead of
  // chunk 2, so the task stops after this one page.
  f->keep_ahead_of(2);
  settle(f);
  EXPECT_EQ(transport_->calls(), (std::vector<std::pair<int64_t, int64_t>>{{4, 40}}));
  EXPECT_TRUE(f->cached_link(7).has_value());
  auto hit = fetch(f, 4);  // the pipeline reaches the page: no request
  ASSERT_TRUE(hit);
  EXPECT_EQ(indexes(hit->links), (std::vector<int64_t>{4, 5, 6, 7}));
  // 8 - 6 = 2 fits the window again. The page names no next index, and 11 + 1 equals the total of
  // 12, which ends the links.
  f->keep_ahead_of(6);
  settle(f);
  EXPECT_TRUE(f->all_links_fetched());
  EXPECT_EQ(transport_->calls(), (std::vector<std::pair<int64_t, int64_t>>{{4, 40}, {8, 80}}));
}

TEST_F(LinkFetcherTest, AfterCloseNoPageIsAskedForAndOneInFlightIsAbandoned) {
  util::AsyncEvent gate;
  transport_->serve(4, {make_links({4, 5, 6, 7}, 8), std::nullopt, std::nullopt, &gate});
  auto f = make(make_links({0, 1, 2, 3}, 4), 12, 2);
  f->keep_ahead_of(2);
  // The request has to be parked before close() is called; otherwise it might never be made, and
  // the single call counted at the end would be missing.
  ASSERT_TRUE(quillmarsh::testing::wait_until([&] { return gate.waiter_count() == 1; }));
  f->close();
  // The request parked at the service is dropped, quietly.
  settle(f);
  EXPECT_TRUE(quillmarsh::testing::wait_until([&] { return gate.waiter_count() == 0; }));
  EXPECT_EQ(logs_.matching("Prefetch loop: failed").size(), 0u);
  f->keep_ahead_of(4);
  auto after = fetch(f, 4);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Operation cancelled");
  settle(f);
  EXPECT_EQ(transport_->call_count(), 1u);
}

TEST_F(LinkFetcherTest, OnePrefetchTaskAtATimeAndNoneWhileFarAhead) {
  util::AsyncEvent gate;
  transport_->serve(1, {make_links({1}, std::nullopt), std::nullopt, std::nullopt, &gate});
  auto f = make(make_links({0}, 1), std::nullopt, 10);
  ASSERT_TRUE(quillmarsh::testing::wait_until([&] { return transport_->call_count() == 1; }));
  EXPECT_TRUE(f->prefetch_in_progress());
  ASSERT_TRUE(fetch(f, 0));  // a second trigger while the task runs
  gate.set();
  settle(f);
  EXPECT_EQ(transport_->call_count(), 1u);
  EXPECT_TRUE(f->all_links_fetched());

  std::vector<int64_t> many(20);
  std::iota(many.begin(), many.end(), 0);
  auto ahead = make(make_links(many, 20), std::nullopt, 1);
  EXPECT_FALSE(ahead->prefetch_in_progress());
  // The next index 20 is 15 ahead of chunk 5 and the window is 1, so this hit starts no task.
  ASSERT_TRUE(fetch(ahead, 5));
  EXPECT_FALSE(ahead->prefetch_in_progress());
  EXPECT_EQ(transport_->call_count(), 1u);
}

TEST_F(LinkFetcherTest, RefetchOfOneLinkNeedsThatLinkInThePage) {
  // The page asked for at 7 brings only 6 and 8. Neither may enter the cache: the link count and
  // the continuation have to stay as they were.
  transport_->serve(7, {make_links({6, 8}, 9, 2), std::nullopt, std::nullopt, nullptr});
  auto f = make(make_links({0, 1, 2}, 3), std::nullopt, 1);
  const int64_t next_before = f->next_server_fetch_index();
  const size_t count_before = f->links_count();
  auto r = util::runtime::block_on_in_runtime(*rt_, f->refetch_link(7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(r.error().message, "Link not found for chunk_index 7");
  EXPECT_EQ(f->links_count(), count_before);
  EXPECT_FALSE(f->cached_link(6).has_value());
  EXPECT_EQ(f->next_server_fetch_index(), next_before);

  // The last argument of make_links shows up in the URL as g2, against g1 by default, which tells
  // a renewed link from a cached one.
  transport_->serve(1, {make_links({0, 1, 2}, 3, 2), std::nullopt, std::nullopt, nullptr});
  auto one = util::runtime::block_on_in_runtime(*rt_, f->refetch_link(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->url, "https://store.test/r/1?sig=g2");
  EXPECT_EQ(f->cached_link(1)->url, one->url);
  EXPECT_EQ(f->cached_link(0)->url, "https://store.test/r/0?sig=g1");  // the rest of the page is not kept
  EXPECT_EQ(transport_->calls().back(), (std::pair<int64_t, int64_t>{1, 0}));
}

TEST_F(LinkFetcherTest, RefetchFromAnIndexRenewsTheCacheAndMovesTheContinuation) {
  transport_->serve(1, {make_links({1, 2, 3, 4}, 5, 2), std::nullopt, std::nullopt, nullptr});
  auto f = make(make_links({0, 1}, 2), std::nullopt, 1);
  // Unlike refetch_link, this keeps the whole page: link 1 is replaced and 2 to 4 are added, so
  // the count goes from 2 to 5, the next index from 2 to 5 and the row offset from 20 to 50.
  auto r = util::runtime::block_on_in_runtime(*rt_, f->refetch_links_from(1, 10));
  ASSERT_TRUE(r);
  EXPECT_EQ(indexes(*r), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(f->cached_link(1)->url, "https://store.test/r/1?sig=g2");
  EXPECT_EQ(f->next_server_fetch_index(), 5);
  EXPECT_EQ(f->next_row_offset(), 50);
  EXPECT_EQ(transport_->calls().back(), (std::pair<int64_t, int64_t>{1, 10}));
  EXPECT_NE(f->debug_string().find("ZubChunkLinkFetcher { statement_id: \"stmt-1\", links_count: 5"), std::string::npos)
      << f->debug_string();
}

}  // namespace
}  // namespace quillmarsh::reader::tarnwick
