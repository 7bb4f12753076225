// A transport that serves scripted link pages and records what it was asked,
// for tests of the link fetcher and the refresh logic.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "client/transport/transport.h"
#include "support/unsupported_transport.h"
#include "util/async_event.h"

namespace quillmarsh::reader::tarnwick::testing {

using client::transport::ChunkLinkFetchResult;
using types::tarnwick::TarnwickLink;

// Chunk i covers rows [10 i, 10 i + 10); links expire in an hour unless the
// test says otherwise.
inline TarnwickLink make_link(int64_t i, std::optional<int64_t> next = std::nullopt, int generation = 1) {
  TarnwickLink l;
  l.url = fmt::format("https://store.test/r/{}?sig=g{}", i, generation);
  l.chunk_index = i;
  l.row_offset = i * 10;
  l.row_count = 10;
  l.byte_count = 100;
  l.expiration =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + std::chrono::hours(1);
  l.next_chunk_index = next;
  return l;
}

// Links for the indexes, each naming the next one; the last names `next`.
inline std::vector<TarnwickLink> make_links(std::vector<int64_t> indexes, std::optional<int64_t> next,
                                            int generation = 1) {
  std::vector<TarnwickLink> out;
  for (size_t k = 0; k < indexes.size(); ++k) {
    const bool last = k + 1 == indexes.size();
    out.push_back(make_link(indexes[k], last ? next : std::optional<int64_t>(indexes[k] + 1), generation));
  }
  return out;
}

class PageTransport final : public quillmarsh::testing::UnsupportedTransport {
 public:
  struct Reply {
    std::vector<TarnwickLink> links;
    std::optional<int64_t> next_chunk_index;  // the page's own (top-level) next index
    std::optional<Error> error;
    util::AsyncEvent* gate = nullptr;  // the reply waits until the test sets it
  };

  void serve(int64_t chunk_index, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[chunk_index] = std::move(reply);
  }
  std::vector<std::pair<int64_t, int64_t>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t call_count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  Async<ChunkLinkFetchResult> get_result_chunks(std::string, int64_t chunk_index, int64_t row_offset) override {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(chunk_index, row_offset);
      auto it = replies_.find(chunk_index);
      if (it == replies_.end()) co_return Error::internal().format("no page scripted for chunk {}", chunk_index);
      reply = it->second;
    }
    if (reply.gate != nullptr) co_await reply.gate->wait();
    if (reply.error) co_return *reply.error;
    ChunkLinkFetchResult out;
    out.links = std::move(reply.links);
    out.next_chunk_index = reply.next_chunk_index;
    if (!out.next_chunk_index && !out.links.empty()) out.next_chunk_index = out.links.back().next_chunk_index;
    if (!out.links.empty()) out.next_row_offset = out.links.back().row_offset + out.links.back().row_count;
    out.has_more = out.next_chunk_index.has_value();
    co_return out;
  }

  std::string debug_string() const override { return "PageTransport"; }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, Reply> replies_;
  std::vector<std::pair<int64_t, int64_t>> calls_;
};

}  // namespace quillmarsh::reader::tarnwick::testing
