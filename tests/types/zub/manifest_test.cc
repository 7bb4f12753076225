/*
 * Checks how a result manifest is read from JSON and how its compression name is turned into a
 * codec. Manifest text is wrapped in a small successful statement response and read through that,
 * so the failure cases also show that errors inside a manifest surface from the whole read. The
 * cases pin down which members are required, which accept null, and where integer ranges end.
 */
#include "types/zub/manifest.h"

#include <gtest/gtest.h>

#include "types/zub/read_expect.h"
#include "types/zub/statement_response.h"

namespace quillmarsh::types::zub {
namespace {

using testing::fails_with;

// Manifests are read only inside a statement response.
Result<StatementExecutionResponse> with_manifest(const std::string& manifest) {
  // The manifest text is spliced in as it stands, so it may be any JSON value, including an array
  // in place of the object. The last brace closes the outer response.
  return StatementExecutionResponse::from_json(R"({"status":{"state":"SUCCEEDED"},"manifest":)" + manifest + "}");
}

TEST(ResultManifestTest, MinimalManifestTakesDefaults) {
  auto r = with_manifest(R"({"format":"ARROW_STREAM","schema":{"column_count":0}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->manifest.has_value());
  const ResultManifest& m = *r->manifest;
  EXPECT_EQ(m.format, "ARROW_STREAM");
  EXPECT_EQ(m.schema.column_count, 0);
  EXPECT_TRUE(m.schema.columns.empty());
  // Absent counts stay unset, which keeps them apart from a count of 0. `truncated` has no unset
  // state and falls back to false.
  EXPECT_FALSE(m.total_chunk_count || m.total_row_count || m.total_byte_count || m.chunks || m.result_compression);
  EXPECT_FALSE(m.truncated);
}

TEST(ResultManifestTest, FullManifest) {
  auto r = with_manifest(R"json({
    "format": "ARROW_STREAM",
    "schema": {"column_count": 3, "columns": [
      {"name": "id", "type_name": "LONG", "type_text": "BIGINT", "position": 0},
      {"name": "amount", "type_name": "DECIMAL", "type_text": "DECIMAL(10,2)", "position": 1,
       "type_precision": 10, "type_scale": 2, "comment": {"why": ["skipped"]}},
      {"name": "span", "type_name": "INTERVAL", "type_text": "INTERVAL DAY TO SECOND", "position": -2147483648,
       "type_interval_type": "DAY TO SECOND", "type_precision": null}]},
    "total_chunk_count": 2, "total_row_count": 10, "total_byte_count": 4096, "truncated": true,
    "chunks": [{"chunk_index": 0, "row_offset": 0, "row_count": 6, "byte_count": 2048},
               {"chunk_index": 1, "row_offset": 6, "row_count": 4}],
    "result_compression": "LZ4_FRAME"})json");
  ASSERT_TRUE(r.has_value()) << r.error();
  const ResultManifest& m = *r->manifest;
  // The count is kept as sent, whatever the list holds.
  EXPECT_EQ(m.schema.column_count, 3);
  ASSERT_EQ(m.schema.columns.size(), 3u);
  // This column also carries a nested `comment` object, which the reader has to skip without
  // losing the members around it.
  EXPECT_EQ(m.schema.columns[1].type_text, "DECIMAL(10,2)");
  EXPECT_EQ(m.schema.columns[1].type_precision, 10);
  EXPECT_EQ(m.schema.columns[1].type_scale, 2);
  // -2147483648 is the smallest 32-bit value and is still accepted; the failure cases try the
  // number one below it.
  EXPECT_EQ(m.schema.columns[2].position, INT32_MIN);
  EXPECT_EQ(m.schema.columns[2].type_interval_type, "DAY TO SECOND");
  // For this member an explicit null reads the same as leaving it out. That isn't a general rule:
  // null for `truncated` or `columns` is an error.
  EXPECT_FALSE(m.schema.columns[2].type_precision.has_value());
  EXPECT_EQ(m.total_chunk_count, 2);
  EXPECT_EQ(m.total_row_count, 10);
  EXPECT_EQ(m.total_byte_count, 4096);
  EXPECT_TRUE(m.truncated);
  ASSERT_TRUE(m.chunks.has_value());
  ASSERT_EQ(m.chunks->size(), 2u);
  EXPECT_EQ((*m.chunks)[0].byte_count, 2048);
  EXPECT_EQ((*m.chunks)[1].row_offset, 6);
  EXPECT_EQ((*m.chunks)[1].row_count, 4);
  // `byte_count` is optional for a manifest chunk, whereas a missing `row_count` fails the read.
  EXPECT_FALSE((*m.chunks)[1].byte_count.has_value());
  EXPECT_EQ(compression_codec(r->manifest), CompressionCodec::Lz4Frame);

  // A column count of 2 beside an empty column list is accepted, since the two are not checked
  // against each other.
  r = with_manifest(R"({"format":"f","schema":{"column_count":2,"columns":[]},"chunks":[],"truncated":false})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->manifest->chunks.has_value());  // an empty list, not none
  EXPECT_TRUE(r->manifest->chunks->empty());
}

TEST(ResultManifestTest, Failures) {
  // `position` is left out on purpose. Used alone this text gives the missing field error, and
  // other cases append a position of their own to test its range or a duplicate.
  const std::string col = R"("name":"a","type_name":"INT","type_text":"INT")";
  // Takes the members of one column without braces; the closing text ends the column, the list,
  // the schema and the manifest, in that order.
  auto schema_with = [&](const std::string& column) {
    return R"({"format":"f","schema":{"column_count":1,"columns":[{)" + column + "}]}}";
  };
  // Takes the whole value of `chunks`, not just its members, so that a case can pass an object
  // where a list belongs.
  auto chunks_with = [](const std::string& chunks) {
    return R"({"format":"f","schema":{"column_count":0},"chunks":)" + chunks + "}";
  };
  struct Case {
    std::string manifest;
    std::string form;
  };
  // Each manifest has a single defect, so the expected message can only come from that one.
  // 2147483648 and -2147483649 lie just outside the 32-bit range on either side, and quoted
  // numbers or booleans are not converted.
  const Case cases[] = {
      {R"({"format":"f"})", "missing field `schema`"},
      {R"({"schema":{"column_count":0}})", "missing field `format`"},
      {R"({"format":"f","schema":{"column_count":0},"truncated":null})", "invalid type: null, expected a boolean"},
      {R"({"format":"f","schema":{"column_count":0},"truncated":"true"})", "invalid type: string, expected a boolean"},
      {R"({"format":"f","schema":{"column_count":0,"columns":null}})", "invalid type: null, expected a sequence"},
      {R"({"format":"f","schema":{"columns":[]}})", "missing field `column_count`"},
      {R"({"format":"f","schema":{"column_count":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"format":"f","schema":null})", "invalid type: null, expected struct ResultSchema"},
      {R"(["f",{"column_count":0}])", "invalid type: sequence, expected struct ResultManifest"},
      {schema_with(col), "missing field `position`"},
      {schema_with(col + R"(,"position":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {schema_with(col + R"(,"position":-2147483649)"), "invalid value: integer `-2147483649`, expected i32"},
      {schema_with(col + R"(,"position":0,"type_precision":"10")"), "invalid type: string, expected i64"},
      {schema_with(col + R"(,"position":0,"type_scale":"2")"), "invalid type: string, expected i64"},
      {schema_with(col + R"(,"position":0,"position":0)"), "duplicate field `position`"},
      {schema_with(R"("name":"a","type_name":"INT","position":0)"), "missing field `type_text`"},
      {R"({"format":"f","schema":{"column_count":1,"columns":[1]}})",
       "invalid type: integer `1`, expected struct ColumnInfo"},
      {chunks_with(R"([{"chunk_index":0,"row_offset":0,"row_count":1},{"chunk_index":1,"row_offset":1}])"),
       "missing field `row_count`"},
      {chunks_with(R"({"chunk_index":0})"), "invalid type: map, expected a sequence"},
      {chunks_with(R"([{"chunk_index":0,"row_offset":0,"row_count":1.5}])"),
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"format":"f","schema":{"column_count":0},"result_compression":1})",
       "invalid type: integer `1`, expected a string"},
  };
  // The forms hold no line or column, because fails_with requires that suffix on the message and
  // strips it before comparing.
  for (const auto& c : cases) EXPECT_TRUE(fails_with(with_manifest(c.manifest), c.form)) << c.manifest;
}

// Only the exact text `LZ4_FRAME` selects a codec. Lower case, surrounding spaces and unknown
// names such as `ZSTD` mean no compression and don't fail the read.
TEST(CompressionCodecTest, OneRuleForEveryConsumer) {
  struct Case {
    const char* member;  // the result_compression member, or empty for none
    CompressionCodec codec;
  };
  const Case cases[] = {
      {R"("LZ4_FRAME")", CompressionCodec::Lz4Frame},
      {R"("NONE")", CompressionCodec::None},
      {R"("lz4_frame")", CompressionCodec::None},
      {R"(" LZ4_FRAME")", CompressionCodec::None},
      {R"("LZ4_FRAME ")", CompressionCodec::None},
      {R"("")", CompressionCodec::None},
      {R"("ZSTD")", CompressionCodec::None},
      {"null", CompressionCodec::None},
      {"", CompressionCodec::None},
  };
  for (const auto& c : cases) {
    std::string manifest = R"({"format":"f","schema":{"column_count":0})";
    // The member is raw JSON, so two quote characters give a present but empty string, while an
    // empty C++ string leaves the member out altogether.
    if (*c.member != '\0') manifest += std::string(R"(,"result_compression":)") + c.member;
    auto r = with_manifest(manifest + "}");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(compression_codec(r->manifest), c.codec) << c.member;
  }
  // A response without a manifest follows the same rule and counts as uncompressed.
  EXPECT_EQ(compression_codec(std::nullopt), CompressionCodec::None);
  EXPECT_EQ(fmt::format("{} {}", CompressionCodec::None, CompressionCodec::Lz4Frame), "None Lz4Frame");
}

}  // namespace
}  // namespace quillmarsh::types::zub
