/*
 * Tests how the batches of a result reader are adapted to the schema advertised for the result. A
 * reader is wrapped in a ResultPostProcessor, which settles at creation whether to hand batches
 * on, put another schema on the same columns, or rewrite columns as text. Some tests pull batches
 * through the wrapper on a test runtime, while others call transform directly and need the wrapped
 * reader only to create the processor. Pointer comparisons show which columns or batches were
 * shared. The last test checks that an error and metrics of the wrapped reader come through.
 */
#include "reader/post_processor/post_processor.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include "reader/simple_readers.h"
#include "support/peers.h"
#include "support/reader_helpers.h"

namespace quillmarsh::reader::post_processor {
namespace {

using arrow::field;
using arrow::json::ArrayFromJSONString;

std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto a = ArrayFromJSONString(type, json);
  EXPECT_TRUE(a.ok()) << a.status().ToString();
  return a.ValueOrDie();
}

std::shared_ptr<arrow::KeyValueMetadata> type_meta(const std::string& name) {
  return arrow::key_value_metadata({"quillmarsh.type_name", "quillmarsh.type_text"}, {name, name});
}

// A reader over one batch, wrapped as the factory wraps readers.
struct Wrapped {
  std::unique_ptr<ResultPostProcessor> processor;
  // Kept so that tests can compare addresses with what comes out and so prove that nothing was
  // copied.
  BatchPtr input;
};

// inner_schema is what the reader delivers and input_schema what is advertised to the consumer;
// the mode follows from their difference, the column types and the two flags. The row count is
// read from the first column before the vector is moved into the batch, and is 0 when there are no
// columns.
Wrapped wrap(SchemaPtr inner_schema, SchemaPtr input_schema, std::vector<std::shared_ptr<arrow::Array>> columns,
             bool json, bool intervals) {
  const int64_t rows = columns.empty() ? 0 : columns[0]->length();
  auto batch = arrow::RecordBatch::Make(inner_schema, rows, std::move(columns));
  auto inner = std::make_unique<InMemoryReader>(inner_schema, std::vector<BatchPtr>{batch});
  return {ResultPostProcessor::create(std::move(inner), inner_schema, std::move(input_schema), json, intervals), batch};
}

// The cast is unchecked, so callers must have made sure that the column is a string array. A null
// gives <null>, which keeps it apart from an empty string and from the JSON word null.
std::string text_at(const arrow::Array& a, int64_t row) {
  if (a.IsNull(row)) return "<null>";
  return static_cast<const arrow::StringArray&>(a).GetString(row);
}

// Both settings are off, so the struct stays a struct and only the null-typed column is turned
// into strings. Its rows all stay null: the type changes, not the values.
TEST(PostProcessorTest, NullColumnsAlwaysBecomeTextOthersFollowTheSettings) {
  auto rt = testing::test_runtime();
  const auto st = arrow::struct_({field("a", arrow::int32())});
  const auto inner = arrow::schema({field("n", arrow::int64(), /*nullable=*/false), field("s", st),
                                    field("z", arrow::null(), true, type_meta("VOID"))},
                                   arrow::key_value_metadata({"k"}, {"v"}));
  auto w = wrap(inner, inner,
                {array_of(arrow::int64(), "[1, 2]"), array_of(st, R"([{"a": 1}, null])"),
                 array_of(arrow::null(), "[null, null]")},
                false, false);
  EXPECT_EQ(w.processor->mode(), ResultPostProcessor::Mode::Rewrite);

  auto schema = testing::schema_now(*rt, *w.processor);
  ASSERT_TRUE(schema);
  const auto& out = **schema;
  // The second argument makes Equals compare metadata as well; without it a lost type name would
  // go unnoticed.
  EXPECT_TRUE(out.field(0)->Equals(*inner->field(0), true));
  EXPECT_TRUE(out.field(1)->Equals(*inner->field(1), true));
  EXPECT_TRUE(out.field(2)->Equals(*field("z", arrow::utf8(), true, type_meta("VOID")), true));
  EXPECT_EQ(out.metadata()->value(0), "v");

  auto batch = testing::next_now(*rt, *w.processor);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_NE(*batch, nullptr);
  EXPECT_EQ((*batch)->column(0).get(), w.input->column(0).get()) << "unchanged columns are shared";
  EXPECT_EQ((*batch)->column(1).get(), w.input->column(1).get());
  EXPECT_EQ((*batch)->column(2)->type_id(), arrow::Type::STRING);
  EXPECT_EQ((*batch)->column(2)->null_count(), 2);
  // The end of the data is a successful result holding a null pointer, not an error.
  auto end = testing::next_now(*rt, *w.processor);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

// The two settings are tried one at a time to show that each rewrites its own columns and leaves
// the other's alone. The list-view column stays unchanged under both.
TEST(PostProcessorTest, ComplexAndIntervalColumnsBecomeText) {
  auto rt = testing::test_runtime();
  const auto list = arrow::list(arrow::int32());
  const auto map = arrow::map(arrow::utf8(), arrow::int32());
  const auto inner = arrow::schema(
      {field("l", list, false, type_meta("ARRAY")), field("m", map),
       field("fl", arrow::fixed_size_list(arrow::int8(), 2)), field("d", arrow::duration(arrow::TimeUnit::MILLI)),
       field("ym", arrow::month_interval()), field("dt", arrow::day_time_interval()),
       field("mdn", arrow::month_day_nano_interval()), field("lv", arrow::list_view(arrow::int32()))});
  // A null row stays null in the text column, shown as <null> in the table below, while a null
  // inside a list is part of the text, as in [1,null,3]. An empty map gives {} and not null.
  std::vector<std::shared_ptr<arrow::Array>> columns = {
      array_of(list, "[[1, null, 3], null]"),
      array_of(map, R"([[["k", 1]], []])"),
      array_of(arrow::fixed_size_list(arrow::int8(), 2), "[[1, 2], null]"),
      array_of(arrow::duration(arrow::TimeUnit::MILLI), "[90061001, null]"),
      array_of(arrow::month_interval(), "[25, -14]"),
      array_of(arrow::day_time_interval(), "[[1, -1], null]"),
      array_of(arrow::month_day_nano_interval(), "[[14, 0, 0], [1, 2, 3]]"),
      array_of(arrow::list_view(arrow::int32()), "[[1], [2]]"),
  };
  struct Expect {
    bool json, intervals;
    std::vector<std::vector<std::string>> text;  // per rewritten column; empty: unchanged
  };
  const Expect cases[] = {
      {true, false, {{"[1,null,3]", "<null>"}, {R"({"k":1})", "{}"}, {"[1,2]", "<null>"}, {}, {}, {}, {}, {}}},
      {false,
       true,
       {{},
        {},
        {},
        {"1 01:01:01.001000000", "<null>"},
        {"2-1", "-1-2"},
        {"0 23:59:59.999000000", "<null>"},
        {"1-2", "2 00:00:00.000000003"},
        {}}},
  };
  for (const auto& c : cases) {
    auto w = wrap(inner, inner, columns, c.json, c.intervals);
    auto batch = testing::next_now(*rt, *w.processor);
    ASSERT_TRUE(batch) << batch.error();
    for (int k = 0; k < (*batch)->num_columns(); ++k) {
      const auto& col = *(*batch)->column(k);
      const auto& out_field = *(*batch)->schema()->field(k);
      if (c.text[k].empty()) {
        // An unchanged column must be the same object as the input's, not merely an equal one, and
        // its field must match the original down to its metadata.
        EXPECT_EQ(&col, w.input->column(k).get()) << k;
        EXPECT_TRUE(out_field.Equals(*inner->field(k), true)) << k;
        continue;
      }
      ASSERT_EQ(col.type_id(), arrow::Type::STRING) << k;
      EXPECT_TRUE(out_field.nullable()) << "a rewritten field is nullable whatever it was";
      EXPECT_EQ(out_field.name(), inner->field(k)->name());
      if (inner->field(k)->metadata()) {
        EXPECT_TRUE(out_field.metadata()->Equals(*inner->field(k)->metadata()));
      }
      for (int64_t r = 0; r < col.length(); ++r) EXPECT_EQ(text_at(col, r), c.text[k][r]) << "column " << k;
    }
  }
}

// The text columns come from the library's memory (util/arrow/memory.h):
// Arrow's default pool (mimalloc in the pyarrow wheel) keeps locks that
// fork() does not take.
TEST(PostProcessorTest, NothingComesFromArrowsDefaultPool) {
  const auto list = arrow::list(arrow::int32());
  const auto inner = arrow::schema({field("l", list), field("d", arrow::duration(arrow::TimeUnit::MILLI)),
                                    field("ym", arrow::month_interval()), field("z", arrow::null())});
  const auto batch = arrow::RecordBatch::Make(
      inner, 2,
      {array_of(list, "[[1, null, 3], null]"), array_of(arrow::duration(arrow::TimeUnit::MILLI), "[90061001, null]"),
       array_of(arrow::month_interval(), "[25, -14]"), array_of(arrow::null(), "[null, null]")});
  // transform gets the batch directly, so the wrapped reader can be empty. Both settings are on,
  // which together with the null column sends all four columns through a rewrite.
  auto processor = ResultPostProcessor::create(std::make_unique<EmptyReader>(inner), inner, inner, true, true);
  // The input arrays may have used the default pool, so the count is taken after they exist and
  // just before the call. It counts allocations and never goes down, so memory allocated and freed
  // again inside transform would show too, where a figure of bytes in use would hide it.
  const int64_t before = arrow::default_memory_pool()->num_allocations();
  auto out = processor->transform(batch);
  ASSERT_TRUE(out) << out.error();
  for (int k = 0; k < (*out)->num_columns(); ++k) EXPECT_EQ((*out)->column(k)->type_id(), arrow::Type::STRING) << k;
  EXPECT_EQ(arrow::default_memory_pool()->num_allocations() - before, 0);
}

TEST(PostProcessorTest, AnnotatedSchemaIsAppliedWithoutCopyingColumns) {
  auto rt = testing::test_runtime();
  // Name and metadata differ while the type is the same, and neither setting affects int64, so a
  // new schema over the same column is enough.
  const auto inner = arrow::schema({field("col_0", arrow::int64())});
  const auto annotated = arrow::schema({field("id", arrow::int64(), true, type_meta("BIGINT"))});
  auto w = wrap(inner, annotated, {array_of(arrow::int64(), "[7]")}, true, true);
  EXPECT_EQ(w.processor->mode(), ResultPostProcessor::Mode::Relabel);
  auto batch = testing::next_now(*rt, *w.processor);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_TRUE((*batch)->schema()->Equals(*annotated, true));
  EXPECT_EQ((*batch)->column(0).get(), w.input->column(0).get());

  // Nothing changed and nothing added: the very same batch comes out.
  auto same = wrap(inner, inner, {array_of(arrow::int64(), "[7]")}, true, true);
  // The settings alone do not force any work: both are on, but there is no column for them to
  // rewrite, so the batch pointer itself is handed on.
  EXPECT_EQ(same.processor->mode(), ResultPostProcessor::Mode::PassThrough);
  auto passed = testing::next_now(*rt, *same.processor);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->get(), same.input.get());
}

// Batches pass through untouched only when the advertised schema equals the
// reader's one with every name, flag, type and metadata; distinct but equal
// schema objects count as equal.
TEST(PostProcessorTest, PassThroughOnlyForAnEqualSchema) {
  // Takes one argument for each property that a case may change and builds new schema and field
  // objects at each call, so even equal schemas are distinct objects.
  auto make = [](std::string name, bool nullable, std::shared_ptr<arrow::KeyValueMetadata> field_meta,
                 std::shared_ptr<arrow::KeyValueMetadata> schema_meta, std::shared_ptr<arrow::DataType> ts,
                 std::shared_ptr<arrow::KeyValueMetadata> child_meta) {
    // This metadata sits on the list's child field, so a comparison that stopped at the top-level
    // fields would miss a difference here.
    const auto list = arrow::list(field("item", arrow::int32(), true, child_meta));
    return arrow::schema({field(name, arrow::int64(), nullable, field_meta), field("t", ts), field("l", list)},
                         schema_meta);
  };
  const auto ms = arrow::timestamp(arrow::TimeUnit::MILLI, "UTC");
  const auto inner =
      make("id", true, type_meta("BIGINT"), arrow::key_value_metadata({"k"}, {"v"}), ms, type_meta("INT"));
  struct Case {
    const char* what;
    SchemaPtr advertised;
    ResultPostProcessor::Mode mode;
  };
  // The cases after the first change one property each. Another time unit still gives Relabel,
  // because the mode is chosen from the schemas alone; whether the columns fit is checked when a
  // batch is transformed.
  const Case cases[] = {
      {"an equal copy",
       make("id", true, type_meta("BIGINT"), arrow::key_value_metadata({"k"}, {"v"}),
            arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), type_meta("INT")),
       ResultPostProcessor::Mode::PassThrough},
      {"another name",
       make("ID", true, type_meta("BIGINT"), arrow::key_value_metadata({"k"}, {"v"}), ms, type_meta("INT")),
       ResultPostProcessor::Mode::Relabel},
      {"not nullable",
       make("id", false, type_meta("BIGINT"), arrow::key_value_metadata({"k"}, {"v"}), ms, type_meta("INT")),
       ResultPostProcessor::Mode::Relabel},
      {"other field metadata",
       make("id", true, type_meta("INT"), arrow::key_value_metadata({"k"}, {"v"}), ms, type_meta("INT")),
       ResultPostProcessor::Mode::Relabel},
      {"no field metadata", make("id", true, nullptr, arrow::key_value_metadata({"k"}, {"v"}), ms, type_meta("INT")),
       ResultPostProcessor::Mode::Relabel},
      {"other schema metadata",
       make("id", true, type_meta("BIGINT"), arrow::key_value_metadata({"k"}, {"w"}), ms, type_meta("INT")),
       ResultPostProcessor::Mode::Relabel},
      {"no schema metadata", make("id", true, type_meta("BIGINT"), nullptr, ms, type_meta("INT")),
       ResultPostProcessor::Mode::Relabel},
      {"another time unit",
       make("id", true, type_meta("BIGINT"), arrow::key_value_metadata({"k"}, {"v"}),
            arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), type_meta("INT")),
       ResultPostProcessor::Mode::Relabel},
      {"other nested metadata",
       make("id", true, type_meta("BIGINT"), arrow::key_value_metadata({"k"}, {"v"}), ms, type_meta("SMALLINT")),
       ResultPostProcessor::Mode::Relabel},
  };
  for (const auto& c : cases) {
    auto p = ResultPostProcessor::create(std::make_unique<EmptyReader>(inner), inner, c.advertised, false, false);
    EXPECT_EQ(p->mode(), c.mode) << c.what;
    // Ties the table to Arrow's own comparison, so a case listed with the wrong mode is noticed.
    EXPECT_EQ(c.mode == ResultPostProcessor::Mode::PassThrough, c.advertised->Equals(*inner, true)) << c.what;
  }
}

