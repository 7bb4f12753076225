/*
 * Drives a reader that returns the batches of a given first chunk and then those of later chunks,
 * which a background task fetches ahead through a bounded channel. FakeSource plays the service:
 * it answers from scripted replies and records the index and row offset of each request. Loop runs
 * the coroutines on the test thread, so reader and prefetch task advance only while the test
 * settles it. A typical test scripts the source, creates the reader, pulls batches, and then
 * compares row ids, requests and errors. Replies have to be scripted before the reader is created,
 * because prefetching does not wait for the first read. The last test swaps Loop for a
 * multi-threaded runtime.
 */
#include "reader/inline/streaming.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include <arrow/api.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/arrow_fixtures.h"
#include "support/peers.h"
#include "support/reader_helpers.h"
#include "util/async_event.h"

namespace quillmarsh::reader::inline_result {
namespace {

namespace asio = boost::asio;
using testing::ArrowFixtures;

// Chunks of the fixture: 1000, 1000, 0 and 500 rows, ids = row offset + i.
constexpr int64_t kRows[] = {1000, 1000, 0, 500};
// Running sums of kRows: chunk 2 has no rows, so chunks 2 and 3 both start at 2000.
constexpr int64_t kOffsets[] = {0, 1000, 2000, 2000};

// Builds chunk i, from 0 to 3, with consistent metadata; tests then alter single fields to provoke
// an error. Chunk 3 gets no next index, which is what ends the stream.
InlineChunk fixture_chunk(int64_t i, CompressionCodec codec) {
  InlineChunk c;
  c.chunk_index = i;
  c.row_offset = kOffsets[i];
  c.row_count = kRows[i];
  if (i < 3) c.next_chunk_index = i + 1;
  c.attachment = ArrowFixtures::get().bytes(
      fmt::format("chunks/chunk_{}.{}", i, codec == CompressionCodec::Lz4Frame ? "lz4" : "arrows"));
  return c;
}

// Works on its own copy, so a caller's lvalue chunk keeps its attachment. The values are matched
// to the fields of FirstChunk by position, so their order matters.
InlineStreamingProvider::FirstChunk first_of(InlineChunk c) {
  return {std::move(c.attachment), c.chunk_index, c.row_offset, c.row_count, c.next_chunk_index};
}

// Serves scripted chunks and records every request.
class FakeSource final : public InlineChunkSource {
 public:
  // Evaluated in the order hang, gate, error, chunk: an error wins over a chunk, and a reply that
  // neither hangs nor fails must carry a chunk.
  struct Reply {
    std::optional<InlineChunk> chunk;
    std::optional<Error> error;
    bool hang = false;                 // wait until cancelled
    // Not owned; the event has to outlive the fetch that waits on it.
    util::AsyncEvent* gate = nullptr;  // wait until the test sets it
  };

  // Takes no lock, so replies must be in place before a reader starts fetching, possibly on
  // another thread.
  void serve(int64_t index, Reply reply) { replies_[index] = std::move(reply); }

