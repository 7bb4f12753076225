#include "types/tarnwick/chunk_table.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quillmarsh::types::tarnwick {
namespace {

using namespace std::chrono_literals;
using Kind = ChunkState::Kind;

TarnwickLink link(int64_t index, std::string url = "https://store.test/c?sig=1") {
  TarnwickLink l;
  l.url = std::move(url);
  l.chunk_index = index;
  l.row_offset = index * 10;
  l.row_count = 10;
  return l;
}

TEST(LinkExpiryTest, ThirtySecondMarginCountsAsExpired) {
  const util::UtcTime now = util::UtcTime(std::chrono::seconds(1'800'000'000));
  struct Case {
    std::chrono::nanoseconds left;
    bool expired;
  };
  for (const Case& c : {Case{-1s, true}, Case{0s, true}, Case{29s, true}, Case{30s, true}, Case{30s + 1ns, false},
                        Case{31s, false}, Case{3600s, false}}) {
    TarnwickLink l = link(0);
    l.expiration = now + c.left;
    EXPECT_EQ(is_expired(l, now), c.expired) << c.left.count() << "ns left";
  }
}

TEST(ChunkTableTest, EntriesMoveFromLinkToOutcome) {
  ChunkTable t;
  EXPECT_TRUE(t.insert_if_absent(0, link(0, "u0")));
  EXPECT_FALSE(t.insert_if_absent(0, link(0, "other")));  // the first link stays
  EXPECT_EQ(t.link_of(0)->url, "u0");
  EXPECT_EQ(t.state_of(0)->kind, Kind::Pending);
  EXPECT_FALSE(t.state_of(1).has_value());

  EXPECT_TRUE(t.start_download(0));
  EXPECT_FALSE(t.start_download(0));  // only from Pending
  EXPECT_FALSE(t.start_download(1));  // no entry
  t.set_retrying(0, "NetworkError: reset");
  EXPECT_EQ(t.state_of(0)->kind, Kind::Retrying);
  t.set_ready(0, {}, nullptr);
  EXPECT_EQ(t.state_of(0)->kind, Kind::Ready);

  // A refreshed link changes only the link of an existing entry, and adds a
  // Pending entry for an unknown index.
  t.store_refreshed_link(0, link(0, "u0-new"));
  EXPECT_EQ(t.state_of(0)->kind, Kind::Ready);
  EXPECT_EQ(t.link_of(0)->url, "u0-new");
  t.store_refreshed_link(5, link(5, "u5"));
  EXPECT_EQ(t.state_of(5)->kind, Kind::Pending);

  t.insert_if_absent(2, link(2));
  t.start_download(2);
  t.set_failed(2, "NetworkError: HTTP 503");
  EXPECT_EQ(t.state_of(2)->kind, Kind::Failed);
  EXPECT_EQ(t.state_of(2)->message, "NetworkError: HTTP 503");

  auto taken = t.take(0);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->state.kind, Kind::Ready);
  EXPECT_FALSE(t.contains(0));

  // Outcomes for a chunk that has no entry (the consumer or a release took
  // it) change nothing.
  t.set_ready(0, {}, nullptr);
  t.set_failed(0, "x");
  EXPECT_FALSE(t.contains(0));

  t.clear();
  EXPECT_EQ(t.size(), 0u);
}

TEST(ChunkTableTest, NewEntryHasLinkAndNothingElse) {
  ChunkEntry e = ChunkEntry::for_link(link(3));
  EXPECT_EQ(e.state.kind, Kind::Pending);
  EXPECT_FALSE(e.batches.has_value());
  EXPECT_FALSE(e.error.has_value());
  EXPECT_EQ(e.link->chunk_index, 3);
}

TEST(DownloadMetricsTest, FiguresFollowDownloads) {
  EXPECT_EQ(DownloadMetrics(std::nullopt).total_chunks_present, std::nullopt);
  EXPECT_EQ(DownloadMetrics(2147483647).total_chunks_present, 2147483647);
  EXPECT_EQ(DownloadMetrics(2147483648).total_chunks_present, std::nullopt);

  DownloadMetrics m(12);
  EXPECT_EQ(m.initial_chunk_latency_ms.load(), -1);
  m.record_download(3, 40);
  EXPECT_EQ(m.initial_chunk_latency_ms.load(), -1);  // only chunk 0 sets it
  m.record_download(0, 25);
  m.record_download(1, 90);
  EXPECT_EQ(m.initial_chunk_latency_ms.load(), 25);
  EXPECT_EQ(m.slowest_chunk_latency_ms.load(), 90);
  EXPECT_EQ(m.total_download_ms.load(), 155);
  EXPECT_EQ(m.chunks_downloaded.load(), 3u);
}

// A task that lost the claim gets the winner's event; the winner's end wakes
// it even when that end came before the task started waiting.
TEST(RefreshGateTest, LoserIsWokenByTheWinnersEndWhenever) {
  RefreshGate gate;
  auto won = gate.try_claim();
  ASSERT_TRUE(won.claimed);
  EXPECT_TRUE(gate.refresh_in_progress());
  auto lost_early = gate.try_claim();
  auto lost_late = gate.try_claim();
  EXPECT_FALSE(lost_early.claimed);
  ASSERT_EQ(lost_early.done, lost_late.done);

  boost::asio::io_context ioc;
  auto waiting = boost::asio::co_spawn(ioc, lost_early.done->wait(), boost::asio::use_future);
  ioc.poll();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  gate.release();
  EXPECT_FALSE(gate.refresh_in_progress());
  // Starts waiting only now: completes at once.
  auto late = boost::asio::co_spawn(ioc, lost_late.done->wait(), boost::asio::use_future);
  ioc.run();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(late.wait_for(0s), std::future_status::ready);

  // The next claim has an event of its own.
  auto next = gate.try_claim();
  ASSERT_TRUE(next.claimed);
  EXPECT_NE(next.done, lost_early.done);
  EXPECT_FALSE(next.done->is_set());
  gate.release();
}

}  // namespace
}  // namespace quillmarsh::types::tarnwick