// A processor is created from schemas only, so a batch of another shape is found out in transform.
// Relabelling and rewriting notice it at different steps, and the message tells which.
TEST(PostProcessorTest, BatchesThatDoNotFitFailWithTheirMessages) {
  const auto inner = arrow::schema({field("a", arrow::int64())});
  const auto annotated = arrow::schema({field("a", arrow::int64(), true, type_meta("BIGINT"))});
  auto relabel = ResultPostProcessor::create(std::make_unique<EmptyReader>(inner), inner, annotated, false, false);
  ASSERT_EQ(relabel->mode(), ResultPostProcessor::Mode::Relabel);
  // One batch has a column too many, the other has the right count but a string column where int64
  // is advertised.
  auto two_columns = arrow::RecordBatch::Make(arrow::schema({field("a", arrow::int64()), field("b", arrow::int64())}),
                                              1, {array_of(arrow::int64(), "[1]"), array_of(arrow::int64(), "[2]")});
  auto wrong_type =
      arrow::RecordBatch::Make(arrow::schema({field("a", arrow::utf8())}), 1, {array_of(arrow::utf8(), R"(["x"])")});
  for (const auto& b : {two_columns, wrong_type}) {
    auto r = relabel->transform(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_TRUE(r.error().message.starts_with(
        "ResultPostProcessor: upstream batch shape disagrees with the schema it advertised: "))
        << r.error();
  }

  const auto with_interval = arrow::schema({field("d", arrow::duration(arrow::TimeUnit::SECOND))});
  auto rewrite = ResultPostProcessor::create(std::make_unique<EmptyReader>(with_interval), with_interval, with_interval,
                                             false, true);
  // The rewrite of column 0 expects the advertised duration and finds int64; the message names the
  // setting, the position and the type found.
  auto ints = arrow::RecordBatch::Make(inner, 1, {array_of(arrow::int64(), "[1]")});
  auto r = rewrite->transform(ints);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "intervals_as_string: column 0 expected Interval/Duration, got int64");
  // Column 0 is as expected and can be turned into text, so the failure comes later, when two
  // columns are put together under a schema of one field.
  auto extra = arrow::RecordBatch::Make(
      arrow::schema({field("d", arrow::duration(arrow::TimeUnit::SECOND)), field("e", arrow::int64())}), 1,
      {array_of(arrow::duration(arrow::TimeUnit::SECOND), "[1]"), array_of(arrow::int64(), "[1]")});
  r = rewrite->transform(extra);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("ResultPostProcessor: failed to assemble rewritten batch: ")) << r.error();

  // A value without a JSON form fails the batch with the rendering error.
  const auto halves = arrow::schema({field("h", arrow::list(arrow::float16()))});
  auto json = ResultPostProcessor::create(std::make_unique<EmptyReader>(halves), halves, halves, true, false);
  // A list column is accepted for rewriting whatever it holds. The failure appears only when the
  // float16 element is rendered, so the message names halffloat and not the list.
  auto half_batch = arrow::RecordBatch::Make(halves, 1, {array_of(arrow::list(arrow::float16()), "[[1.5]]")});
  r = json->transform(half_batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(r.error().message, "JSON stringification not implemented for Arrow type halffloat");
}

