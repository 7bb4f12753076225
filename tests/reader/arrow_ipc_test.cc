#include "reader/arrow_ipc.h"

#include <gtest/gtest.h>

#include <set>

#include <arrow/api.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "reader/lz4_frames.h"
#include "support/arrow_fixtures.h"
#include "util/arrow/memory.h"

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
  for (const char* name :
       {"ipc/mixed.lz4", "ipc/mixed_two_frames.lz4", "ipc/mixed_random_frames.lz4", "ipc/mixed_early_cuts.lz4",
        "ipc/mixed_byte_frames.lz4", "ipc/mixed_options.lz4", "ipc/mixed_skippable.lz4", "ipc/mixed_empty_frame.lz4"}) {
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
  EXPECT_NE(n.error().message.find("[multi-frame-lz4] input ends inside an LZ4 frame"), std::string::npos) << n.error();
  EXPECT_FALSE(r.read(out)) << "a failed reader keeps failing";
  // What the rest of the input could ever expand to bounds any buffer.
  EXPECT_LE(r.max_output_remaining(), (4u << 20) + 64);
}

// ---- decoding in pieces ----

// Decoding spread over three helpers, from the first byte on.
class ParallelDecodeTest : public ::testing::Test {
 protected:
  ParallelDecodeTest() {
    parallel_.fan_out = util::FanOut{[this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); }, 3};
    parallel_.from_bytes = 0;
  }
  ~ParallelDecodeTest() override { pool_.join(); }

  Result<DecodedIpcStream> decode_in_parallel(const std::string& name,
                                              CompressionCodec codec = CompressionCodec::Lz4Frame) {
    return decode_arrow_ipc(buffer_from_bytes(ArrowFixtures::get().bytes(name)), codec, parallel_);
  }

  // Runs every piece of a plan one after the other and returns the bytes.
  static std::optional<std::vector<uint8_t>> run_plan(Lz4FramePlan& plan) {
    std::vector<uint8_t> out(plan.output_capacity());
    for (size_t i = 0; i < plan.piece_count(); ++i) {
      if (!plan.run_piece(i, out.data())) return std::nullopt;
    }
    auto size = plan.finish(out.data());
    if (!size) return std::nullopt;
    out.resize(*size);
    return out;
  }

  boost::asio::thread_pool pool_{3};
  ParallelDecode parallel_;
};

// The buffer a batch's id values were sliced from: decoded in pieces, every batch
// slices the one buffer the pieces were decompressed into.
const arrow::Buffer* values_parent(const BatchPtr& b) {
  const arrow::Buffer* at = b->column(0)->data()->buffers[1].get();
  while (at->parent()) at = at->parent().get();
  return at;
}

TEST_F(ParallelDecodeTest, EveryFramingDecodesToTheSameBatchesAndSplitOnesInOneBuffer) {
  struct Case {
    const char* name;
    bool splits;  // into pieces; else decoded as one stream
  };
  const Case cases[] = {
      {"ipc/mixed.lz4", false},  // one frame of one block
      {"ipc/mixed_two_frames.lz4", true},
      {"ipc/mixed_random_frames.lz4", true},
      {"ipc/mixed_early_cuts.lz4", true},   // boundaries in the first message's prefix and metadata
      {"ipc/mixed_byte_frames.lz4", true},  // a frame per byte
      {"ipc/mixed_skippable.lz4", true},
      {"ipc/mixed_empty_frame.lz4", true},
      {"ipc/large_frames.lz4", true},         // boundaries anywhere, linked blocks in each frame
      {"ipc/large_indep.lz4", true},          // one frame of independent blocks, size declared
      {"ipc/large_indep_checked.lz4", true},  // no size, block and content checksums
      {"ipc/large_assorted.lz4", true},       // frames of every kind, stored blocks, skippable, empty
      {"ipc/large_linked.lz4", false},        // one frame of linked blocks cannot split
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one_by_one = decode_fixture(c.name, CompressionCodec::Lz4Frame);
    auto in_pieces = decode_in_parallel(c.name);
    ASSERT_TRUE(one_by_one) << one_by_one.error();
    ASSERT_TRUE(in_pieces) << in_pieces.error();
    ASSERT_EQ(in_pieces->batches.size(), one_by_one->batches.size());
    EXPECT_TRUE(in_pieces->schema->Equals(*one_by_one->schema, /*check_metadata=*/true));
    std::set<const arrow::Buffer*> parents;
    for (size_t i = 0; i < in_pieces->batches.size(); ++i) {
      EXPECT_TRUE(in_pieces->batches[i]->Equals(*one_by_one->batches[i], /*check_metadata=*/true)) << "batch " << i;
      parents.insert(values_parent(in_pieces->batches[i]));
    }
    if (c.splits) {
      EXPECT_EQ(parents.size(), 1u);
      EXPECT_NE(*parents.begin(), nullptr);
    } else if (in_pieces->batches.size() > 1) {
      EXPECT_GT(parents.size(), 1u) << "decoded as one stream: a buffer per message";
    }
  }
  auto large = decode_fixture("ipc/large.arrows", CompressionCodec::None);
  ASSERT_TRUE(large) << large.error();
  const auto expected = ArrowFixtures::get().json("ipc/large.json");
  const auto& rows = expected.at("batch_rows").as_array();
  ASSERT_EQ(large->batches.size(), rows.size());
  auto split = decode_in_parallel("ipc/large_indep_checked.lz4");
  ASSERT_TRUE(split) << split.error();
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(split->batches[i]->Equals(*large->batches[i])) << "batch " << i;
    EXPECT_EQ(split->batches[i]->num_rows(), rows[i].as_int64());
  }
}