  asio::awaitable<Result<InlineChunk>> get_inline_chunk(std::string statement_id, int64_t chunk_index,
                                                        int64_t row_offset) override {
    {
      // The lock covers the recording alone and is released before the first co_await; held across
      // a suspension, it could block calls() or be unlocked on a different thread.
      std::lock_guard lock(mu_);
      calls_.emplace_back(chunk_index, row_offset);
      // EXPECT and not ASSERT, since ASSERT expands to a plain return, which a coroutine does not
      // allow.
      EXPECT_EQ(statement_id, "stmt-1");
    }
    const auto it = replies_.find(chunk_index);
    // An index nobody scripted becomes an error, so an unexpected request surfaces as a failed
    // read and not as a hang.
    if (it == replies_.end()) co_return Error::internal().format("no chunk {}", chunk_index);
    if (it->second.hang) {
      // Nothing sets never_, so the wait ends by cancellation. The flag carries that out of the
      // handler; the abort is then counted and thrown on, so the caller still sees a cancelled
      // operation.
      bool aborted = false;
      try {
        co_await never_.wait();
      } catch (const boost::system::system_error&) {
        aborted = true;
      }
      if (aborted) {
        ++cancelled_;
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    if (it->second.gate != nullptr) co_await it->second.gate->wait();
    if (it->second.error) co_return *it->second.error;
    // Copies the chunk out of the script, so the same index can be served again to another reader.
    co_return *it->second.chunk;
  }

  std::vector<std::pair<int64_t, int64_t>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int cancelled() const { return cancelled_.load(); }

 private:
  std::map<int64_t, Reply> replies_;
  // Guards calls_ only; mutable so that the const accessor can lock it.
  mutable std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> calls_;
  util::AsyncEvent never_;
  std::atomic<int> cancelled_{0};
};

// A private event loop driven from the test thread, so that "the task is
// blocked now" is a fact (nothing left to run), not a guess after a sleep.
class Loop {
 public:
  // Runs every ready handler until none is left.
  void settle() {
    for (;;) {
      // poll() stops the context once it has no work left, and a stopped context runs nothing more
      // until it is restarted.
      if (ioc_.stopped()) ioc_.restart();
      // A handler may make others ready, so polling goes on until one pass has run none.
      if (ioc_.poll() == 0) return;
    }
  }

  // Spawns the operation and settles the loop. If the future is still not ready, nothing on this
  // thread can complete it, so an error is returned where a blocking get() would hang forever.
  template <typename T>
  Result<T> run(asio::awaitable<Result<T>> op) {
    auto fut = asio::co_spawn(ioc_, std::move(op), asio::use_future);
    for (;;) {
      settle();
      if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return fut.get();
      return Error::internal().with_message("the operation is stuck: nothing left to run");
    }
  }

  Result<BatchPtr> next(ResultReader& r) { return run(testing::next_of(&r)); }

  // Starts the operation, lets it run until it waits, then cancels it.
  template <typename T>
  Result<T> run_cancelled(asio::awaitable<Result<T>> op) {
    // Has to outlive the operation, whose cancellation slot refers to this object.
    asio::cancellation_signal signal;
    // Binding the slot to the completion token connects the signal to the spawned coroutine.
    auto fut = asio::co_spawn(ioc_, std::move(op), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // Lets the operation reach its wait first, so that the signal interrupts a real suspension and
    // not a coroutine that has yet to start.
    settle();
    // Terminal is the kind of cancellation that a coroutine started by co_spawn reacts to by
    // default.
    signal.emit(asio::cancellation_type::terminal);
    settle();
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return Error::internal().with_message("the cancelled operation did not end");
    }
    return fut.get();
  }

  // The executor refers to the context without owning it. Tests therefore declare the Loop before
  // the reader, so that it is destroyed after it.
  asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  asio::io_context ioc_;
};

// Joins the first column of all batches into one list, so that tests compare rows without
// depending on batch boundaries. The cast is unchecked: the column must be int64.
std::vector<int64_t> ids_of(const std::vector<BatchPtr>& batches) {
  std::vector<int64_t> ids;
  for (const auto& b : batches) {
    const auto& a = static_cast<const arrow::Int64Array&>(*b->column(0));
    for (int64_t i = 0; i < a.length(); ++i) ids.push_back(a.Value(i));
  }
  return ids;
}

// Reads up to the null batch that marks the end. On an error the batches gathered so far are
// dropped; read_all keeps them.
Result<std::vector<BatchPtr>> drain(Loop& loop, ResultReader& r) {
  std::vector<BatchPtr> out;
  for (;;) {
    auto b = loop.next(r);
    if (!b) return std::move(b).error();
    if (!*b) return out;
    out.push_back(std::move(*b));
  }
}

using Calls = std::vector<std::pair<int64_t, int64_t>>;

// One chunk of the budget is the one being read, the rest may wait in the channel: 4 gives 3. The
// floor is 1, so budgets of 0, 1 and 2 all give 1.
TEST(InlineChannelTest, CapacityLeavesRoomForTheCurrentChunk) {
  EXPECT_EQ(inline_channel_capacity(0), 1u);
  EXPECT_EQ(inline_channel_capacity(1), 1u);
  EXPECT_EQ(inline_channel_capacity(2), 1u);
  EXPECT_EQ(inline_channel_capacity(4), 3u);
}

TEST(InlineStreamingTest, StreamsEveryChunkInOrderSkippingEmptyOnes) {
  for (const auto codec : {CompressionCodec::None, CompressionCodec::Lz4Frame}) {
    Loop loop;
    auto source = std::make_shared<FakeSource>();
    for (int64_t i = 1; i < 4; ++i) source->serve(i, {fixture_chunk(i, codec)});
    // The 4 after the codec is the number of chunks to hold in memory, and nullptr means that the
    // manifest supplies no schema.
    auto reader = create_inline_streaming_reader(source, "stmt-1", first_of(fixture_chunk(0, codec)), codec, 4, nullptr,
                                                 loop.executor());
    ASSERT_TRUE(reader) << reader.error();
    auto batches = drain(loop, **reader);
    ASSERT_TRUE(batches) << batches.error();
    // Comparing with 0 to 2499 in sequence catches lost, repeated and reordered rows alike.
    std::vector<int64_t> expected(2500);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ids_of(*batches), expected) << codec;
    // Each request starts where the previous chunk ended.
    EXPECT_EQ(source->calls(), (Calls{{1, 1000}, {2, 2000}, {3, 2000}})) << codec;
    // Reading past the end must give the null batch again, not an error or a wait.
    auto end = loop.next(**reader);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);
  }
}

TEST(InlineStreamingTest, WithoutNextChunkNothingIsFetched) {
  Loop loop;
  auto source = std::make_shared<FakeSource>();
  // The last fixture chunk serves as the first one here, since it names no successor.
  auto first = fixture_chunk(3, CompressionCodec::None);
  ASSERT_FALSE(first.next_chunk_index);
  auto reader = create_inline_streaming_reader(source, "stmt-1", first_of(first), CompressionCodec::None, 4, nullptr,
                                               loop.executor());
  ASSERT_TRUE(reader) << reader.error();
  // The schema is asked for before any batch is read, so it has to come from the first chunk
  // alone.
  auto schema = loop.run(testing::schema_of(reader->get()));
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ((*schema)->field_names(), (std::vector<std::string>{"id", "name"}));
  auto batches = drain(loop, **reader);
  ASSERT_TRUE(batches);
  EXPECT_EQ(ids_of(*batches).size(), 500u);
  EXPECT_TRUE(source->calls().empty());
  EXPECT_EQ(source.use_count(), 1) << "no task holds the source";
}

TEST(InlineStreamingTest, LaterFailuresComeAfterEarlierBatchesAndStay) {
  Error network = Error::network_error().with_message("connection reset");
  InlineChunk same_index = fixture_chunk(1, CompressionCodec::None);
  // Chunk 1 names itself as its successor; following it would request the same chunk without end.
  same_index.next_chunk_index = 1;
  InlineChunk garbage = fixture_chunk(1, CompressionCodec::None);
  garbage.attachment = ArrowFixtures::get().bytes("ipc/garbage.bin");
  struct Case {
    std::string what;
    FakeSource::Reply reply;
    ErrorCode code;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"fetch fails", {std::nullopt, network}, ErrorCode::NetworkError, "connection reset"},
      {"next index does not increase",
       {same_index},
       ErrorCode::DataLoss,
       "Server returned non-monotonic next_chunk_index: chunk=1 next_chunk_index=1; refusing to spin"},
      {"chunk does not decode", {garbage}, ErrorCode::Internal, "Failed to create Arrow IPC reader: "},
  };
  for (const auto& c : cases) {
    Loop loop;
    auto source = std::make_shared<FakeSource>();
    source->serve(1, c.reply);
    auto reader = create_inline_streaming_reader(source, "stmt-1", first_of(fixture_chunk(0, CompressionCodec::None)),
                                                 CompressionCodec::None, 4, nullptr, loop.executor());
    ASSERT_TRUE(reader) << reader.error();
    std::vector<BatchPtr> got;
    Result<BatchPtr> next = BatchPtr{};
    while ((next = loop.next(**reader)) && *next) got.push_back(*next);
    // In the non-monotonic case chunk 1 holds 1000 good rows of its own, yet they are withheld:
    // the total stays at the first chunk's 1000.
    EXPECT_EQ(ids_of(got).size(), 1000u) << c.what << ": the first chunk's batches come first";
    ASSERT_FALSE(next) << c.what;
    EXPECT_EQ(next.error().code, c.code) << c.what;
    EXPECT_TRUE(next.error().message.starts_with(c.message)) << c.what << ": " << next.error();
    // The failure is kept by the reader: a second read repeats it and does not look like a normal
    // end of the stream.
    auto again = loop.next(**reader);
    ASSERT_FALSE(again) << c.what;
    EXPECT_EQ(again.error().message, next.error().message) << c.what;
    EXPECT_EQ(source->calls().size(), 1u) << c.what << ": nothing is retried";
  }
}

// Reads until the end or the first error; the error must then repeat.
struct Outcome {
  std::vector<int64_t> ids;
  std::optional<Error> error;
};

// Unlike drain, keeps the rows read before a failure, so a test can check both what was delivered
// and what went wrong.
Outcome read_all(Loop& loop, ResultReader& r) {
  Outcome out;
  std::vector<BatchPtr> got;
  for (;;) {
    auto next = loop.next(r);
    if (!next) {
      out.error = std::move(next).error();
      auto again = loop.next(r);
      EXPECT_TRUE(!again && again.error().message == out.error->message) << "the failure repeats";
      break;
    }
    if (!*next) break;
    got.push_back(std::move(*next));
  }
  out.ids = ids_of(got);
  return out;
}

// No error when `message` is empty; else DataLoss with exactly that text.
void expect_data_loss(const Outcome& got, const std::string& message) {
  if (message.empty()) {
    // The streamed text is evaluated only when the check fails, so an empty error is not
    // dereferenced.
    EXPECT_FALSE(got.error) << got.error->to_string();
    return;
  }
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, ErrorCode::DataLoss);
  EXPECT_EQ(got.error->message, message);
}

