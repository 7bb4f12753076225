/*
 * Checks what becomes of an execute response: a reader over its attachment, its streamed chunks or
 * its links, an empty reader, or an error. Small helpers build the manifest, response and
 * attachment, a test bends them into the shape it needs, and create() runs the factory's coroutine
 * to its end on the test runtime. Readers are then judged by their schema and by the ids drained
 * from their batches, refusals by their code and exact message. Two fixtures share this pattern:
 * one has a transport that reaches nothing, for responses decided without a fetch, the other a
 * local warehouse service scripted before the statement is executed. Column checks, schema
 * extraction and settings are also called directly, without a reader.
 */
#include "reader/factory/result_reader_factory.h"
#include "reader/factory/manifest_checks.h"

#include <gtest/gtest.h>

#include <numeric>

#include <arrow/api.h>

#include "reader/result_reader_adapter.h"
#include "support/arrow_fixtures.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/reader_helpers.h"
#include "support/service_transport.h"
#include "support/warehouse_control.h"

namespace quillmarsh::reader::factory {
namespace {

namespace asio = boost::asio;
using client::transport::ExecuteResultData;
using testing::ArrowFixtures;
using types::zub::ColumnInfo;
using types::zub::ResultManifest;
using types::zub::StatementState;

// Takes its arguments by value so that the coroutine frame owns them: callers pass temporaries,
// and a reference could dangle once the coroutine is suspended. The frame also keeps the factory
// alive until create_reader has finished.
asio::awaitable<Result<ResultReaderPtr>> create(std::shared_ptr<ResultReaderFactory> f, std::string id,
                                                ExecuteResponse r) {
  co_return co_await f->create_reader(std::move(id), std::move(r));
}

// Derives the bare type name from the full text: "DECIMAL(10,2)" gives type_name "DECIMAL" and
// keeps the whole as type_text. Without a parenthesis find() returns npos and substr() takes
// everything, so "BIGINT" and "ARRAY<" stay as they are.
ColumnInfo column(std::string name, std::string type, int32_t position) {
  ColumnInfo c;
  c.name = std::move(name);
  c.type_name = type.substr(0, type.find('('));
  // The move has to come after type_name is cut from the same string.
  c.type_text = std::move(type);
  c.position = position;
  return c;
}

// The columns of the "ipc/mixed" fixture under the service's names.
ResultManifest mixed_manifest(std::optional<int64_t> total_chunks, std::string compression = "NONE") {
  // The names are upper case where the fixture's own columns are id, x, s and ts, so a read under
  // this manifest succeeds only if names are compared without regard to case. A total of nullopt
  // and a total of 0 lead to different outcomes: only 0 announces an empty result.
  ResultManifest m;
  m.format = "ARROW_STREAM";
  m.schema.columns = {column("ID", "BIGINT", 0), column("X", "DOUBLE", 1), column("S", "STRING", 2),
                      column("TS", "TIMESTAMP", 3)};
  // Stays 4 even in the case that appends a fifth column; the error expected there still says 5,
  // so the check goes by the list and not by this number.
  m.schema.column_count = 4;
  m.total_chunk_count = total_chunks;
  m.result_compression = std::move(compression);
  return m;
}

// A bare response, with neither manifest nor result data. The id is the one create_now passes
// along.
ExecuteResponse response(StatementState state) {
  ExecuteResponse r;
  r.statement_id = "stmt-1";
  r.status.state = state;
  return r;
}

std::vector<uint8_t> fixture(const std::string& name) { return ArrowFixtures::get().bytes(name); }

// Result data that is only an attachment: the named fixture's bytes.
ExecuteResultData attached(const std::string& name) {
  ExecuteResultData d;
  d.attachment = fixture(name);
  return d;
}

// Collects the ids of all batches in order, so one comparison covers both content and sequence.
// The cast is unchecked: the column must be int64, and nulls are not looked for. A missing column
// is reported with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// ids gathered so far are returned.
std::vector<int64_t> ids_of(const std::vector<BatchPtr>& batches, const std::string& column = "ID") {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    auto col = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName(column));
    EXPECT_NE(col, nullptr) << b->schema()->ToString();
    if (!col) return out;
    for (int64_t i = 0; i < col->length(); ++i) out.push_back(col->Value(i));
  }
  return out;
}

