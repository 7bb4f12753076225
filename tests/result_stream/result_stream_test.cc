// The result stream over scripted readers: order of batches with a held
// one, telemetry finalized exactly once on every path, and the close guard
// of metadata streams.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <arrow/api.h>

#include "result_stream/result_stream.h"
#include "support/log_capture.h"
#include "support/session/session_fixture.h"

namespace quillmarsh::testing {
namespace {

using result_stream::ResultStream;

// Every column is int64, which lets batch_of fill any of these schemas with a single builder type.
reader::SchemaPtr schema_of(std::vector<std::string> names) {
  arrow::FieldVector fields;
  for (auto& n : names) fields.push_back(arrow::field(n, arrow::int64()));
  return arrow::schema(fields);
}

// Gives each column the same values. Finish empties the builder, so the first loop fills column 0
// and leaves zero-length arrays in the rest, and the second loop refills columns 1 onward. For {7,
// 8} and two columns, column 1 is first [] and then [7, 8]. Without that second pass the lengths
// would disagree with the row count, which RecordBatch::Make does not check.
reader::BatchPtr batch_of(const reader::SchemaPtr& schema, std::vector<int64_t> values) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int i = 0; i < schema->num_fields(); ++i) columns.push_back(*b.Finish());
  for (int i = 1; i < schema->num_fields(); ++i) {
    EXPECT_TRUE(b.AppendValues(values).ok());
    columns[i] = *b.Finish();
  }
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(values.size()), columns);
}

// Hands out scripted steps: a batch, an error, or the end (null).
class ScriptedReader final : public reader::ResultReader {
 public:
  // The counter behind reads belongs to the test and must outlive the reader. Passing schema_error
  // makes schema() fail on every call, while the batch steps stay as scripted.
  ScriptedReader(reader::SchemaPtr schema, std::deque<Result<reader::BatchPtr>> steps, int* reads,
                 std::optional<Error> schema_error = std::nullopt)
      : schema_(std::move(schema)), steps_(std::move(steps)), reads_(reads), schema_error_(std::move(schema_error)) {}
  boost::asio::awaitable<Result<reader::SchemaPtr>> schema() override {
    if (schema_error_) co_return *schema_error_;
    co_return schema_;
  }
  boost::asio::awaitable<Result<reader::BatchPtr>> next_batch() override {
    // Counts calls past the end too. An empty script answers null each time, so the counter is
    // what reveals a stream that asks again after the end.
    ++*reads_;
    if (steps_.empty()) co_return reader::BatchPtr();
    Result<reader::BatchPtr> next = std::move(steps_.front());
    // An error step is used up like a batch, so the call after a failure moves on to the next
    // step.
    steps_.pop_front();
    co_return next;
  }
  // Returns a default value instead of nullopt, so there are metrics to report whenever the stream
  // asks.
  std::optional<reader::ChunkMetrics> metrics() const override { return reader::ChunkMetrics{}; }

 private:
  reader::SchemaPtr schema_;
  std::deque<Result<reader::BatchPtr>> steps_;
  int* reads_;
  std::optional<Error> schema_error_;
};

// Records the observer calls in order.
class RecordingObserver final : public telemetry::StatementOperationObserver {
 public:
  void on_statement_submitted(const std::string&) override { add("submitted"); }
  void on_result_metadata(telemetry::ExecutionResultFormat, bool) override { add("metadata"); }
  void record_poll(std::chrono::nanoseconds) override { add("poll"); }
  void record_result_batch() override { add("batch"); }
  void record_result_consumed() override { add("consumed"); }
  void record_chunk_metrics(const telemetry::ChunkMetrics&) override { add("metrics"); }
  // A null pointer means success. The message is copied into the entry, so expected lists can tell
  // "finalize" from "finalize:chunk 1 lost" and the error need not outlive the call.
  void finalize(const Error* error) override { add(error ? "finalize:" + error->message : std::string("finalize")); }

