/*
 * Tests how batches are cut to a row count and joined up to a target size, and how a URL loses its
 * query. The batch inputs mostly hold consecutive ids from 0, so comparing the flattened values
 * with 0, 1, 2 and so on shows a lost, repeated or reordered row, while the rows per batch show
 * where cuts and joins fall.
 */
#include <gtest/gtest.h>

#include <numeric>

#include <arrow/api.h>

#include "reader/tarnwick/chunk_downloader.h"

namespace quillmarsh::reader::tarnwick {
namespace {

BatchPtr ids(int64_t from, int64_t n, const std::string& name = "id") {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(b.Append(from + i).ok());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::int64())}), n, {*b.Finish()});
}

// Batches of the given sizes whose ids run on from 0.
std::vector<BatchPtr> sized(std::vector<int64_t> sizes) {
  std::vector<BatchPtr> out;
  int64_t at = 0;
  for (int64_t n : sizes) {
    out.push_back(ids(at, n));
    at += n;
  }
  return out;
}

std::vector<int64_t> rows_of(const std::vector<BatchPtr>& v) {
  std::vector<int64_t> out;
  for (const auto& b : v) out.push_back(b->num_rows());
  return out;
}

// The cast is unchecked, so column 0 has to be int64, as ids() makes it.
std::vector<int64_t> values_of(const std::vector<BatchPtr>& v) {
  std::vector<int64_t> out;
  for (const auto& b : v) {
    auto col = std::static_pointer_cast<arrow::Int64Array>(b->column(0));
    for (int64_t i = 0; i < col->length(); ++i) out.push_back(col->Value(i));
  }
  return out;
}

TEST(TrimTest, CutsToTheLinksRowCountWithoutCopying) {
  struct Case {
    int64_t row_count;
    std::vector<int64_t> rows;
  };
  // The input has 12 rows. A count of 6 keeps the first batch and cuts the second to 2; 8 ends on
  // a batch boundary, so no empty third batch is left; 13 and -1 both keep everything.
  for (const Case& c : {Case{6, {4, 2}}, Case{8, {4, 4}}, Case{12, {4, 4, 4}}, Case{13, {4, 4, 4}}, Case{-1, {4, 4, 4}},
                        Case{0, {}}, Case{1, {1}}}) {
    SCOPED_TRACE(c.row_count);
    auto in = sized({4, 4, 4});
    auto out = ChunkDownloader::trim_to_row_count(in, c.row_count);
    EXPECT_EQ(rows_of(out), c.rows);
    std::vector<int64_t> want(std::accumulate(c.rows.begin(), c.rows.end(), int64_t{0}));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(values_of(out), want);
    // Kept batches are the same objects, and a cut one shares its buffers.
    for (size_t i = 0; i < out.size(); ++i) {
      // Buffer 1 of an int64 array holds its values, and a slice keeps pointing at the same
      // buffer.
      EXPECT_EQ(out[i]->column(0)->data()->buffers[1]->data(), in[i]->column(0)->data()->buffers[1]->data());
    }
  }
  EXPECT_TRUE(ChunkDownloader::trim_to_row_count({}, 5).empty());
}

TEST(MergeTest, CoalescesUpToTheTargetWithoutSplitting) {
  struct Case {
    std::vector<int64_t> in;
    uint64_t target;
    std::vector<int64_t> out;
  };
  // A group closes once it reaches the target, and the batch that gets it there stays whole: with
  // target 5, 3 + 3 closes at 6, and 3 + 1 is left as 4 at the end.
  for (const Case& c : {Case{{3, 3, 3, 1}, 5, {6, 4}}, Case{{12, 1, 1}, 5, {12, 2}}, Case{{7}, 5, {7}},
                        Case{{1, 1, 1}, 100, {3}}, Case{{2, 3, 5}, 5, {5, 5}}}) {
    auto in = sized(c.in);
    auto merged = merge_batches_to_target(in, c.target);
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_EQ(rows_of(*merged), c.out);
    std::vector<int64_t> want(std::accumulate(c.in.begin(), c.in.end(), int64_t{0}));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(values_of(*merged), want);
  }
  auto single = sized({7});
  auto same = merge_batches_to_target(single, 5);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->front(), single.front());
  EXPECT_TRUE(merge_batches_to_target({}, 5)->empty());
}

TEST(MergeTest, BatchesOfDifferentSchemasDoNotMerge) {
  // The 2 + 2 rows stay below the target of 10, so both batches land in one group, and their
  // differing column names make the join fail.
  auto merged = merge_batches_to_target({ids(0, 2, "id"), ids(2, 2, "other")}, 10);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().code, ErrorCode::InvalidArgument);
  EXPECT_TRUE(merged.error().message.starts_with("Failed to merge batches: ")) << merged.error().message;

  std::vector<BatchPtr> pending{ids(0, 2), ids(2, 3)};
  auto one = flush_pending(pending.front()->schema(), pending);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->num_rows(), 5);
  EXPECT_TRUE(pending.empty());
}

TEST(UrlTest, PresignedUrlsLoseTheirQuery) {
  EXPECT_EQ(url_without_query("https://store.test/a/b?X-Sig=secret&e=1"), "https://store.test/a/b");
  EXPECT_EQ(url_without_query("https://store.test/a#frag?x"), "https://store.test/a");
  EXPECT_EQ(url_without_query("https://store.test/plain"), "https://store.test/plain");
}

}  // namespace
}  // namespace quillmarsh::reader::tarnwick