// The two markers tell a field without metadata from one whose metadata lacks the key, so a failed
// comparison shows which of them happened.
std::string meta(const arrow::Field& f, const std::string& key) {
  if (!f.metadata()) return "<none>";
  const int i = f.metadata()->FindKey(key);
  return i < 0 ? "<absent>" : f.metadata()->value(i);
}

class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest() : rt_(testing::test_runtime()) {}

  // A factory over a transport to nowhere: these responses never fetch.
  std::shared_ptr<ResultReaderFactory> factory(ResultReaderFactory::Settings settings = {}) {
    auto transport = std::make_shared<testing::ServiceTransport>("http://127.0.0.1:1", nullptr);
    // Kept so that a test can ask, after the read, how often the factory's transport was called;
    // back() belongs to the factory made last.
    transports_.push_back(transport);
    return ResultReaderFactory::create(rt_, std::move(settings), transport, nullptr);
  }

  // Blocks the test thread until the coroutine has ended, so a test can look at the outcome at
  // once.
  Result<ResultReaderPtr> create_now(std::shared_ptr<ResultReaderFactory> f, ExecuteResponse r) {
    return util::runtime::block_on_in_runtime(*rt_, create(std::move(f), "stmt-1", std::move(r)));
  }

  std::shared_ptr<util::runtime::Runtime> rt_;
  std::vector<std::shared_ptr<testing::ServiceTransport>> transports_;
};

// The manifest's zero is looked at before the statement's state. A Failed response would otherwise
// end in "Statement failed", as the table of refusals below shows.
TEST_F(FactoryTest, ZeroChunkManifestIsAnEmptyResultWhateverTheState) {
  // Without data, or with an attachment that holds no row.
  for (bool schema_only : {false, true}) {
    SCOPED_TRACE(schema_only);
    auto r = response(StatementState::Failed);
    r.manifest = mixed_manifest(0);
    // The row total has to agree with the zero chunks: with 5 here the same manifest is refused as
    // data loss.
    r.manifest->total_row_count = 0;
    if (schema_only) {
      ExecuteResultData data;
      data.attachment = fixture("ipc/schema_only.arrows");
      r.result = data;
    }

    // Made anew in each pass and before the reader, so that the count of one below belongs to this
    // pass alone.
    testing::LogCapture logs;
    auto reader = create_now(factory(), r);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto schema = testing::schema_now(*rt_, **reader);
    ASSERT_TRUE(schema);
    // All four fields come from the manifest, as one of the two passes has no data at all.
    ASSERT_EQ((*schema)->num_fields(), 4);
    const auto& id = *(*schema)->field(0);
    EXPECT_EQ(id.name(), "ID");
    EXPECT_TRUE(id.type()->Equals(arrow::int64()));
    EXPECT_TRUE(id.nullable());
    EXPECT_EQ(meta(id, "quillmarsh.type_name"), "BIGINT");
    EXPECT_EQ(meta(id, "quillmarsh.type_text"), "BIGINT");
    EXPECT_TRUE((*schema)->field(3)->type()->Equals(arrow::timestamp(arrow::TimeUnit::MICRO, "Etc/UTC")));
    // The end of a result is a successful call that holds a null batch, so success and null are
    // checked separately.
    auto batch = testing::next_now(*rt_, **reader);
    ASSERT_TRUE(batch);
    EXPECT_EQ(*batch, nullptr);
    EXPECT_EQ(logs.matching("short-circuiting to empty reader").size(), 1u);
  }
}