// Serves the fixture's chunks 1 to 3, chunk 1 as given.
std::shared_ptr<FakeSource> source_with(InlineChunk second) {
  auto source = std::make_shared<FakeSource>();
  source->serve(1, {std::move(second)});
  for (int64_t i = 2; i < 4; ++i) source->serve(i, {fixture_chunk(i, CompressionCodec::None)});
  return source;
}

// Half-open: from is included, to is not. from must not exceed to, or the cast turns the negative
// difference into a huge size.
std::vector<int64_t> id_range(int64_t from, int64_t to) {
  std::vector<int64_t> v(static_cast<size_t>(to - from));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// A chunk is cut to the rows it announces; one holding fewer is DataLoss
// after everything before it.
TEST(InlineStreamingTest, ChunksAreHeldToTheRowCountsTheyAnnounce) {
  const std::string tail = "; refusing to silently truncate the result";
  struct Case {
    std::string what;
    int64_t first_rows;   // announced by the first chunk (holds 1000)
    int64_t second_rows;  // announced by chunk 1 (holds 1000)
    std::vector<int64_t> ids;
    Calls calls;
    std::string error;  // empty: none
  };
  // Announcing 600 rows cuts chunk 1 to ids 1000 to 1599. Ids 1600 to 1999 are then missing, and
  // chunk 3 continues at 2000.
  std::vector<int64_t> long_second = id_range(0, 1600);
  for (int64_t id : id_range(2000, 2500)) long_second.push_back(id);
  // The same cut on the first chunk: 400 of its 1000 rows remain, and chunk 1 still starts at id
  // 1000.
  std::vector<int64_t> long_first = id_range(0, 400);
  for (int64_t id : id_range(1000, 2500)) long_first.push_back(id);
  // A request's offset is the previous chunk's own row_offset plus its announced row_count, not a
  // sum over the stream. With 600 announced, chunk 2 is requested at 1000 + 600 = 1600, but chunk
  // 3 at 2000 + 0, from the offset chunk 2 states. A short chunk ends the fetching, so only chunk
  // 1 is requested there.
  const Case cases[] = {
      {"as announced", 1000, 1000, id_range(0, 2500), {{1, 1000}, {2, 2000}, {3, 2000}}, ""},
      {"later chunk short",
       1000,
       1200,
       id_range(0, 1000),
       {{1, 1000}},
       "Chunk 1 holds 1000 rows but the service announced row_count=1200 for it" + tail},
      {"later chunk long", 1000, 600, long_second, {{1, 1000}, {2, 1600}, {3, 2000}}, ""},
      {"first chunk long", 400, 1000, long_first, {{1, 400}, {2, 2000}, {3, 2000}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    auto second = fixture_chunk(1, CompressionCodec::None);
    second.row_count = c.second_rows;
    auto source = source_with(std::move(second));
    auto first = fixture_chunk(0, CompressionCodec::None);
    first.row_count = c.first_rows;
    // The 4 after the executor is the manifest's total chunk count, unlike the 4 after the codec,
    // which limits memory.
    auto reader = create_inline_streaming_reader(source, "stmt-1", first_of(first), CompressionCodec::None, 4, nullptr,
                                                 loop.executor(), 4);
    ASSERT_TRUE(reader) << reader.error();
    const Outcome got = read_all(loop, **reader);
    EXPECT_EQ(got.ids, c.ids);
    EXPECT_EQ(source->calls(), c.calls);
    expect_data_loss(got, c.error);
  }

  // A first chunk short of its count yields no reader, and nothing is fetched.
  Loop loop;
  auto source = std::make_shared<FakeSource>();
  auto first = fixture_chunk(0, CompressionCodec::None);
  // One row more than the chunk holds, the smallest shortfall.
  first.row_count = 1001;
  auto failed = create_inline_streaming_reader(source, "stmt-1", first_of(first), CompressionCodec::None, 4, nullptr,
                                               loop.executor(), 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::DataLoss);
  EXPECT_EQ(failed.error().message, "Chunk 0 holds 1000 rows but the service announced row_count=1001 for it" + tail);
  // Gives a wrongly started task the chance to run and record its request; without it the empty
  // list would prove nothing.
  loop.settle();
  EXPECT_TRUE(source->calls().empty());
}

// The chunks a stream goes through must be the manifest's: an end before its
// total, or a next index past it, is DataLoss after the chunks before.
TEST(InlineStreamingTest, ChunksMustMatchTheManifestsTotal) {
  const std::string past = "; refusing to return rows the manifest does not announce";
  const std::string early = "; refusing to silently truncate the result";
  struct Case {
    std::string what;
    std::optional<int64_t> total;
    bool second_without_next;
    int64_t rows;
    size_t calls;
    std::string error;  // empty: none
  };
  // Indices count from 0, so a total of 2 allows chunks 0 and 1, and chunk 1 naming 2 is already
  // past it. The chunk with the bad link still delivers its own rows, hence 2000. With a total of
  // 1 even the first chunk's link is bad: its 1000 rows arrive and no request is made. Without a
  // total neither check applies.
  const Case cases[] = {
      {"no total", std::nullopt, false, 2500, 3, ""},
      {"exact total", 4, false, 2500, 3, ""},
      {"stream ends before the total", 5, false, 2500, 3,
       "Inline result ended after chunk 3 (4 chunks) although the manifest reports total_chunk_count=5" + early},
      {"a later chunk without next index", 4, true, 2000, 1,
       "Inline result ended after chunk 1 (2 chunks) although the manifest reports total_chunk_count=4" + early},
      {"a next index past the total", 2, false, 2000, 1,
       "Inline chunk 1 names next_chunk_index=2 although the manifest reports total_chunk_count=2" + past},
      {"the first chunk's next index past the total", 1, false, 1000, 0,
       "Inline chunk 0 names next_chunk_index=1 although the manifest reports total_chunk_count=1" + past},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    auto second = fixture_chunk(1, CompressionCodec::None);
    if (c.second_without_next) second.next_chunk_index.reset();
    auto source = source_with(std::move(second));
    auto reader = create_inline_streaming_reader(source, "stmt-1", first_of(fixture_chunk(0, CompressionCodec::None)),
                                                 CompressionCodec::None, 4, nullptr, loop.executor(), c.total);
    // Creation succeeds even when the first chunk's next index is past the total; that error comes
    // from reading, after the chunk's rows.
    ASSERT_TRUE(reader) << reader.error();
    const Outcome got = read_all(loop, **reader);
    EXPECT_EQ(got.ids, id_range(0, c.rows));
    EXPECT_EQ(source->calls().size(), c.calls);
    expect_data_loss(got, c.error);
  }
}

TEST(InlineStreamingTest, FirstChunkDecidesTheSchema) {
  Loop loop;
  auto source = std::make_shared<FakeSource>();
  auto garbage = fixture_chunk(0, CompressionCodec::None);
  garbage.attachment = ArrowFixtures::get().bytes("ipc/garbage.bin");
  // The first chunk is decoded during creation, so garbage fails here and not at the first read.
  auto failed = create_inline_streaming_reader(source, "stmt-1", first_of(garbage), CompressionCodec::None, 4, nullptr,
                                               loop.executor());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Failed to create Arrow IPC reader: ")) << failed.error();
  loop.settle();
  EXPECT_TRUE(source->calls().empty()) << "nothing starts when the first chunk fails";

  // A first chunk without batches: the manifest's schema, or none at all.
  auto fallback = arrow::schema({arrow::field("from_manifest", arrow::utf8())});
  for (const auto& given : {fallback, SchemaPtr{}}) {
    auto empty = fixture_chunk(2, CompressionCodec::None);
    // Chunk 2 is the one without rows. Dropping its next index leaves no later chunk to take a
    // schema from.
    empty.next_chunk_index.reset();
    auto reader = create_inline_streaming_reader(source, "stmt-1", first_of(empty), CompressionCodec::None, 4, given,
                                                 loop.executor());
    ASSERT_TRUE(reader) << reader.error();
    auto schema = loop.run(testing::schema_of(reader->get()));
    if (given) {
      ASSERT_TRUE(schema);
      // Compares pointers: the reader hands on the very schema object it was given.
      EXPECT_EQ(schema->get(), given.get());
    } else {
      ASSERT_FALSE(schema);
      EXPECT_EQ(schema.error().code, ErrorCode::InvalidArgument);
      EXPECT_EQ(schema.error().message, "Schema not available for inline-Arrow streaming result");
    }
  }
}

TEST(InlineStreamingTest, PrefetchStaysWithinTheChannelAndStopsWhenTheReaderGoes) {
  Loop loop;
  auto source = std::make_shared<FakeSource>();
  // All three later chunks are available, so only the channel's capacity can hold the prefetching
  // back.
  for (int64_t i = 1; i < 4; ++i) source->serve(i, {fixture_chunk(i, CompressionCodec::None)});
  // One chunk in memory: the channel still holds one.
  auto reader = create_inline_streaming_reader(source, "stmt-1", first_of(fixture_chunk(0, CompressionCodec::None)),
                                               CompressionCodec::None, 1, nullptr, loop.executor());
  ASSERT_TRUE(reader) << reader.error();
  loop.settle();
  // Chunk 1 waits in the channel, chunk 2 was fetched and waits for room.
  EXPECT_EQ(source->calls(), (Calls{{1, 1000}, {2, 2000}}));
  // One reference belongs to the test, the other to the task.
  EXPECT_EQ(source.use_count(), 2) << "the prefetch task is alive";

  // Taking all of chunk 0 and one batch of chunk 1 makes room for one more.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.next(**reader));
  EXPECT_EQ(source->calls(), (Calls{{1, 1000}, {2, 2000}, {3, 2000}}));

  reader->reset();
  // The task can only wind down while the loop runs, so its reference to the source is checked
  // after this.
  loop.settle();
  EXPECT_EQ(source.use_count(), 1) << "releasing the reader ended the task";
  EXPECT_EQ(source->calls().size(), 3u) << "no further chunk was requested";
}

TEST(InlineStreamingTest, ReleasingTheReaderCancelsAFetchInFlight) {
  Loop loop;
  auto source = std::make_shared<FakeSource>();
  source->serve(1, {std::nullopt, std::nullopt, /*hang=*/true});
  auto reader = create_inline_streaming_reader(source, "stmt-1", first_of(fixture_chunk(0, CompressionCodec::None)),
                                               CompressionCodec::None, 4, nullptr, loop.executor());
  ASSERT_TRUE(reader) << reader.error();
  loop.settle();
  // Makes sure that the fetch is really waiting before the release; otherwise there would be
  // nothing to cancel.
  ASSERT_EQ(source->calls().size(), 1u);
  EXPECT_EQ(source->cancelled(), 0);
  reader->reset();
  loop.settle();
  EXPECT_EQ(source->cancelled(), 1);
  EXPECT_EQ(source.use_count(), 1);
}

TEST(InlineStreamingTest, ACancelledWaitLeavesTheReaderUsable) {
  Loop loop;
  auto source = std::make_shared<FakeSource>();
  util::AsyncEvent gate;
  // Chunk 3 relabelled as chunk 1: it holds 500 rows and names no successor, so the stream ends
  // after it.
  auto last = fixture_chunk(3, CompressionCodec::None);
  last.chunk_index = 1;
  source->serve(1, {last, std::nullopt, false, &gate});
  auto reader = create_inline_streaming_reader(source, "stmt-1", first_of(fixture_chunk(0, CompressionCodec::None)),
                                               CompressionCodec::None, 4, nullptr, loop.executor());
  ASSERT_TRUE(reader) << reader.error();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(loop.next(**reader));  // the first chunk's two batches

  // With the first chunk used up, this read waits for chunk 1, whose fetch is held at the gate.
  // The cancellation must end the read alone and leave the fetch running.
  auto cancelled = loop.run_cancelled(testing::next_of(reader->get()));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, ErrorCode::Cancelled) << cancelled.error();

  gate.set();
  auto rest = drain(loop, **reader);
  ASSERT_TRUE(rest) << rest.error();
  // All 500 rows arrive, so the cancelled read neither consumed the chunk nor left a lasting
  // error.
  EXPECT_EQ(ids_of(*rest).size(), 500u);
}

TEST(InlineStreamingTest, RowOffsetsSaturate) {
  Loop loop;
  auto source = std::make_shared<FakeSource>();
  auto last = fixture_chunk(3, CompressionCodec::None);
  last.chunk_index = 1;
  source->serve(1, {last});
  auto first = fixture_chunk(0, CompressionCodec::None);
  // Adding the chunk's 1000 rows would overflow int64, so the offset of the next request is held
  // at INT64_MAX.
  first.row_offset = INT64_MAX - 10;
  auto reader = create_inline_streaming_reader(source, "stmt-1", first_of(first), CompressionCodec::None, 4, nullptr,
                                               loop.executor());
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(drain(loop, **reader));
  EXPECT_EQ(source->calls(), (Calls{{1, INT64_MAX}}));
}

TEST(InlineStreamingTest, WorksOnAMultiThreadedRuntime) {
  auto rt = testing::test_runtime();
  auto source = std::make_shared<FakeSource>();
  for (int64_t i = 1; i < 4; ++i) source->serve(i, {fixture_chunk(i, CompressionCodec::Lz4Frame)});
  // Every round uses the same source, which works because serving a chunk leaves the script
  // unchanged. Repeating gives different interleavings of reader and prefetch task a chance to
  // occur.
  for (int round = 0; round < 20; ++round) {
    auto reader =
        create_inline_streaming_reader(source, "stmt-1", first_of(fixture_chunk(0, CompressionCodec::Lz4Frame)),
                                       CompressionCodec::Lz4Frame, 2, nullptr, rt->executor());
    ASSERT_TRUE(reader) << reader.error();
    if (round % 2 == 0) {
      auto batches = testing::drain(*rt, **reader);
      ASSERT_TRUE(batches) << batches.error();
      EXPECT_EQ(ids_of(*batches).size(), 2500u);
    } else {
      // The reader is destroyed at the end of this round, while its task may still be busy on a
      // runtime thread.
      ASSERT_TRUE(testing::next_now(*rt, **reader));  // then dropped mid-stream
    }
  }
}

}  // namespace
}  // namespace quillmarsh::reader::inline_result