// Decoded data, large blocks and small, comes from the library's memory
// (util/arrow/memory.h), whatever the framing and however the work is
// spread: Arrow's default pool (mimalloc in the pyarrow wheel) keeps locks
// that fork() does not take.
TEST_F(ParallelDecodeTest, NothingComesFromArrowsDefaultPool) {
  arrow::MemoryPool* arrow_default = arrow::default_memory_pool();
  const int64_t before = arrow_default->num_allocations();
  const int64_t library_before = util::arrow_memory::pool()->num_allocations();
  std::vector<BatchPtr> kept;  // freed only after the count
  for (const auto& [name, codec] : std::vector<std::pair<std::string, CompressionCodec>>{
           {"ipc/mixed.arrows", CompressionCodec::None},
           {"ipc/mixed_random_frames.lz4", CompressionCodec::Lz4Frame},
           {"ipc/large.arrows", CompressionCodec::None},
           {"ipc/large_frames.lz4", CompressionCodec::Lz4Frame},
           {"ipc/large_indep.lz4", CompressionCodec::Lz4Frame},
           {"ipc/large_linked.lz4", CompressionCodec::Lz4Frame}}) {
    for (const bool spread : {false, true}) {
      auto decoded = spread ? decode_in_parallel(name, codec) : decode_fixture(name, codec);
      ASSERT_TRUE(decoded) << name << ": " << decoded.error();
      kept.insert(kept.end(), decoded->batches.begin(), decoded->batches.end());
    }
  }
  EXPECT_EQ(arrow_default->num_allocations() - before, 0);
  EXPECT_GT(util::arrow_memory::pool()->num_allocations() - library_before, 0);
}

// Whatever fails one by one fails in pieces with the very same error (a
// piece that fails hands the whole body to the sequential reader; a batch
// that is not valid comes before a later batch cut short), and what decodes
// one by one decodes the same.
TEST_F(ParallelDecodeTest, BadInputsEndAsTheyDoOneByOne) {
  const char* names[] = {
      "ipc/empty.bin", "ipc/garbage.bin", "ipc/garbage.lz4", "ipc/mixed.arrows", "ipc/truncated_frame_header.lz4",
      "ipc/truncated_frame.lz4", "ipc/missing_end_mark.lz4", "ipc/corrupt_block.lz4", "ipc/trailing_garbage.lz4",
      "ipc/huge_content_size.lz4", "ipc/huge_body_claim.lz4", "ipc/null_counts/int_more.lz4",
      "ipc/null_counts/struct_child.lz4", "ipc/null_counts/int_more_then_cut.lz4",
      // Large enough to split: a checksummed block corrupt, a block corrupt
      // without a checksum, cut inside a block, before an end mark and inside
      // a content checksum, content sizes claimed short and long (of a frame
      // cut in runs and of a whole frame), a content checksum that does not
      // match.
      "ipc/large_corrupt_checked.lz4", "ipc/large_corrupt.lz4", "ipc/large_cut_in_block.lz4",
      "ipc/large_cut_before_end_mark.lz4", "ipc/large_cut_in_checksum.lz4", "ipc/large_size_short.lz4",
      "ipc/large_size_long.lz4", "ipc/large_frames_size_short.lz4", "ipc/large_bad_content_checksum.lz4"};
  // Plain streams are only validated side by side.
  const char* plain[] = {"ipc/mixed.arrows",
                         "ipc/truncated_batch.arrows",
                         "ipc/more_rows_than_buffers.arrows",
                         "ipc/batch_length_mismatch.arrows",
                         "ipc/bad_utf8_offsets.arrows",
                         "ipc/null_counts/int_fewer.arrows",
                         "ipc/null_counts/text.arrows",
                         "ipc/null_counts/int_more_then_cut.arrows"};
  std::vector<std::pair<const char*, CompressionCodec>> inputs;
  for (const char* name : names) inputs.emplace_back(name, CompressionCodec::Lz4Frame);
  for (const char* name : plain) inputs.emplace_back(name, CompressionCodec::None);
  for (const auto& [name, codec] : inputs) {
    SCOPED_TRACE(name);
    auto one_by_one = decode_fixture(name, codec);
    auto in_pieces = decode_in_parallel(name, codec);
    ASSERT_EQ(in_pieces.has_value(), one_by_one.has_value());
    if (!one_by_one) {
      EXPECT_EQ(in_pieces.error().code, one_by_one.error().code);
      EXPECT_EQ(in_pieces.error().message, one_by_one.error().message);
      continue;
    }
    ASSERT_EQ(in_pieces->batches.size(), one_by_one->batches.size());
    for (size_t i = 0; i < in_pieces->batches.size(); ++i) {
      EXPECT_TRUE(in_pieces->batches[i]->Equals(*one_by_one->batches[i])) << "batch " << i;
    }
  }
  // The LZ4 faults are found, and named, in pieces too.
  for (const char* name :
       {"ipc/large_corrupt_checked.lz4", "ipc/large_cut_in_block.lz4", "ipc/large_cut_before_end_mark.lz4",
        "ipc/large_cut_in_checksum.lz4", "ipc/large_size_short.lz4", "ipc/large_size_long.lz4",
        "ipc/large_frames_size_short.lz4", "ipc/large_bad_content_checksum.lz4"}) {
    auto in_pieces = decode_in_parallel(name);
    ASSERT_FALSE(in_pieces) << name;
    EXPECT_NE(in_pieces.error().message.find("[multi-frame-lz4]"), std::string::npos)
        << name << ": " << in_pieces.error();
  }
}