// Without a manifest the first chunk's schema is the advertised one and
// batches pass untouched; a later chunk with other columns is held to that
// schema as under a manifest: refused when its columns do not fit, put under
// the advertised schema when only names or metadata differ.
TEST(PostProcessorTest, PassThroughHoldsLaterBatchesToTheFirstSchema) {
  // The reader's schema and the advertised one are the same object here, which gives PassThrough,
  // yet transform still compares each batch with that schema.
  const auto first = arrow::schema({field("a", arrow::int64()), field("s", arrow::utf8())});
  auto p = ResultPostProcessor::create(std::make_unique<EmptyReader>(first), first, first, false, false);
  ASSERT_EQ(p->mode(), ResultPostProcessor::Mode::PassThrough);
  const auto ints = array_of(arrow::int64(), "[1]");
  const auto texts = array_of(arrow::utf8(), R"(["x"])");
  const auto doubles = array_of(arrow::float64(), "[1.5]");

  // The first batch carries the very schema object, the second an equal one built anew; both must
  // come back as the identical pointer.
  auto same = arrow::RecordBatch::Make(first, 1, {ints, texts});
  auto copy = arrow::RecordBatch::Make(arrow::schema({field("a", arrow::int64()), field("s", arrow::utf8())}), 1,
                                       {ints, texts});
  for (const auto& b : {same, copy}) {
    auto r = p->transform(b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, b);  // the batch itself, not a copy
  }

  // The column types agree and only the names differ, so the batch is accepted and goes out under
  // the first schema, with a and s instead of A and t.
  auto renamed = p->transform(arrow::RecordBatch::Make(
      arrow::schema({field("A", arrow::int64()), field("t", arrow::utf8())}), 1, {ints, texts}));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE((*renamed)->schema()->Equals(*first));

  // These misfits are a column too few, a column too many, and the right count with float64 in
  // place of int64.
  const std::vector<BatchPtr> misfits = {
      arrow::RecordBatch::Make(arrow::schema({field("a", arrow::int64())}), 1, {ints}),
      arrow::RecordBatch::Make(
          arrow::schema({field("a", arrow::int64()), field("s", arrow::utf8()), field("x", arrow::float64())}), 1,
          {ints, texts, doubles}),
      arrow::RecordBatch::Make(arrow::schema({field("a", arrow::float64()), field("s", arrow::utf8())}), 1,
                               {doubles, texts}),
  };
  for (const auto& b : misfits) {
    auto r = p->transform(b);
    ASSERT_FALSE(r) << b->schema()->ToString();
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_TRUE(r.error().message.starts_with(
        "ResultPostProcessor: upstream batch shape disagrees with the schema it advertised: "))
        << r.error();
  }
}