// With no manifest there is nothing to name columns from, so the reader has a schema of no fields.
// Succeeded is what permits this: the same bare response in state Closed is refused.
TEST_F(FactoryTest, SucceededWithoutManifestOrDataIsEmptyWithEmptySchema) {
  testing::LogCapture logs;
  auto reader = create_now(factory(), response(StatementState::Succeeded));
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto schema = testing::schema_now(*rt_, **reader);
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)->num_fields(), 0);
  EXPECT_EQ(*testing::next_now(*rt_, **reader), nullptr);
  EXPECT_EQ(logs.matching("No manifest available for empty result set, using empty schema").size(), 1u);
  EXPECT_EQ(logs.matching("no result data present for Succeeded statement").size(), 1u);
}

TEST_F(FactoryTest, ResponsesThatYieldNoReader) {
  // Each case starts from a bare Succeeded response and shape changes only what matters to it.
  // Messages are compared whole, since several refusals share a code and only the text tells which
  // check fired.
  struct Case {
    std::string name;
    std::function<void(ExecuteResponse&)> shape;
    ErrorCode code;
    std::string message;
  };
  const std::string streamed = "Inline-Arrow initial response has next_chunk_index but is missing ";
  // Gives a shape for an attachment that has a successor. The returned lambda copies the three
  // values because they are parameters of this one and are gone by the time the case runs.
  auto streamed_part = [](std::optional<int64_t> chunk, std::optional<int64_t> offset, std::optional<int64_t> rows) {
    return [=](ExecuteResponse& r) {
      ExecuteResultData d = attached("ipc/mixed.arrows");
      // A next index marks the response as the first of a stream, which makes the other three
      // fields mandatory. They are checked in the order chunk index, row offset, row count: the
      // case lacking the last two is reported for its row offset. With offset 0 and 15 rows the
      // next fetch would start at row 15, which cannot be worked out if either is absent.
      d.next_chunk_index = 1;
      d.chunk_index = chunk;
      d.row_offset = offset;
      d.row_count = rows;
      r.result = d;
    };
  };
  const std::vector<Case> cases = {
      {"pending", [](ExecuteResponse& r) { r.status.state = StatementState::Pending; }, ErrorCode::InvalidArgument,
       "Statement is still executing. Poll for completion first."},
      {"running", [](ExecuteResponse& r) { r.status.state = StatementState::Running; }, ErrorCode::InvalidArgument,
       "Statement is still executing. Poll for completion first."},
      {"canceled", [](ExecuteResponse& r) { r.status.state = StatementState::Canceled; }, ErrorCode::Internal,
       "Statement was canceled"},
      {"failed with message",
       [](ExecuteResponse& r) {
         r.status.state = StatementState::Failed;
         r.status.error = types::zub::ServiceError{"E", "division by zero", std::nullopt};
       },
       ErrorCode::Internal, "Statement failed: division by zero"},
      {"failed without message",
       [](ExecuteResponse& r) {
         // An error without a message still yields a readable text. The service's error code "E"
         // appears in neither of the two failure messages.
         r.status.state = StatementState::Failed;
         r.status.error = types::zub::ServiceError{"E", std::nullopt, std::nullopt};
       },
       ErrorCode::Internal, "Statement failed: Unknown error"},
      {"internal link only",
       [](ExecuteResponse& r) {
         ExecuteResultData d;
         d.next_chunk_internal_link = "/api/2.0/sql/statements/x/result/chunks/1";
         d.attachment = std::vector<uint8_t>{};  // empty counts as absent
         r.result = d;
       },
       ErrorCode::InvalidArgument, "Tarnwick not available. Internal links not supported."},
      {"streamed without chunk index", streamed_part(std::nullopt, 0, 15), ErrorCode::DataLoss,
       streamed + "chunk_index \u2014 server contract violation"},
      {"streamed without row offset (and row count)", streamed_part(0, std::nullopt, std::nullopt), ErrorCode::DataLoss,
       streamed + "row_offset \u2014 server contract violation"},
      {"streamed without row count", streamed_part(0, 0, std::nullopt), ErrorCode::DataLoss,
       streamed + "row_count \u2014 cannot derive next-fetch row_offset safely"},
      {"one attachment for two chunks",
       [](ExecuteResponse& r) {
         // Two chunks are announced, but the attachment names no successor. Reading it alone would
         // pass off the first part as the whole result.
         r.manifest = mixed_manifest(2);
         r.result = attached("ipc/mixed.arrows");
       },
       ErrorCode::DataLoss,
       "Inline-Arrow response is missing per-chunk next_chunk_index but the manifest reports total_chunk_count=2. "
       "Likely cause: server has not rolled out the bounded ZUB API per-chunk continuation field. Refusing to "
       "silently truncate a multi-chunk result."},
      {"attachment without batches", [](ExecuteResponse& r) { r.result = attached("ipc/schema_only.arrows"); },
       ErrorCode::InvalidArgument, "Schema not available for inline result"},
      // The result is gone; an empty one would be a wrong answer.
      {"closed without data", [](ExecuteResponse& r) { r.status.state = StatementState::Closed; }, ErrorCode::DataLoss,
       "Statement is CLOSED on the service and its response carries no result data: the result is no longer "
       "available; refusing to report an empty result"},
      {"closed without data, manifest without totals",
       [](ExecuteResponse& r) {
         r.status.state = StatementState::Closed;
         // Leaves both totals open, so no announced row or chunk can cause the refusal; the Closed
         // state alone does.
         r.manifest = mixed_manifest(std::nullopt);
       },
       ErrorCode::DataLoss,
       "Statement is CLOSED on the service and its response carries no result data: the result is no longer "
       "available; refusing to report an empty result"},
      {"rows announced, no data",
       [](ExecuteResponse& r) {
         r.manifest = mixed_manifest(3);
         r.manifest->total_row_count = 300;
         // Result data that is present but has no field set counts as no data, the same as an
         // absent result.
         r.result = ExecuteResultData{};
       },
       ErrorCode::DataLoss,
       "The manifest reports total_chunk_count=3, total_row_count=300 but the response carries no result data; "
       "refusing to report an empty result"},
      {"only a row total announced, no data",
       [](ExecuteResponse& r) {
         // The message lists only the totals that are known, so the chunk count does not appear in
         // it.
         r.manifest = mixed_manifest(std::nullopt);
         r.manifest->total_row_count = 5;
       },
       ErrorCode::DataLoss,
       "The manifest reports total_row_count=5 but the response carries no result data; refusing to report an "
       "empty result"},
      {"no chunk but rows announced",
       [](ExecuteResponse& r) {
         // A chunk count of 0 alone does not make the result empty: the row total contradicts it,
         // and the contradiction is reported.
         r.manifest = mixed_manifest(0);
         r.manifest->total_row_count = 5;
       },
       ErrorCode::DataLoss,
       "The manifest reports total_chunk_count=0, total_row_count=5 but the response carries no result data; "
       "refusing to report an empty result"},
      {"no chunk but links",
       [](ExecuteResponse& r) {
         r.manifest = mixed_manifest(0);
         // The attachment holds rows as well, yet the message speaks of the links, so they are
         // checked first. The refusal comes before any of them is fetched.
         ExecuteResultData d = attached("ipc/mixed.arrows");
         types::tarnwick::TarnwickLink link;
         link.url = "http://127.0.0.1:1/never";
         d.external_links = std::vector{link, link};
         r.result = d;
       },
       ErrorCode::DataLoss,
       "The manifest reports total_chunk_count=0 but the response carries 2 external links; refusing to ignore "
       "them"},
      {"no chunk but rows in the attachment",
       [](ExecuteResponse& r) {
         // The 15 rows (5 + 7 + 3) can only be counted after decompressing and decoding, so the
         // attachment is read even when the manifest announces no chunk. No row total is set,
         // which leaves the attachment itself as the only contradiction.
         r.manifest = mixed_manifest(0, "LZ4_FRAME");
         r.result = attached("ipc/mixed.lz4");
       },
       ErrorCode::DataLoss,
       "The manifest reports total_chunk_count=0 but the response's attachment holds 15 rows; refusing to ignore "
       "them"},
      {"attachment short of the row total",
       [](ExecuteResponse& r) {
         r.manifest = mixed_manifest(1);
         // One more than the 15 rows in the fixture, the smallest shortfall there is.
         r.manifest->total_row_count = 16;
         r.result = attached("ipc/mixed.arrows");
       },
       ErrorCode::DataLoss,
       "Inline result holds 15 rows but the manifest reports total_row_count=16; refusing to silently truncate "
       "the result"},
      {"data with a column fewer than the manifest",
       [](ExecuteResponse& r) {
         r.manifest = mixed_manifest(1);
         r.manifest->schema.columns.push_back(column("EXTRA", "INT", 4));
         r.result = attached("ipc/mixed.arrows");
       },
       ErrorCode::DataLoss,
       "Result data has 4 columns but the manifest lists 5; refusing to read it under the manifest's schema"},
      {"data naming a column otherwise",
       [](ExecuteResponse& r) {
         r.manifest = mixed_manifest(1);
         // Columns 0 and 1 differ from the data only in case and pass, so the first mismatch
         // reported is column 2.
         r.manifest->schema.columns[2].name = "label";
         r.result = attached("ipc/mixed.arrows");
       },
       ErrorCode::DataLoss,
       "Result data names column 2 \"s\" but the manifest names it \"label\"; refusing to read it under the "
       "manifest's schema"},
      // As many columns as the data, one of them placed past its end: its
      // name would never be compared.
      {"manifest column placed outside the data",
       [](ExecuteResponse& r) {
         r.manifest = mixed_manifest(1);
         r.manifest->schema.columns[2].position = 4;
         r.result = attached("ipc/mixed.arrows");
       },
       ErrorCode::DataLoss,
       "The manifest places column \"S\" at position 4 but the result data has 4 columns; refusing to read it "
       "under the manifest's schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = response(StatementState::Succeeded);
    c.shape(r);
    auto reader = create_now(factory(), r);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().code, c.code);
    EXPECT_EQ(reader.error().message, c.message);
    EXPECT_FALSE(reader.error().retryable);
  }
}

