#include "reader/arrow_ipc.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include "reader/lz4_frames.h"
#include "support/arrow_fixtures.h"

namespace quillmarsh::reader {
namespace {

using testing::ArrowFixtures;

Result<DecodedIpcStream> decode_fixture(const std::string& name, CompressionCodec codec) {
  return decode_arrow_ipc(buffer_from_bytes(ArrowFixtures::get().bytes(name)), codec);
}

// The mixed fixture as Python wrote it: three batches of 5, 7 and 3 rows.
void expect_mixed(const std::vector<BatchPtr>& batches, const std::string& what) {
  const auto expected = ArrowFixtures::get().json("ipc/mixed.json").as_object();
  const auto& rows = expected.at("batch_rows").as_array();
  ASSERT_EQ(batches.size(), rows.size()) << what;
  int64_t id = 0;
  for (size_t b = 0; b < batches.size(); ++b) {
    ASSERT_EQ(batches[b]->num_rows(), rows[b].as_int64()) << what;
    const auto& ids = static_cast<const arrow::Int64Array&>(*batches[b]->column(0));
    const auto& s = static_cast<const arrow::StringArray&>(*batches[b]->column(2));
    for (int64_t r = 0; r < batches[b]->num_rows(); ++r, ++id) {
      EXPECT_EQ(ids.Value(r), expected.at("ids").as_array()[id].as_int64()) << what;
      const auto& want = expected.at("s").as_array()[id];
      if (want.is_null()) {
        EXPECT_TRUE(s.IsNull(r)) << what << " row " << id;
      } else {
        EXPECT_EQ(s.GetString(r), want.as_string().c_str()) << what << " row " << id;
      }
    }
  }
  EXPECT_EQ(batches[0]->schema()->field(3)->type()->ToString(), "timestamp[us, tz=Etc/UTC]");
}

TEST(ArrowIpcTest, PlainAndEveryFramingDecodeToTheSameBatches) {
  auto plain = decode_fixture("ipc/mixed.arrows", CompressionCodec::None);
  ASSERT_TRUE(plain) << plain.error();
  expect_mixed(plain->batches, "plain");
  for (const char* name : {"ipc/mixed.lz4", "ipc/mixed_two_frames.lz4", "ipc/mixed_random_frames.lz4",
                           "ipc/mixed_early_cuts.lz4", "ipc/mixed_byte_frames.lz4", "ipc/mixed_options.lz4",
                           "ipc/mixed_skippable.lz4", "ipc/mixed_empty_frame.lz4"}) {
    auto framed = decode_fixture(name, CompressionCodec::Lz4Frame);
    ASSERT_TRUE(framed) << name << ": " << framed.error();
    ASSERT_EQ(framed->batches.size(), plain->batches.size()) << name;
    for (size_t i = 0; i < plain->batches.size(); ++i) {
      EXPECT_TRUE(framed->batches[i]->Equals(*plain->batches[i], /*check_metadata=*/true)) << name << " batch " << i;
    }
  }
}

TEST(ArrowIpcTest, PlainBatchesShareTheInputBytes) {
  auto input = buffer_from_bytes(ArrowFixtures::get().bytes("ipc/mixed.arrows"));
  const uint8_t* begin = input->data();
  const uint8_t* end = begin + input->size();
  std::weak_ptr<arrow::Buffer> watch = input;
  auto batches = parse_arrow_ipc(std::move(input), CompressionCodec::None);
  ASSERT_TRUE(batches) << batches.error();
  const uint8_t* values = (*batches)[0]->column(0)->data()->buffers[1]->data();
  EXPECT_TRUE(values >= begin && values < end) << "the id values are read in place, not copied";
  EXPECT_FALSE(watch.expired()) << "the batches keep the input alive";
  batches->clear();
  EXPECT_TRUE(watch.expired());
}

TEST(ArrowIpcTest, SchemaOnlyStreamsGiveNoBatchesButTheirSchema) {
  for (auto [name, codec] : {std::pair{"ipc/schema_only.arrows", CompressionCodec::None},
                             std::pair{"ipc/schema_only.lz4", CompressionCodec::Lz4Frame}}) {
    auto decoded = decode_fixture(name, codec);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_TRUE(decoded->batches.empty()) << name;
    ASSERT_TRUE(decoded->schema) << name;
    EXPECT_EQ(decoded->schema->field_names(), (std::vector<std::string>{"id", "x", "s", "ts"})) << name;
  }
}

TEST(ArrowIpcTest, BadInputEndsInTheDecodingErrors) {
  constexpr std::string_view kOpen = "Failed to create Arrow IPC reader: ";
  constexpr std::string_view kRead = "Failed to read Arrow batches: ";
  struct Case {
    const char* name;
    CompressionCodec codec;
    std::string_view prefix;  // empty: either of the two
    std::string_view contains;
  };
  const Case cases[] = {
      {"ipc/empty.bin", CompressionCodec::None, kOpen, ""},
      {"ipc/empty.bin", CompressionCodec::Lz4Frame, kOpen, ""},
      {"ipc/garbage.bin", CompressionCodec::None, kOpen, ""},
      {"ipc/garbage.bin", CompressionCodec::Lz4Frame, kOpen, "[multi-frame-lz4]"},
      {"ipc/garbage.lz4", CompressionCodec::Lz4Frame, kOpen, ""},
      {"ipc/mixed.lz4", CompressionCodec::None, kOpen, ""},  // compressed bytes read as plain
      {"ipc/mixed.arrows", CompressionCodec::Lz4Frame, kOpen, "[multi-frame-lz4]"},
      {"ipc/truncated_schema.arrows", CompressionCodec::None, kOpen, ""},
      {"ipc/truncated_batch.arrows", CompressionCodec::None, kRead, ""},
      {"ipc/truncated_frame_header.lz4", CompressionCodec::Lz4Frame, kOpen, "[multi-frame-lz4]"},
      {"ipc/truncated_frame.lz4", CompressionCodec::Lz4Frame, kRead, "input ends inside an LZ4 frame"},
      {"ipc/missing_end_mark.lz4", CompressionCodec::Lz4Frame, kRead, "input ends inside an LZ4 frame"},
      {"ipc/corrupt_block.lz4", CompressionCodec::Lz4Frame, "", "[multi-frame-lz4] corrupt LZ4 frame data"},
      {"ipc/trailing_garbage.lz4", CompressionCodec::Lz4Frame, kRead, "[multi-frame-lz4]"},
      {"ipc/huge_content_size.lz4", CompressionCodec::Lz4Frame, kRead, "[multi-frame-lz4]"},
      {"ipc/more_rows_than_buffers.arrows", CompressionCodec::None, kRead, ""},
      // A 1 TiB body claim ends in a short read, not in an allocation.
      {"ipc/huge_body_claim.arrows", CompressionCodec::None, kRead, "Expected to be able to read 1099511627776 bytes"},
      {"ipc/huge_body_claim.lz4", CompressionCodec::Lz4Frame, kRead, "Expected to be able to read 1099511627776 bytes"},
      {"ipc/batch_length_mismatch.arrows", CompressionCodec::None, kRead, ""},
      {"ipc/bad_utf8_offsets.arrows", CompressionCodec::None, kRead, "out of bounds"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_fixture(c.name, c.codec);
    ASSERT_FALSE(decoded) << c.name << " decoded to " << decoded->batches.size() << " batches";
    const Error& e = decoded.error();
    EXPECT_EQ(e.code, ErrorCode::Internal) << c.name;
    EXPECT_FALSE(e.retryable) << c.name;
    if (c.prefix.empty()) {
      EXPECT_TRUE(e.message.starts_with(kOpen) || e.message.starts_with(kRead)) << c.name << ": " << e.message;
    } else {
      EXPECT_TRUE(e.message.starts_with(c.prefix)) << c.name << ": " << e.message;
    }
    EXPECT_NE(e.message.find(c.contains), std::string::npos) << c.name << ": " << e.message;
  }
}

// Streams patched to declare null counts their bitmaps do not hold, in a
// fixed-width column (more and fewer nulls), a text column, a struct, a
// struct's child and a column of the null type: refused, framed or not. The
// same stream as written decodes with its counts.
TEST(ArrowIpcTest, NullCountsThatDisagreeWithTheBitmapAreRefused) {
  auto honest = decode_fixture("ipc/null_counts/honest.arrows", CompressionCodec::None);
  ASSERT_TRUE(honest) << honest.error();
  ASSERT_EQ(honest->batches.size(), 1u);
  const auto declared = ArrowFixtures::get().json("ipc/null_counts/honest.json").as_object();
  const arrow::RecordBatch& batch = *honest->batches[0];
  for (const char* column : {"i", "s", "st", "n"}) {
    EXPECT_EQ(batch.GetColumnByName(column)->data()->null_count, declared.at(column).as_int64()) << column;
  }
  EXPECT_EQ(batch.GetColumnByName("st")->data()->child_data[0]->null_count, declared.at("st.d").as_int64());

  const std::pair<const char*, const char*> lies[] = {
      {"int_more", "In column 0: null_count value (6) doesn't match actual number of nulls in array (3)"},
      {"int_fewer", "In column 0: null_count value (1) doesn't match actual number of nulls in array (3)"},
      {"text", "In column 1: null_count value (5)"},
      {"struct", "In column 2: null_count value (2)"},
      {"struct_child", "In column 2: Struct child array #0 invalid: Invalid: null_count value (9)"},
      {"null_type", "In column 3: Invalid: Null array null_count unequal to its length"},
  };
  const std::pair<const char*, CompressionCodec> framings[] = {{".arrows", CompressionCodec::None},
                                                               {".lz4", CompressionCodec::Lz4Frame}};
  for (const auto& [name, why] : lies) {
    for (const auto& [suffix, codec] : framings) {
      const std::string fixture = std::string("ipc/null_counts/") + name + suffix;
      auto decoded = decode_fixture(fixture, codec);
      ASSERT_FALSE(decoded) << fixture << " decoded";
      EXPECT_EQ(decoded.error().code, ErrorCode::Internal) << fixture;
      EXPECT_TRUE(decoded.error().message.starts_with("Failed to read Arrow batches: Invalid: ")) << decoded.error();
      EXPECT_NE(decoded.error().message.find(why), std::string::npos) << fixture << ": " << decoded.error();
    }
  }
}

TEST(MultiFrameLz4ReaderTest, ReadsStopAtFrameEndsAndTheEndStays) {
  const auto plain = ArrowFixtures::get().bytes("ipc/mixed.arrows");
  const auto framed = ArrowFixtures::get().bytes("ipc/mixed_two_frames.lz4");  // cut at len/2
  MultiFrameLz4Reader r(framed);

  // An empty destination changes nothing.
  const size_t before = r.remaining();
  auto zero = r.read({});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(r.remaining(), before);

  // A destination larger than everything still gets one frame per call.
  std::vector<uint8_t> out(plain.size() * 2);
  auto first = r.read(out);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, plain.size() / 2);
  auto second = r.read(std::span(out).subspan(*first));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first + *second, plain.size());
  out.resize(plain.size());
  EXPECT_EQ(out, plain);
  for (int i = 0; i < 2; ++i) {
    auto end = r.read(std::span(out).subspan(0, 16));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
  }
}

TEST(MultiFrameLz4ReaderTest, ByteSizedReadsAcrossManyFrames) {
  const auto plain = ArrowFixtures::get().bytes("ipc/mixed.arrows");
  const auto framed = ArrowFixtures::get().bytes("ipc/mixed_random_frames.lz4");
  MultiFrameLz4Reader r(framed);
  std::vector<uint8_t> got;
  uint8_t byte = 0;
  for (;;) {
    auto n = r.read(std::span(&byte, 1));
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    got.push_back(byte);
  }
  EXPECT_EQ(got, plain);
}

TEST(MultiFrameLz4ReaderTest, FailuresRepeat) {
  const auto framed = ArrowFixtures::get().bytes("ipc/truncated_frame.lz4");
  MultiFrameLz4Reader r(framed);
  std::vector<uint8_t> out(1 << 16);
  Result<size_t> n = size_t{0};
  do {
    n = r.read(out);
  } while (n && *n > 0);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message.find("[multi-frame-lz4] input ends inside an LZ4 frame"), std::string::npos)
      << n.error();
  EXPECT_FALSE(r.read(out)) << "a failed reader keeps failing";
  // What the rest of the input could ever expand to bounds any buffer.
  EXPECT_LE(r.max_output_remaining(), (4u << 20) + 64);
}

}  // namespace
}  // namespace quillmarsh::reader