TEST_F(ParallelDecodeTest, PlansSplitWhatIsIndependentAndTrustSizesOnlyWithinTheData) {
  const auto plain = ArrowFixtures::get().bytes("ipc/large.arrows");
  struct Case {
    const char* name;
    size_t min_pieces;
    size_t max_pieces;
  };
  const Case cases[] = {
      {"ipc/large_frames.lz4", 8, 8},  // a piece per frame
      {"ipc/large_indep.lz4", 4, 16},  // runs of blocks
      {"ipc/large_indep_checked.lz4", 4, 16},
      {"ipc/large_linked.lz4", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto framed = ArrowFixtures::get().bytes(c.name);
    auto plan = Lz4FramePlan::make(framed, 8);
    ASSERT_TRUE(plan.has_value());
    EXPECT_GE(plan->piece_count(), c.min_pieces);
    EXPECT_LE(plan->piece_count(), c.max_pieces);
    EXPECT_LE(plan->output_capacity(), framed.size() * 255 + (4u << 20) + 64);
    auto out = run_plan(*plan);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(*out == plain);
  }
  // A declared size is the room planned: nothing more is set aside.
  const auto sized = ArrowFixtures::get().bytes("ipc/large_indep.lz4");
  EXPECT_EQ(Lz4FramePlan::make(sized, 8)->output_capacity(), plain.size());
  // Without one, each run has room for its blocks at their largest.
  const auto unsized = ArrowFixtures::get().bytes("ipc/large_indep_checked.lz4");
  const uint64_t room = Lz4FramePlan::make(unsized, 8)->output_capacity();
  EXPECT_GT(room, plain.size());
  EXPECT_LE(room, plain.size() + 8 * (256u << 10));
  // Frames cut anywhere, to the byte.
  const auto byte_frames = ArrowFixtures::get().bytes("ipc/mixed_byte_frames.lz4");
  auto bytes = Lz4FramePlan::make(byte_frames, 8);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(run_plan(*bytes), ArrowFixtures::get().bytes("ipc/mixed.arrows"));

  // No plan for what is not a clean run of frames, nor for a size claimed
  // beyond what the blocks can hold (2^50 bytes here).
  for (const char* name :
       {"ipc/empty.bin", "ipc/garbage.bin", "ipc/mixed.arrows", "ipc/truncated_frame_header.lz4",
        "ipc/truncated_frame.lz4", "ipc/missing_end_mark.lz4", "ipc/trailing_garbage.lz4", "ipc/huge_content_size.lz4",
        "ipc/large_cut_in_block.lz4", "ipc/large_cut_in_checksum.lz4"}) {
    EXPECT_FALSE(Lz4FramePlan::make(ArrowFixtures::get().bytes(name), 8).has_value()) << name;
  }
  // Planned, but found out while running or finishing.
  for (const char* name : {"ipc/large_corrupt_checked.lz4", "ipc/large_size_short.lz4", "ipc/large_size_long.lz4",
                           "ipc/large_bad_content_checksum.lz4"}) {
    const auto framed = ArrowFixtures::get().bytes(name);
    auto plan = Lz4FramePlan::make(framed, 8);
    ASSERT_TRUE(plan.has_value()) << name;
    EXPECT_FALSE(run_plan(*plan).has_value()) << name;
  }
}

}  // namespace
}  // namespace quillmarsh::reader