// One column each, the manifest's at a position the data does not have: a
// count that agrees says nothing about the names.
TEST(ManifestColumnsTest, AColumnPlacedOutsideTheDataIsDataLoss) {
  ResultManifest m;
  m.schema.columns = {column("s", "STRING", 1)};
  // Position 1 is the first one past the end of a single column. The function returns an error
  // only if something disagrees; an empty optional means that the manifest fits.
  const std::optional<Error> e = check_columns(*arrow::schema({arrow::field("x", arrow::float64())}), m);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, ErrorCode::DataLoss);
  EXPECT_EQ(e->message,
            "The manifest places column \"s\" at position 1 but the result data has 1 columns; refusing to read it "
            "under the manifest's schema");
  // The data's name now matches the manifest's, so only the negative position can be the reason
  // for the refusal.
  m.schema.columns[0].position = -1;
  EXPECT_TRUE(check_columns(*arrow::schema({arrow::field("s", arrow::float64())}), m).has_value());
  // Position 0 is valid and "S" matches "s" regardless of case. The manifest's STRING against a
  // float64 column is accepted too: names and positions are compared here, types are not.
  m.schema.columns[0].position = 0;
  EXPECT_FALSE(check_columns(*arrow::schema({arrow::field("S", arrow::float64())}), m).has_value());
}

