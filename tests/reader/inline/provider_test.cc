/*
 * Checks how an in-memory Arrow attachment becomes record batches under an optional row limit.
 * Each test hands fixture bytes, a codec and a limit to create(), which either fails at once or
 * yields a provider. That provider is moved into a reader, which is then asked for its schema and
 * batches on a test runtime. Error codes are checked along with their texts, so a change of
 * wording in the provider breaks these tests.
 */
#include "reader/inline/provider.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include "support/arrow_fixtures.h"
#include "support/peers.h"
#include "support/reader_helpers.h"

namespace quillmarsh::reader::inline_result {
namespace {

using testing::ArrowFixtures;

std::vector<int64_t> row_counts(const std::vector<BatchPtr>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) out.push_back(b->num_rows());
  return out;
}

TEST(InlineArrowProviderTest, RowLimitCutsTheBatches) {
  auto rt = testing::test_runtime();
  struct Case {
    std::optional<int64_t> limit;
    std::vector<int64_t> rows;
  };
  // The fixture holds batches of 5 and 7 rows. Limit 6 keeps the first batch whole and one row of
  // the second, giving 5 and 1. Limit 5 ends on a batch boundary and must not leave an empty batch
  // behind. A missing or negative limit keeps all 12 rows.
  const Case cases[] = {
      {9, {5, 4}}, {5, {5}}, {6, {5, 1}}, {12, {5, 7}}, {std::nullopt, {5, 7}}, {-1, {5, 7}},
  };
  for (const auto& c : cases) {
    auto p = InlineArrowProvider::create("s1", ArrowFixtures::get().bytes("ipc/rows_5_7.arrows"),
                                         CompressionCodec::None, c.limit);
    ASSERT_TRUE(p) << p.error();
    InlineArrowReader reader(std::move(*p));
    auto schema = testing::schema_now(*rt, reader);
    ASSERT_TRUE(schema) << schema.error();
    auto batches = testing::drain(*rt, reader);
    ASSERT_TRUE(batches);
    EXPECT_EQ(row_counts(*batches), c.rows) << (c.limit ? *c.limit : -999);
    // The cut batch is a slice of the decoded one, and its values are right.
    const auto& last = static_cast<const arrow::Int32Array&>(*batches->back()->column(0));
    // Values run on across the batches, so the second starts at 5: with limit 9 its fourth and
    // last row holds 5 + 4 - 1 = 8.
    EXPECT_EQ(last.Value(last.length() - 1), (c.rows.size() == 1 ? 0 : 5) + last.length() - 1);
  }
}

// A limit above the rows the attachment holds means rows are missing.
TEST(InlineArrowProviderTest, FewerRowsThanTheLimitIsDataLoss) {
  // 13 is the smallest limit above the 12 rows held. The shortfall is found in create(), before a
  // reader exists.
  for (int64_t limit : {13, 100}) {
    auto p = InlineArrowProvider::create("s1", ArrowFixtures::get().bytes("ipc/rows_5_7.arrows"),
                                         CompressionCodec::None, limit);
    ASSERT_FALSE(p) << limit;
    EXPECT_EQ(p.error().code, ErrorCode::DataLoss);
    EXPECT_EQ(p.error().message,
              fmt::format("Inline result holds 12 rows but the manifest reports total_row_count={}; refusing to "
                          "silently truncate the result",
                          limit));
  }
}

TEST(InlineArrowProviderTest, NoBatchLeftMeansNoSchema) {
  auto rt = testing::test_runtime();
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::optional<int64_t> limit;
  };
  const Case cases[] = {
      {"row limit 0", ArrowFixtures::get().bytes("ipc/rows_5_7.arrows"), 0},
      {"empty attachment", {}, std::nullopt},
      {"schema-only stream", ArrowFixtures::get().bytes("ipc/schema_only.arrows"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = InlineArrowProvider::create("s1", c.bytes, CompressionCodec::None, c.limit);
    ASSERT_TRUE(p) << c.what << ": " << p.error();
    EXPECT_EQ(p->batches_left(), 0u) << c.what;
    InlineArrowReader reader(std::move(*p));
    // Without batches the stream ends normally with a null batch, while asking for the schema is
    // an error.
    auto next = testing::next_now(*rt, reader);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, nullptr) << c.what;
    auto schema = testing::schema_now(*rt, reader);
    ASSERT_FALSE(schema) << c.what;
    EXPECT_EQ(schema.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(schema.error().message, "Schema not available for inline result");
  }
}

TEST(InlineArrowProviderTest, CompressedAttachmentAndDecodingFailure) {
  auto rt = testing::test_runtime();
  auto p = InlineArrowProvider::create("s1", ArrowFixtures::get().bytes("ipc/mixed_random_frames.lz4"),
                                       CompressionCodec::Lz4Frame, std::nullopt);
  ASSERT_TRUE(p) << p.error();
  InlineArrowReader reader(std::move(*p));
  auto batches = testing::drain(*rt, reader);
  ASSERT_TRUE(batches);
  EXPECT_EQ(row_counts(*batches), (std::vector<int64_t>{5, 7, 3}));

  // Declared as uncompressed, the bytes reach the IPC reader undecoded. Only the start of the
  // message is compared, as the rest comes from further down.
  auto bad = InlineArrowProvider::create("s1", ArrowFixtures::get().bytes("ipc/mixed.lz4"), CompressionCodec::None,
                                         std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::Internal);
  EXPECT_TRUE(bad.error().message.starts_with(
      "Failed to parse inline Arrow data: Internal: Failed to create Arrow IPC reader: "))
      << bad.error();
}

}  // namespace
}  // namespace quillmarsh::reader::inline_result
