/*
 * Checks refresh_links_batch and download_chunk_with_retry against a fake link fetcher in place of
 * a server. Tests seed the chunk table inside ctx_, usually with expired links, script the page or
 * error the fake will return, run the coroutine on the shared runtime, and then read back the
 * result, the table and the call count. URLs carry the evidence: seeded links have the generation
 * 1 signature and the first refresh hands out generation 2, so a changed URL shows that a
 * refreshed link was stored. Seeding and scripting have to be finished before the coroutine
 * starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "reader/tarnwick/chunk_downloader.h"
#include "reader/tarnwick/page_transport.h"
#include "support/log_capture.h"
#include "support/peers.h"

namespace quillmarsh::reader::tarnwick {
namespace {

namespace asio = boost::asio;
using testing::make_link;
using types::tarnwick::ChunkState;

// Serves refresh pages: the links of `page` (a fresh generation each call),
// or an error; optionally held until the test opens the gate.
class FakeFetcher final : public ChunkLinkFetcher {
 public:
  std::vector<int64_t> page;
  std::optional<Error> error;
  // Borrowed from the test, so the event must outlive every fetch that waits on it. Null serves
  // the page at once.
  util::AsyncEvent* gate = nullptr;
  bool expired_links = false;  // hand out links that are already expired
  bool same_urls = false;      // hand out the URLs of generation 1 again
  // Atomic because the test thread polls it while fetches run on the runtime. Failed fetches count
  // too.
  std::atomic<int> calls{0};
  std::atomic<int64_t> last_row_offset{-1};

  std::string debug_string() const override { return "FakeFetcher"; }
  const std::string& statement_id() const override { return id_; }
  // This call and refetch_link fail outright, so a refresh that succeeds must have gone through
  // refetch_links_from.
  asio::awaitable<Result<ChunkLinkFetchResult>> fetch_links(int64_t, int64_t) override { co_return Error::internal(); }
  asio::awaitable<Result<TarnwickLink>> refetch_link(int64_t) override { co_return Error::internal(); }
  asio::awaitable<Result<std::vector<TarnwickLink>>> refetch_links_from(int64_t, int64_t row_offset) override {
    // Counting happens before the gate wait, so a test can see a call that is still held. The
    // first call gives 1 + 1 = 2, which keeps its URLs apart from the generation 1 links already
    // in the table.
    const int generation = 1 + ++calls;
    last_row_offset = row_offset;
    if (gate != nullptr) co_await gate->wait();
    if (error) co_return *error;
    std::vector<TarnwickLink> out;
    for (int64_t i : page) {
      TarnwickLink l = make_link(i, std::nullopt, same_urls ? 1 : generation);
      if (expired_links) l.expiration = l.expiration - std::chrono::hours(2);
      out.push_back(std::move(l));
    }
    co_return out;
  }

 private:
  std::string id_ = "stmt-1";
};

// Moves only the expiration and keeps the default URL, so expired(i).url also serves as the
// "before" value when a test checks whether a link was replaced.
TarnwickLink expired(int64_t i) {
  TarnwickLink l = make_link(i);
  l.expiration = l.expiration - std::chrono::hours(2);
  return l;
}

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() : rt_(quillmarsh::testing::test_runtime()), fetcher_(std::make_shared<FakeFetcher>()) {
    ctx_.downloader = std::make_shared<ChunkDownloader>(nullptr, 0.1, CompressionCodec::None);
    // The context and the fixture share one fake, so changing fetcher_ fields changes what the
    // code under test receives. A test that swaps the fake has to assign both pointers.
    ctx_.link_fetcher = fetcher_;
    ctx_.chunks = std::make_shared<ChunkTable>();
    ctx_.refresh_gate = std::make_shared<RefreshGate>();
    ctx_.metrics = std::make_shared<DownloadMetrics>(std::nullopt);
    ctx_.cancel_token = util::runtime::CancellationToken::create();
    ctx_.chunk_notify = std::make_shared<util::AsyncEvent>();
    ctx_.statement_id = std::make_shared<const std::string>("stmt-1");
    ctx_.retry_delay = std::chrono::milliseconds(1);
  }

  // Blocks the test thread until the refresh ends. With a gate that the same thread must open this
  // would never return, so the concurrent test spawns its coroutines instead.
  Result<void> refresh(int64_t index) {
    return util::runtime::block_on_in_runtime(*rt_, refresh_links_batch(ctx_, index));
  }

  std::shared_ptr<util::runtime::Runtime> rt_;
  std::shared_ptr<FakeFetcher> fetcher_;
  DownloadCtx ctx_;
};

TEST_F(RefreshTest, PagesThatCannotServeTheChunkAreRefused) {
  struct Case {
    std::string name;
    std::vector<int64_t> page;
    std::string message;  // empty: accepted
  };
  // Indices 5 to 10004, exactly at the cap and starting with the requested chunk. The next vector
  // runs to 10005 and is one link too long.
  std::vector<int64_t> full(10000);
  std::iota(full.begin(), full.end(), 5);
  std::vector<int64_t> too_many(10001);
  std::iota(too_many.begin(), too_many.end(), 5);
  const std::string holes = "Refresh response has interior holes in range ";
  const std::string tail = ". Refusing to accept a partial window \u2014 held-back chunks would loop refresh forever.";
  // Holes are looked for from the requested chunk 5 up to the largest index, so {4, 5, 7} reports
  // the range [5, 7]. At most ten missing indices are listed: {5, 18} lacks 6 to 17, twelve
  // chunks, and the message stops at 15. The far index case expects the same short list although
  // its range spans a trillion chunks.
  const std::vector<Case> cases = {
      {"cap", full, ""},
      {"over the cap", too_many,
       "Refresh response is implausibly large: 10001 links exceeds cap of 10000 (likely a server bug or "
       "misconfigured page size)"},
      {"hole", {4, 5, 7}, holes + "[5, 7]: missing chunks [6]" + tail},
      {"chunk missing",
       {3, 4},
       "Refresh response did not include chunk 5 (server returned 2 links: [3, 4]). Cannot proceed without a fresh "
       "link for the requested chunk."},
      {"twelve missing",
       {5, 18},
       holes + "[5, 18]: missing chunks [6, 7, 8, 9, 10, 11, 12, 13, 14, 15] (truncated)" + tail},
      {"far largest index",
       {5, 6, 1'000'000'000'000},
       holes +
           "[5, 1000000000000]: missing chunks [7, 8, 9, 10, 11, "
           "12, 13, 14, 15, 16] (truncated)" +
           tail},
      {"earlier links allowed", {3, 4, 5, 6}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted page leaves fresh links behind, and a fresh link makes refresh return without a
    // call. Clearing lets the next case start from an expired chunk 5.
    ctx_.chunks->clear();
    ctx_.chunks->insert_if_absent(5, expired(5));
    fetcher_->page = c.page;
    auto r = refresh(5);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_NE(ctx_.chunks->link_of(5)->url, expired(5).url);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(ctx_.chunks->link_of(5)->url, expired(5).url);  // nothing written
    }
    // Holds after refused and accepted pages alike. A gate left busy would make later callers wait
    // for a refresh that nobody is running.
    EXPECT_FALSE(ctx_.refresh_gate->refresh_in_progress());
  }
}

// Covers the three situations one page can meet: chunk 2 is pending, chunk 3 is already
// downloaded, and chunk 4 is not in the table yet. Links are replaced in all of them, while
// existing states stay.
TEST_F(RefreshTest, RefreshedLinksAddPendingEntriesAndLeaveStatesAlone) {
  ctx_.chunks->insert_if_absent(2, expired(2));
  ctx_.chunks->insert_if_absent(3, expired(3));
  ctx_.chunks->start_download(3);
  // One null batch is enough here, because the later check only asks whether the list still has
  // its single element after the refresh.
  ctx_.chunks->set_ready(3, {nullptr}, nullptr);
  fetcher_->page = {2, 3, 4};
  ASSERT_TRUE(refresh(2));
  // The fake starts at -1, so this also fails if no fetch took place.
  EXPECT_EQ(fetcher_->last_row_offset.load(), 20);  // from the chunk's own link
  EXPECT_EQ(ctx_.chunks->state_of(2)->kind, ChunkState::Kind::Pending);
  EXPECT_EQ(ctx_.chunks->state_of(3)->kind, ChunkState::Kind::Ready);
  EXPECT_EQ(ctx_.chunks->peek_ready(3)->batches->size(), 1u);
  EXPECT_EQ(ctx_.chunks->state_of(4)->kind, ChunkState::Kind::Pending);
  EXPECT_EQ(ctx_.chunks->link_of(3)->url, "https://store.test/r/3?sig=g2");

  // A fresh link needs no call at all.
  ASSERT_TRUE(refresh(4));
  EXPECT_EQ(fetcher_->calls.load(), 1);
}

// Three downloads whose links expire together cost one call: one task
// refreshes, the others wait for it and find a new link.
TEST_F(RefreshTest, ExpiringTogetherCostsOneCall) {
  quillmarsh::testing::LogCapture logs;
  util::AsyncEvent gate;
  fetcher_->gate = &gate;
  fetcher_->page = {0, 1, 2, 3};
  for (int64_t i : {0, 1, 2}) ctx_.chunks->insert_if_absent(i, expired(i));
  std::vector<std::future<Result<void>>> running;
  for (int64_t i : {0, 1, 2})
    running.push_back(asio::co_spawn(rt_->executor(), refresh_links_batch(ctx_, i), asio::use_future));
  // Opens the gate only once one task is inside the fetch and both others have logged that they
  // wait. Opened earlier, a late task could find a fresh link straight away and never take the
  // waiting path, and the log counts below would not add up.
  ASSERT_TRUE(quillmarsh::testing::wait_until(
      [&] { return fetcher_->calls.load() == 1 && logs.matching("another task is refreshing; waiting").size() == 2; }));
  gate.set();
  // Collecting every future also makes sure that no coroutine still uses the local gate when the
  // test returns.
  for (auto& f : running) ASSERT_TRUE(f.get());
  EXPECT_EQ(fetcher_->calls.load(), 1);
  EXPECT_EQ(logs.matching("Issuing batched link refresh").size(), 1u);
  EXPECT_EQ(logs.matching("Concurrent refresh delivered a new link").size(), 2u);
  for (int64_t i : {0, 1, 2}) EXPECT_EQ(ctx_.chunks->link_of(i)->url, fmt::format("https://store.test/r/{}?sig=g2", i));
}

// Runs the whole download path, where an expired link triggers a refresh before any data is
// fetched. The outcome depends on what came back: a failed call, the old URL again, or a new URL
// that is expired as well. Only the unchanged URL is reported as retryable.
TEST_F(RefreshTest, DownloadEndsWhenTheRefreshCannotHelp) {
  struct Case {
    std::string name;
    std::function<void(FakeFetcher&)> setup;
    ErrorCode code;
    std::string message;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"refresh call fails", [](FakeFetcher& f) { f.error = Error::network_error().with_message("HTTP 503"); },
       ErrorCode::Internal, "Link refresh RPC failed for chunk 1", false},
      {"same URL, still expired",
       [](FakeFetcher& f) {
         // Generation 1 repeats the URL that expired(1) put into the table, so the refresh looks
         // as if it brought nothing new.
         f.same_urls = true;
         f.expired_links = true;
       },
       ErrorCode::Unavailable,
       "Link for chunk 1 not refreshed by the concurrent refresh window (URL unchanged); retry would help", true},
      {"new URL, still expired", [](FakeFetcher& f) { f.expired_links = true; }, ErrorCode::InvalidArgument,
       "Link for chunk 1 is still expired after refresh (URL changed but `is_expired()` still true \u2014 likely "
       "client/server clock skew or a server bug)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case resets the flags and the call counter, which the exact count of 1 at the
    // end of the loop relies on.
    fetcher_ = std::make_shared<FakeFetcher>();
    ctx_.link_fetcher = fetcher_;
    fetcher_->page = {1, 2};
    c.setup(*fetcher_);
    ctx_.chunks->clear();
    ctx_.chunks->insert_if_absent(1, expired(1));
    auto r = util::runtime::block_on_in_runtime(*rt_, download_chunk_with_retry(ctx_, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().retryable, c.retryable);
    // Only the failed call wraps another error. The outer message names the chunk, and the
    // fetcher's own error stays reachable as the cause.
    if (c.code == ErrorCode::Internal) {
      ASSERT_NE(r.error().cause, nullptr);
      EXPECT_EQ(r.error().cause->message, "HTTP 503");
    }
    EXPECT_EQ(fetcher_->calls.load(), 1);  // never retried
  }
}

// The link is fresh, so no refresh is involved and the error can only come from the token, which
// is cancelled before the download starts.
TEST_F(RefreshTest, CancelledPipelineStopsBeforeTheNextAttempt) {
  ctx_.chunks->insert_if_absent(0, make_link(0));
  ctx_.cancel_token->cancel();
  auto r = util::runtime::block_on_in_runtime(*rt_, download_chunk_with_retry(ctx_, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(r.error().message, "Download cancelled");
}

}  // namespace
}  // namespace quillmarsh::reader::tarnwick