  // Returns a copy made under the lock, so a test can compare it while stream work on a runtime
  // thread may still add entries.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class ResultStreamTest : public ::testing::Test {
 protected:
  // The observer is attached after from_reader has finished, so the recorded calls begin with what
  // the test itself does to the stream. The reader keeps a pointer to the fixture's counter, so
  // streams must be gone before the fixture is.
  std::unique_ptr<ResultStream> stream_over(std::deque<Result<reader::BatchPtr>> steps) {
    auto s = block(ResultStream::from_reader(std::make_unique<ScriptedReader>(schema, std::move(steps), &reads)));
    EXPECT_TRUE(s);
    (*s)->attach_telemetry(observer);
    return std::move(*s);
  }
  // Runs one stream operation to its end on the runtime. Callers write *block(...) to strip the
  // Result, so EXPECT_FALSE(*block(s->next_batch())) tests for the null batch that marks the end,
  // not for an error.
  template <typename T>
  Result<T> block(boost::asio::awaitable<Result<T>> op) {
    return util::runtime::block_on_in_runtime(*rt, std::move(op));
  }

  // Declared first and therefore destroyed last among the members.
  std::shared_ptr<util::runtime::Runtime> rt = util::runtime::Runtime::create("qmk-test", 2);
  reader::SchemaPtr schema = schema_of({"v"});
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  int reads = 0;
};

using Calls = std::vector<std::string>;

// The first null batch triggers all the final telemetry. A second read and the release that
// follows must add nothing to it.
TEST_F(ResultStreamTest, EndAtOnceFinalizesOnceInOrder) {
  auto s = stream_over({});
  EXPECT_FALSE(*block(s->next_batch()));
  EXPECT_EQ(observer->calls(), (Calls{"metrics", "consumed", "finalize"}));
  EXPECT_FALSE(*block(s->next_batch()));
  s.reset();
  EXPECT_EQ(observer->calls(), (Calls{"metrics", "consumed", "finalize"}));
  EXPECT_EQ(reads, 1);  // the end is remembered
}

// One of two batches is read before the stream is dropped. Its release reports the metrics and
// finalizes without an error, but the end was never reached, so there is no "consumed".
TEST_F(ResultStreamTest, ReleasedEarlyFinalizesWithoutConsumed) {
  auto s = stream_over({batch_of(schema, {1}), batch_of(schema, {2})});
  ASSERT_TRUE(*block(s->next_batch()));
  s.reset();
  EXPECT_EQ(observer->calls(), (Calls{"batch", "metrics", "finalize"}));
}

TEST_F(ResultStreamTest, HeldBatchComesOutFirst) {
  const auto first = batch_of(schema, {1});
  const auto second = batch_of(schema, {2});
  auto s = stream_over({first, second});
  auto peeked = block(s->peek_first_batch());
  ASSERT_TRUE(peeked);
  // Compares pointers, so peeking has to return the reader's own batch object and not a rebuilt
  // one.
  EXPECT_EQ(*peeked, first);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(*block(s->next_batch()), first);
  EXPECT_EQ(reads, 1);                          // not asked again
  EXPECT_FALSE(*block(s->peek_first_batch()));  // a batch was handed out: nothing to peek
  EXPECT_EQ(*block(s->next_batch()), second);
  EXPECT_FALSE(*block(s->next_batch()));
  // The held batch counts once, when peeked.
  EXPECT_EQ(observer->calls(), (Calls{"batch", "batch", "batch", "metrics", "consumed", "finalize"}));
}

// Peeking reads the end and marks the stream exhausted, yet leaves the observer untouched. The
// final telemetry waits for next_batch, which still has to deliver it although the end is already
// known.
TEST_F(ResultStreamTest, PeekAtTheEndDoesNotFinalize) {
  auto s = stream_over({});
  EXPECT_FALSE(*block(s->peek_first_batch()));
  EXPECT_TRUE(s->exhausted());
  EXPECT_TRUE(observer->calls().empty());
  EXPECT_FALSE(*block(s->next_batch()));
  EXPECT_EQ(observer->calls(), (Calls{"metrics", "consumed", "finalize"}));
}