// Errors and figures of the inner reader pass through untouched.
class FailingReader final : public ResultReader {
 public:
  boost::asio::awaitable<Result<SchemaPtr>> schema() override { co_return arrow::schema({}); }
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override {
    // Fails on the first request already, so no batch ever reaches the processor.
    co_return Error::network_error().with_message("chunk 3 failed");
  }
  std::optional<ChunkMetrics> metrics() const override {
    ChunkMetrics m;
    // A value set only here, so finding it at the end shows that the figures come from this
    // reader.
    m.total_chunks_iterated = 3;
    return m;
  }
};

TEST(PostProcessorTest, InnerErrorsAndMetricsPassThrough) {
  auto rt = testing::test_runtime();
  auto schema = arrow::schema({});
  auto p = ResultPostProcessor::create(std::make_unique<FailingReader>(), schema, schema, true, true);
  auto r = testing::next_now(*rt, *p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NetworkError);
  // An error rebuilt from its code and message alone could lose this flag, so it is checked
  // separately.
  EXPECT_TRUE(r.error().retryable);
  EXPECT_EQ(r.error().message, "chunk 3 failed");
  ASSERT_TRUE(p->metrics());
  EXPECT_EQ(p->metrics()->total_chunks_iterated, 3);
}

}  // namespace
}  // namespace quillmarsh::reader::post_processor
