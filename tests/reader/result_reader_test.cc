/*
 * Tests two simple readers and the step that folds a result manifest into an Arrow schema. The
 * reader tests drive a reader through next_now and schema_now on a test runtime, where a
 * successful result holding a null batch marks the end. The schema tests call
 * augment_schema_with_manifest directly, without a reader or runtime, and compare names, types and
 * the order of metadata keys.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "reader/result_reader_adapter.h"
#include "reader/simple_readers.h"
#include "support/peers.h"
#include "support/reader_helpers.h"

namespace quillmarsh::reader {
namespace {

using testing::drain;
using testing::next_now;
using testing::schema_now;
using types::zub::ColumnInfo;
using types::zub::ResultManifest;

// The fields differ in type and nullability, and the schema has metadata of its own, so a test can
// tell when one of these is lost.
std::shared_ptr<arrow::Schema> two_fields() {
  return arrow::schema({arrow::field("c0", arrow::int64(), false), arrow::field("c1", arrow::utf8())},
                       arrow::key_value_metadata({"origin"}, {"server"}));
}

BatchPtr int_batch(std::vector<int64_t> values) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  auto schema = arrow::schema({arrow::field("v", arrow::int64())});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(values.size()), {*b.Finish()});
}

// Precision, scale and interval type stay unset, so no metadata keys are expected for them unless
// a test fills them in.
ColumnInfo column(std::string name, int32_t position) {
  ColumnInfo c;
  c.name = std::move(name);
  c.type_name = "STRING";
  c.type_text = "STRING";
  c.position = position;
  return c;
}

// Two markers tell a field without metadata from one whose metadata lacks the key, so a failed
// comparison shows which it was.
std::string meta(const arrow::Field& f, const std::string& key) {
  if (!f.metadata()) return "<none>";
  const int i = f.metadata()->FindKey(key);
  return i < 0 ? "<absent>" : f.metadata()->value(i);
}

TEST(SimpleReadersTest, EmptyReaderStaysAtTheEnd) {
  auto rt = testing::test_runtime();
  EmptyReader r(two_fields());
  auto s = schema_now(*rt, r);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Equals(*two_fields(), true));
  for (int i = 0; i < 3; ++i) {
    auto b = next_now(*rt, r);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, nullptr);
  }
  EXPECT_FALSE(r.metrics().has_value());
}

TEST(SimpleReadersTest, InMemoryReaderHandsOutBatchesInOrderAndReleasesThem) {
  auto rt = testing::test_runtime();
  auto a = int_batch({1, 2});
  auto b = int_batch({3});
  // Watches the batch without keeping it alive: once a is reset below, the reader holds the last
  // strong reference until it hands the batch out.
  std::weak_ptr<arrow::RecordBatch> watch_a = a;
  InMemoryReader r(two_fields(), {a, b});
  a.reset();

  auto first = next_now(*rt, r);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->num_rows(), 2);
  first->reset();
  EXPECT_TRUE(watch_a.expired()) << "a handed-out batch is no longer held by the reader";

  auto second = next_now(*rt, r);
  ASSERT_TRUE(second);
  // b is still held here, so equal pointers show that the reader passes on the very batch it was
  // given.
  EXPECT_EQ(second->get(), b.get());
  for (int i = 0; i < 2; ++i) {
    auto end = next_now(*rt, r);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);
  }
  // The schema is not compared with the batches.
  auto s = schema_now(*rt, r);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->num_fields(), 2);
}

TEST(AugmentSchemaTest, MatchesFieldsByPositionOnly) {
  ResultManifest m;
  ColumnInfo c1 = column("renamed", 1);
  c1.type_name = "DECIMAL";
  c1.type_text = "DECIMAL(38,0)";
  c1.type_precision = 38;
  c1.type_scale = 0;
  c1.type_interval_type = "DAY TO SECOND";
  // Positions 5 and -1 fall outside the two fields. Were the list index used instead of the
  // position, field 0 would be renamed to far.
  m.schema.columns = {column("far", 5), c1, column("negative", -1)};

  const auto in = two_fields();
  const auto out = ResultReaderAdapter::augment_schema_with_manifest(in, m);
  ASSERT_EQ(out->num_fields(), 2);
  // Field 0: no column names it, so it is unchanged; -1 and 5 are ignored.
  EXPECT_TRUE(out->field(0)->Equals(*in->field(0), true));
  // Field 1: the column's name and every key, in order; type and
  // nullability stay.
  const auto& f1 = *out->field(1);
  EXPECT_EQ(f1.name(), "renamed");
  EXPECT_TRUE(f1.type()->Equals(arrow::utf8()));
  EXPECT_TRUE(f1.nullable());
  ASSERT_TRUE(f1.metadata());
  EXPECT_EQ(f1.metadata()->keys(),
            (std::vector<std::string>{"quillmarsh.type_name", "quillmarsh.type_text", "quillmarsh.type_precision",
                                      "quillmarsh.type_scale", "quillmarsh.type_interval_type"}));
  EXPECT_EQ(f1.metadata()->values(),
            (std::vector<std::string>{"DECIMAL", "DECIMAL(38,0)", "38", "0", "DAY TO SECOND"}));
  // Schema-level metadata is kept.
  ASSERT_TRUE(out->metadata());
  EXPECT_EQ(out->metadata()->value(0), "server");
}

TEST(AugmentSchemaTest, LastColumnWithAPositionWinsAndReplacesExistingKeys) {
  auto in = arrow::schema({arrow::field("c0", arrow::int32(), true,
                                        arrow::key_value_metadata({"own", "quillmarsh.type_text"}, {"x", "old"}))});
  ResultManifest m;
  ColumnInfo first = column("first", 0);
  ColumnInfo second = column("second", 0);
  second.type_name = "INT";
  second.type_text = "INT";
  // Both columns name position 0; first carries STRING, so the INT values expected below can come
  // only from second, the later one in the list.
  m.schema.columns = {first, second};

  const auto out = ResultReaderAdapter::augment_schema_with_manifest(in, m);
  const auto& f = *out->field(0);
  EXPECT_EQ(f.name(), "second");
  // The field's own key stays; the existing type_text is replaced in place;
  // without precision, scale and interval type only two keys are added.
  EXPECT_EQ(f.metadata()->keys(), (std::vector<std::string>{"own", "quillmarsh.type_text", "quillmarsh.type_name"}));
  EXPECT_EQ(meta(f, "quillmarsh.type_text"), "INT");
  EXPECT_EQ(meta(f, "quillmarsh.type_name"), "INT");
  EXPECT_EQ(meta(f, "own"), "x");
}

}  // namespace
}  // namespace quillmarsh::reader