// The script is a batch, an error, a batch and then the end. The error finalizes the telemetry
// with its message, and neither the later end nor the release finalizes again. The batch read
// after the failure is still recorded, which is why "batch" follows the finalize entry.
TEST_F(ResultStreamTest, ReaderErrorFinalizesOnceAndKeepsTheStreamUsable) {
  const auto first = batch_of(schema, {1});
  auto s = stream_over({first, Error::data_loss().with_message("chunk 1 lost"), batch_of(schema, {3})});
  ASSERT_TRUE(*block(s->next_batch()));
  auto failed = block(s->next_batch());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "chunk 1 lost");
  // A failed read leaves the last good batch current, and an error does not count as the end of
  // the stream.
  EXPECT_EQ(s->current_batch(), first);
  EXPECT_FALSE(s->exhausted());
  ASSERT_TRUE(*block(s->next_batch()));  // asked again
  EXPECT_FALSE(*block(s->next_batch()));
  s.reset();
  EXPECT_EQ(observer->calls(), (Calls{"batch", "metrics", "consumed", "finalize:chunk 1 lost", "batch"}));
}

// from_reader asks for the schema before it hands out a stream, so a schema error becomes the
// error of the factory itself.
TEST_F(ResultStreamTest, SchemaFailureReleasesTheReader) {
  auto s = block(ResultStream::from_reader(
      std::make_unique<ScriptedReader>(schema, std::deque<Result<reader::BatchPtr>>{}, &reads,
                                       Error::invalid_argument().with_message("Schema not available"))));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Schema not available");
}

// The close guard of metadata streams, against the service.
class CloseGuardTest : public WarehouseTest {};

// Each block covers one way to lose a stream: normal release, a factory that fails, an empty id
// and an id the service does not know. The inner scopes matter, because leaving them is what
// destroys the stream and sets off the close.
TEST_F(CloseGuardTest, EveryReleaseClosesItsStatementOnce) {
  session::Session s = open();
  auto transport = s.inner()->transport();
  // Executes through the transport directly, so the test gets the raw response and can pair its
  // statement id with a reader of its choice.
  auto open_statement = [&] {
    auto r = run(transport->execute_statement(s.session_id(), "SELECT 1", {}));
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  auto reader_schema = schema_of({"x"});
  {
    auto r = open_statement();
    const std::string id = r.statement_id;
    auto stream = run(ResultStream::from_reader_with_close(std::move(r.reader), id, s.inner()));
    ASSERT_TRUE(stream);
    EXPECT_EQ(ctl->counter("open_statements"), 1);
  }
  EXPECT_TRUE(no_open_statements());
  {
    // A schema that fails still closes the statement.
    auto r = open_statement();
    int reads = 0;
    // Pairs a scripted reader with the id of a statement that is really open, so the schema fails
    // while the service still has something to close.
    auto failing = std::make_unique<ScriptedReader>(reader_schema, std::deque<Result<reader::BatchPtr>>{}, &reads,
                                                    Error::internal().with_message("no schema"));
    ASSERT_FALSE(run(ResultStream::from_reader_with_close(std::move(failing), r.statement_id, s.inner())));
    EXPECT_TRUE(no_open_statements());
  }
  {
    // An empty id closes nothing; a failing close is logged once.
    int reads = 0;
    auto stream = run(ResultStream::from_reader_with_close(
        std::make_unique<ScriptedReader>(reader_schema, std::deque<Result<reader::BatchPtr>>{}, &reads), "",
        s.inner()));
    ASSERT_TRUE(stream);
    LogCapture capture;
    // Taken after the stream with the empty id exists but before it is released. The final check
    // expects one more close for both releases together: none for the empty id and one for the
    // unknown id.
    const size_t closes = ctl->log(0, "close").size();
    // The arrow goes through the Result to the unique_ptr, so reset destroys the stream and leaves
    // the Result in place.
    stream->reset();
    auto guarded = run(ResultStream::from_reader_with_close(
        std::make_unique<ScriptedReader>(reader_schema, std::deque<Result<reader::BatchPtr>>{}, &reads),
        "no-such-statement", s.inner()));
    ASSERT_TRUE(guarded);
    guarded->reset();
    // The close runs in the background after the release, so the test waits for its failure
    // message before it counts the calls.
    ASSERT_TRUE(wait_until([&] {
      return !capture.matching("fire-and-forget close_statement for metadata stream no-such-statement failed").empty();
    }));
    EXPECT_EQ(ctl->log(0, "close").size(), closes + 1);
  }
}

}  // namespace
}  // namespace quillmarsh::testing