TEST_F(FactoryTest, SingleAttachmentIsReadWholeUnderTheManifestsNames) {
  struct Case {
    std::string name;
    std::optional<int64_t> total_chunks;
    std::string compression;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no total, plain", std::nullopt, "NONE", "ipc/mixed.arrows", true},
      {"one chunk, LZ4 frames", 1, "LZ4_FRAME", "ipc/mixed_random_frames.lz4", true},
      // Only the exact text selects LZ4: lower case means uncompressed.
      {"lower-case name, plain bytes", 1, "lz4_frame", "ipc/mixed.arrows", true},
      {"lower-case name, LZ4 bytes", 1, "lz4_frame", "ipc/mixed.lz4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = response(StatementState::Succeeded);
    r.manifest = mixed_manifest(c.total_chunks, c.compression);
    r.result = attached(c.bytes);
    auto reader = create_now(factory(), r);
    if (!c.ok) {
      // The attachment is decoded while the reader is being made, so bytes that do not fit the
      // codec fail here and not at the first batch.
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().code, ErrorCode::Internal);
      EXPECT_TRUE(reader.error().message.starts_with("Failed to parse inline Arrow data: ")) << reader.error().message;
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto schema = testing::schema_now(*rt_, **reader);
    ASSERT_TRUE(schema);
    EXPECT_EQ((*schema)->field(0)->name(), "ID");
    EXPECT_EQ(meta(*(*schema)->field(2), "quillmarsh.type_text"), "STRING");
    auto batches = testing::drain(*rt_, **reader);
    ASSERT_TRUE(batches);
    ASSERT_EQ(batches->size(), 3u);
    // The data calls this column "id". The batches must carry the manifest's name themselves, not
    // just the schema that the reader reports.
    EXPECT_EQ((*batches)[0]->schema()->field(0)->name(), "ID");
    // The three batches of 5, 7 and 3 rows hold the ids 0 to 14 without a gap.
    std::vector<int64_t> want(15);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(ids_of(*batches), want);
  }
}

TEST_F(FactoryTest, EmptyAttachmentWithNextIndexAndNoLinksIsAnEmptyResult) {
  auto r = response(StatementState::Succeeded);
  // With no chunk total, the shortcut for zero chunks cannot be what makes this result empty.
  r.manifest = mixed_manifest(std::nullopt);
  ExecuteResultData d;
  d.attachment = std::vector<uint8_t>{};
  d.external_links = std::vector<types::tarnwick::TarnwickLink>{};
  // The index points to a further chunk, but an empty attachment counts as absent and an empty
  // list as no links, so no stream is started. The other stream fields are filled in so that none
  // of them is missing.
  d.next_chunk_index = 1;
  d.chunk_index = 0;
  d.row_offset = 0;
  d.row_count = 0;
  r.result = d;
  auto f = factory();
  auto reader = create_now(f, r);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ((*testing::schema_now(*rt_, **reader))->num_fields(), 4);
  EXPECT_EQ(*testing::next_now(*rt_, **reader), nullptr);
  // Chunk 1 was not asked for, neither while making the reader nor while reading it.
  EXPECT_EQ(transports_.back()->page_calls(), 0);
}

TEST_F(FactoryTest, ManifestSchemaTypesColumnsAndFallsBackToText) {
  ResultManifest m;
  // "ARRAY<" is cut short and "MAP<STRING>" lacks its value type, so neither can be parsed; both
  // become text instead of failing the whole schema.
  m.schema.columns = {column("a", "DECIMAL(10,2)", 0), column("b", "ARRAY<", 1), column("c", "MAP<STRING>", 2),
                      column("d", "INTERVAL DAY TO SECOND", 3)};
  m.schema.columns[3].type_interval_type = "DAY TO SECOND";
  auto schema = ResultReaderFactory::extract_schema_from_manifest(m);
  ASSERT_EQ(schema->num_fields(), 4);
  EXPECT_TRUE(schema->field(0)->type()->Equals(arrow::decimal128(10, 2)));
  EXPECT_TRUE(schema->field(1)->type()->Equals(arrow::utf8()));
  EXPECT_TRUE(schema->field(2)->type()->Equals(arrow::utf8()));
  EXPECT_TRUE(schema->field(3)->type()->Equals(arrow::day_time_interval()));
  // The extracted schema is bare. The type names that other tests find in a reader's field
  // metadata are added in a later step of making the reader.
  for (const auto& f : schema->fields()) {
    EXPECT_TRUE(f->nullable());
    EXPECT_EQ(f->metadata(), nullptr);
  }
  EXPECT_EQ(schema->metadata(), nullptr);
}

// The session's own settings: fixed download values, the rest from the
// result settings.
TEST(FactorySettingsTest, SessionSettingsComeFromTheResultSettings) {
  config::ResultConfig rc;
  // The three sizes differ from one another, so a value copied into the wrong setting would show.
  rc.tarnwick_link_prefetch_window = 3;
  rc.tarnwick_max_chunks_in_memory = 7;
  rc.inline_max_chunks_in_memory = 2;
  rc.tarnwick_enabled = false;
  rc.complex_types_as_json = true;
  auto s = ResultReaderFactory::settings_from(rc);
  EXPECT_EQ(s.downloads.retry_delay, std::chrono::milliseconds(1500));
  EXPECT_EQ(s.downloads.chunk_ready_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.downloads.link_prefetch_window, 3u);
  EXPECT_EQ(s.downloads.max_chunks_in_memory, 7u);
  EXPECT_EQ(s.downloads.slow_download_threshold_mbps, 0.1);
  EXPECT_EQ(s.downloads.merge_target_rows, 0u);
  EXPECT_EQ(s.downloads.inline_max_chunks_in_memory, 2u);
  EXPECT_EQ(s.downloads.max_retries, 5u);
  EXPECT_FALSE(s.downloads.tarnwick_enabled);
  EXPECT_TRUE(s.complex_types_as_json);
  EXPECT_FALSE(s.intervals_as_string);
}

// ---- against the local warehouse service ----

class FactoryServiceTest : public ::testing::Test {
 protected:
  // One service serves the whole suite, owned by this static pointer from set-up to tear-down.
  // Because it outlives the single tests, the constructor resets it through control_ before each
  // one.
  static void SetUpTestSuite() { service_ = new testing::WarehouseService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  FactoryServiceTest()
      : rt_(testing::test_runtime()),
        control_(*service_),
        transport_(
            std::make_shared<testing::ServiceTransport>(control_.host(), testing::ServiceTransport::make_client())) {
    control_.reset();
  }

  std::shared_ptr<ResultReaderFactory> factory(ResultReaderFactory::Settings settings = {}) {
    return ResultReaderFactory::create(rt_, std::move(settings), transport_, testing::ServiceTransport::make_client());
  }

  static testing::WarehouseService* service_;
  std::shared_ptr<util::runtime::Runtime> rt_;
  // Has to stay declared before transport_, whose initializer calls control_.host(): members are
  // initialized in the order of declaration, not in that of the constructor's list.
  testing::WarehouseControl control_;
  std::shared_ptr<testing::ServiceTransport> transport_;
};
testing::WarehouseService* FactoryServiceTest::service_ = nullptr;

TEST_F(FactoryServiceTest, StreamedInlineChunksArriveInOrderAndFetchThroughTheTransport) {
  // The script must be in place before the statement runs. 2500 rows at 1000 a chunk make chunks
  // of 1000, 1000 and 500.
  control_.add_script({{"match", "range(2500)"}, {"disposition", "inline_chunks"}, {"inline_chunk_rows", 1000}});
  auto r = transport_->execute("SELECT range AS id FROM range(2500)");
  ASSERT_TRUE(r.result && r.result->next_chunk_index);
  auto reader = util::runtime::block_on_in_runtime(*rt_, create(factory(), r.statement_id, r));
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto batches = testing::drain(*rt_, **reader);
  ASSERT_TRUE(batches) << batches.error().to_string();
  std::vector<int64_t> want(2500);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(ids_of(*batches, "id"), want);
  const auto page_requests = control_.statement(r.statement_id).at("counters").at("page_requests").as_array();
  // The first of the three chunks came with the response itself, which leaves two to fetch.
  ASSERT_EQ(page_requests.size(), 2u);
}

TEST_F(FactoryServiceTest, LinksAreReadThroughTheLinksWhateverElseTheResponseCarries) {
  // 5000 rows at 1000 a chunk make five chunks, and the response already links to all of them.
  control_.add_script({{"match", "range(5000)"}, {"disposition", "links"}, {"rows_per_chunk", 1000}});
  // Switching the setting off does not stop links that are already in the response from being
  // read.
  for (bool tarnwick_enabled : {true, false}) {
    SCOPED_TRACE(tarnwick_enabled);
    auto r = transport_->execute("SELECT range AS id FROM range(5000)");
    ASSERT_TRUE(r.result && r.result->external_links);
    // Its 15 ids would not match the 5000 expected below, so a reader that took the attachment
    // would be noticed.
    r.result->attachment = fixture("ipc/mixed.arrows");  // ignored: links win
    ResultReaderFactory::Settings settings;
    settings.downloads.tarnwick_enabled = tarnwick_enabled;
    testing::LogCapture logs;
    auto reader = util::runtime::block_on_in_runtime(*rt_, create(factory(settings), r.statement_id, r));
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ(logs.matching("Using Tarnwick reader: 5 initial external links, total_chunks=Some(5)").size(), 1u);
    auto schema = testing::schema_now(*rt_, **reader);
    ASSERT_TRUE(schema);
    EXPECT_EQ(meta(*(*schema)->field(0), "quillmarsh.type_name"), "BIGINT");
    auto batches = testing::drain(*rt_, **reader);
    ASSERT_TRUE(batches) << batches.error().to_string();
    std::vector<int64_t> want(5000);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(ids_of(*batches, "id"), want);
    auto m = (*reader)->metrics();  // forwarded by the post-processor
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->total_chunks_iterated, 5);
  }
}

// A result whose first chunk cannot be had yields no reader, and the reader
// built for it stops its downloads.
TEST_F(FactoryServiceTest, NoReaderWhenTheSchemaCannotBeHadAndItsDownloadsStop) {
  // Chunk 0 would fail 100 times, far more than the five attempts made, so it cannot succeed.
  // Chunks 1 and 2 are slowed down so that they are still under way when chunk 0 gives up.
  control_.add_script({{"match", "range(8000)"},
                       {"disposition", "links"},
                       {"rows_per_chunk", 1000},
                       {"chunk_faults",
                        {{"0", {{"fail_first", 100}, {"fail_with", 503}}},
                         {"1", {{"throttle_bps", 1000}}},
                         {"2", {{"throttle_bps", 1000}}}}}});
  auto r = transport_->execute("SELECT range AS id FROM range(8000)");
  ResultReaderFactory::Settings settings;
  // Keeps the waits between the five attempts short.
  settings.downloads.retry_delay = std::chrono::milliseconds(10);
  // Room for three chunks lets the downloads of chunks 1 and 2 run beside chunk 0.
  settings.downloads.max_chunks_in_memory = 3;
  auto reader = util::runtime::block_on_in_runtime(*rt_, create(factory(settings), r.statement_id, r));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().code, ErrorCode::Internal);
  // The download's own error, Unavailable, is kept as text inside an Internal one, so callers see
  // the code Internal.
  EXPECT_EQ(reader.error().to_string(),
            "Internal: Unavailable: Chunk 0 download failed after 5 attempts, the last with: HTTP 503: injected "
            "failure [error_code SlowDown]");
  const std::string id = r.statement_id;
  // The service may notice a dropped connection a little later, so its count of running downloads
  // is polled. Only when it is 0 are the counters below final.
  EXPECT_TRUE(control_.wait_for([&](const boost::json::object&) {
    return control_.statement(id).at("counters").at("downloads").at("in_flight").to_number<int64_t>() == 0;
  }));
  const auto dl = control_.statement(id).at("counters").at("downloads").as_object();
  EXPECT_EQ(dl.at("attempts_per_chunk").at("0").to_number<int64_t>(), 5);
  // Nothing was completed: the two slow downloads were broken off, not waited for.
  EXPECT_EQ(dl.at("completed_order").as_array().size(), 0u);
}

}  // namespace
}  // namespace quillmarsh::reader::factory
