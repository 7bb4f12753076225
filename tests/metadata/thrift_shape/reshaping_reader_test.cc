/*
 * Drives ThriftReshapingReader over a scripted inner reader that counts its calls. Each next_batch
 * takes one script entry, which the reader reshapes, passes on as an error, or hands through as a
 * null batch for the end. The schema comes from the layout given at construction, without a call
 * to the inner reader.
 */
#include "metadata/thrift_shape/reshaping_reader.h"

#include <deque>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "metadata/thrift_shape/batches.h"
#include "metadata/thrift_shape/layouts.h"
#include "metadata/thrift_shape/reshape.h"
#include "support/reader_helpers.h"

namespace quillmarsh::metadata::thrift_shape {
namespace {

using namespace quillmarsh::testing;

// Answers next_batch from a script and counts the calls.
class ScriptedReader final : public reader::ResultReader {
 public:
  // The counter belongs to the test, because the reader is moved away into its wrapper; it must
  // outlive the reader.
  explicit ScriptedReader(std::deque<Result<BatchPtr>> script, int* calls)
      : script_(std::move(script)), calls_(calls) {}
  // Answers with an error, so a wrapper that forwarded the schema call would fail the test.
  boost::asio::awaitable<Result<SchemaPtr>> schema() override {
    co_return Error::internal().with_message("the inner schema must not be asked");
  }
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override {
    ++*calls_;
    // An exhausted script acts like a finished stream: success with a null batch.
    if (script_.empty()) co_return BatchPtr{};
    auto next = std::move(script_.front());
    script_.pop_front();
    co_return next;
  }
  // Returns a value on purpose, so the empty metrics seen through the wrapper show that it does
  // not forward them.
  std::optional<reader::ChunkMetrics> metrics() const override { return reader::ChunkMetrics{}; }

 private:
  std::deque<Result<BatchPtr>> script_;
  int* calls_;
};

TEST(ThriftReshapingReader, ReshapesPassesErrorsAndAsksAgainAfterTheEnd) {
  auto rt = util::runtime::Runtime::create("reshape-test", 2);
  int calls = 0;
  std::deque<Result<BatchPtr>> script;
  script.push_back(batch({{"catalog", strs({"a", "b"})}}));
  script.push_back(Error::network_error().with_message("link broke"));
  script.push_back(batch({{"catalog", nums<arrow::Int32Builder>({7})}}));
  script.push_back(BatchPtr{});  // the end
  script.push_back(batch({{"catalog", strs({"late"})}}));
  ThriftReshapingReader r(std::make_unique<ScriptedReader>(std::move(script), &calls), GET_CATALOGS_SCHEMA(),
                          [](const arrow::RecordBatch& b) { return reshape_catalogs(b); });

  auto schema = schema_now(*rt, r);
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->get(), GET_CATALOGS_SCHEMA().get());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(r.metrics().has_value());

  auto first = next_now(*rt, r);
  ASSERT_TRUE(first);
  EXPECT_EQ(texts((*first)->column(0)), (Texts{"a", "b"}));
  auto failed = next_now(*rt, r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::NetworkError);
  EXPECT_EQ(failed.error().message, "link broke");
  auto third = next_now(*rt, r);
  ASSERT_TRUE(third);
  // The Int32 value 7 becomes text, so reshaping still runs after the failed call before it.
  EXPECT_EQ(texts((*third)->column(0)), (Texts{"7"}));
  auto end = next_now(*rt, r);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
  auto after = next_now(*rt, r);  // no memory of the end: the inner reader is asked again
  ASSERT_TRUE(after);
  EXPECT_EQ(texts((*after)->column(0)), (Texts{"late"}));
  // One inner call for each of the five reads, including the failed one and the one after the end.
  EXPECT_EQ(calls, 5);
}

// A batch that breaks the layout fails only its own read. The bad batch is already consumed, so
// the next call moves on to the following one.
TEST(ThriftReshapingReader, ReshapeErrorsComeFromNextBatch) {
  auto rt = util::runtime::Runtime::create("reshape-test", 2);
  int calls = 0;
  std::deque<Result<BatchPtr>> script;
  script.push_back(batch({{"tableName", strs({null})}}));
  script.push_back(batch({{"tableName", strs({"ok"})}}));
  ThriftReshapingReader r(std::make_unique<ScriptedReader>(std::move(script), &calls), GET_TABLES_SCHEMA(),
                          [](const arrow::RecordBatch& b) { return reshape_tables(b, "c", std::nullopt); });
  auto bad = next_now(*rt, r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::DataLoss);
  EXPECT_TRUE(bad.error().message.starts_with("reshape tables: "));
  auto good = next_now(*rt, r);  // the caller may read on
  ASSERT_TRUE(good);
  EXPECT_EQ(texts((*good)->GetColumnByName("TABLE_NAME")), (Texts{"ok"}));
}

}  // namespace
}  // namespace quillmarsh::metadata::thrift_shape
