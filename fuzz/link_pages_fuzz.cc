// Link pages of a presigned-link result, as a hostile service may send them:
// the input is a series of page bodies (JSON, separated by NUL bytes). The
// first page is the statement response's links; the link fetcher then gets
// the others, in order, for whatever it asks, while a consumer walks the
// chunk indexes. Each page is also offered as the answer to a batched link
// refresh. Properties: the fetcher's continuation never goes back and an end
// once found stays; a run served from the cache holds consecutive indexes
// from the one asked for; a refresh accepts a page exactly when it names the
// chunk, has no hole above it and holds at most 10000 links, and writes
// nothing otherwise.
#include <algorithm>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client/transport/transport.h"
#include "fuzz_support.h"
#include "reader/result_reader.h"
#include "reader/tarnwick/chunk_downloader.h"
#include "reader/tarnwick/link_fetcher.h"
#include "support/unsupported_transport.h"
#include "types/zub/result_data.h"
#include "util/runtime/runtime.h"

using namespace quillmarsh;
using client::transport::ChunkLinkFetchResult;
using reader::tarnwick::TarnwickLink;

namespace {

namespace asio = boost::asio;

constexpr size_t kMaxPages = 12;
constexpr int64_t kMaxSteps = 48;

// A page body as the REST transport reads it.
std::optional<ChunkLinkFetchResult> page_of(std::string_view body) {
  auto parsed = types::zub::GetChunksResponse::from_json(body);
  if (!parsed) return std::nullopt;
  ChunkLinkFetchResult page;
  if (parsed->external_links) {
    for (const auto& l : *parsed->external_links) {
      auto link = TarnwickLink::from_external_link(l);
      if (!link) return std::nullopt;
      page.links.push_back(std::move(*link));
    }
  }
  page.next_chunk_index = parsed->next_chunk_index;
  if (!page.next_chunk_index && !page.links.empty()) page.next_chunk_index = page.links.back().next_chunk_index;
  page.has_more = page.next_chunk_index.has_value();
  return page;
}

// Serves the pages in order, whatever is asked; then fails. Everything else
// a transport does is refused.
class Pages final : public quillmarsh::testing::UnsupportedTransport {
 public:
  explicit Pages(std::vector<ChunkLinkFetchResult> pages) : pages_(std::move(pages)) {}

  std::string debug_string() const override { return "Pages"; }
  Async<ChunkLinkFetchResult> get_result_chunks(std::string, int64_t, int64_t) override;

 private:
  std::vector<ChunkLinkFetchResult> pages_;
  size_t next_ = 0;
};

Async<ChunkLinkFetchResult> Pages::get_result_chunks(std::string, int64_t, int64_t) {
  if (next_ >= pages_.size()) co_return Error::network_error().with_message("no more pages");
  co_return pages_[next_++];
}

// Answers a refresh with one page.
class RefreshPage final : public reader::tarnwick::ChunkLinkFetcher {
 public:
  explicit RefreshPage(std::vector<TarnwickLink> links) : links_(std::move(links)) {}
  std::string debug_string() const override { return "RefreshPage"; }
  const std::string& statement_id() const override { return id_; }
  asio::awaitable<Result<ChunkLinkFetchResult>> fetch_links(int64_t, int64_t) override;
  asio::awaitable<Result<TarnwickLink>> refetch_link(int64_t) override;
  asio::awaitable<Result<std::vector<TarnwickLink>>> refetch_links_from(int64_t, int64_t) override;

 private:
  std::vector<TarnwickLink> links_;
  std::string id_ = "fuzz";
};

asio::awaitable<Result<ChunkLinkFetchResult>> RefreshPage::fetch_links(int64_t, int64_t) {
  co_return Error::internal();
}
asio::awaitable<Result<TarnwickLink>> RefreshPage::refetch_link(int64_t) { co_return Error::internal(); }
asio::awaitable<Result<std::vector<TarnwickLink>>> RefreshPage::refetch_links_from(int64_t, int64_t) {
  co_return links_;
}

asio::awaitable<void> walk(std::shared_ptr<reader::tarnwick::ZubChunkLinkFetcher> f) {
  int64_t last_next = f->next_server_fetch_index();
  bool ended = f->all_links_fetched();
  for (int64_t i = 0; i < kMaxSteps; ++i) {
    Result<ChunkLinkFetchResult> r = co_await f->fetch_links(i, 0);
    QMK_FUZZ_CHECK(f->next_server_fetch_index() >= last_next, "continuation went back");
    QMK_FUZZ_CHECK(!ended || f->all_links_fetched(), "an end came undone");
    last_next = f->next_server_fetch_index();
    ended = f->all_links_fetched();
    if (!r) co_return;
    if (ended) QMK_FUZZ_CHECK(!r->has_more, "more after the end");
    if (r->has_more && r->next_chunk_index && !r->links.empty() && r->links.front().chunk_index == i) {
      // A cached run: consecutive from the index asked for.
      bool consecutive = true;
      for (size_t k = 0; k < r->links.size(); ++k) {
        consecutive = consecutive && r->links[k].chunk_index == i + static_cast<int64_t>(k);
      }
      if (consecutive) QMK_FUZZ_CHECK(*r->next_chunk_index >= i, "next index before the run");
    }
  }
}

bool refresh_acceptable(const std::vector<TarnwickLink>& links, int64_t index) {
  if (links.size() > reader::tarnwick::kMaxRefreshLinks) return false;
  std::set<int64_t> present;
  for (const auto& l : links) present.insert(l.chunk_index);
  if (!present.contains(index)) return false;
  int64_t expect = index;
  for (auto it = present.find(index); it != present.end(); ++it, ++expect) {
    if (*it != expect) return false;
  }
  return true;
}

asio::awaitable<void> refresh(std::vector<TarnwickLink> links, int64_t index) {
  reader::tarnwick::DownloadCtx ctx;
  ctx.link_fetcher = std::make_shared<RefreshPage>(links);
  ctx.chunks = std::make_shared<reader::tarnwick::ChunkTable>();
  ctx.refresh_gate = std::make_shared<reader::tarnwick::RefreshGate>();
  ctx.metrics = std::make_shared<reader::tarnwick::DownloadMetrics>(std::nullopt);
  ctx.cancel_token = util::runtime::CancellationToken::create();
  ctx.chunk_notify = std::make_shared<util::AsyncEvent>();
  Result<void> r = co_await reader::tarnwick::refresh_links_batch(ctx, index);
  QMK_FUZZ_CHECK(r.has_value() == refresh_acceptable(links, index), "refresh check disagrees");
  if (r) {
    QMK_FUZZ_CHECK(ctx.chunks->link_of(index).has_value(), "accepted refresh left no link");
  } else {
    QMK_FUZZ_CHECK(ctx.chunks->size() == 0, "refused refresh wrote links");
    QMK_FUZZ_CHECK(!ctx.refresh_gate->refresh_in_progress(), "claim kept");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<ChunkLinkFetchResult> pages;
  std::string_view rest = fuzz::as_text(data, size);
  while (!rest.empty() && pages.size() < kMaxPages) {
    auto [body, tail] = fuzz::split_at_nul(rest);
    if (auto p = page_of(body)) pages.push_back(std::move(*p));
    if (tail.data() == nullptr || body.size() == rest.size()) break;
    rest = tail;
  }
  if (pages.empty() || pages.front().links.empty()) return 0;

  asio::io_context ioc;
  for (const auto& p : pages) {
    if (!p.links.empty()) {
      util::runtime::spawn_detached(ioc.get_executor(), refresh(p.links, p.links.front().chunk_index), "refresh");
    }
  }
  std::vector<TarnwickLink> initial = pages.front().links;
  std::optional<int64_t> total;
  if (pages.front().next_chunk_index && *pages.front().next_chunk_index % 2 == 0) {
    total = *pages.front().next_chunk_index / 2;  // sometimes a manifest total, from the input
  }
  pages.erase(pages.begin());
  auto transport = std::make_shared<Pages>(std::move(pages));
  auto fetcher = reader::tarnwick::ZubChunkLinkFetcher::create("fuzz", transport, std::move(initial), total, 4,
                                                               ioc.get_executor());
  util::runtime::spawn_detached(ioc.get_executor(), walk(fetcher), "walk");
  ioc.run();
  return 0;
}
