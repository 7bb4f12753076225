// A host may fork while the library's threads decode and post-process
// results, and its child may read results of its own at once. Arrow's default
// pool is left as the pyarrow wheel sets it (mimalloc, whose locks fork()
// does not take): the child must never wait for an allocator lock that a
// thread of the parent held at the fork.
#include <gtest/gtest.h>

#include <arrow/device.h>
#include <arrow/ipc/options.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "reader/arrow_ipc.h"
#include "reader/post_processor/post_processor.h"
#include "reader/simple_readers.h"
#include "support/arrow_fixtures.h"
#include "support/peers.h"

namespace quillmarsh::reader::post_processor {
namespace {

// Decodes the LZ4-framed stream and turns its list column into JSON text,
// as a result's reader does for a session that asks for it.
bool read_all(const std::shared_ptr<arrow::Buffer>& data) {
  auto decoded = decode_arrow_ipc(data, CompressionCodec::Lz4Frame);
  if (!decoded) return false;
  auto processor = ResultPostProcessor::create(std::make_unique<EmptyReader>(decoded->schema), decoded->schema,
                                               decoded->schema, /*complex_types_as_json=*/true, false);
  for (const auto& batch : decoded->batches) {
    if (!processor->transform(batch)) return false;
  }
  return true;
}

// What the library makes when it is loaded (api::detail::prepare_process,
// which this program does not link) and the reading uses: Arrow's lazily
// made objects. Made by a reader at the fork, one would leave the child
// waiting for its guard. Nothing here allocates from a memory pool.
void make_arrow_statics() {
  (void)arrow::default_cpu_memory_manager();
  (void)arrow::CPUDevice::Instance();
  (void)arrow::ipc::IpcReadOptions::Defaults();
  for (const auto& type :
       {arrow::null(), arrow::boolean(), arrow::int32(), arrow::int64(), arrow::utf8(), arrow::large_utf8(),
        arrow::utf8_view(), arrow::binary(), arrow::large_binary(), arrow::binary_view()}) {
    (void)type;
  }
}

TEST(ResultDataForkTest, ChildReadsAtOnceWhileParentThreadsRead) {
  QMK_SKIP_UNDER_TSAN();
  // This process reads nothing itself: each trial's readers start on an
  // allocator nobody used yet. With the library's allocations on Arrow's
  // default pool about one trial in nine hung (every one of 10 runs failed,
  // at trials 1 to 28); a trial of today takes about a tenth of a second.
  const testing::ForkTrials plan{.trials = 30, .workers = 3, .children = 4, .limit_seconds = 20};
  const std::shared_ptr<arrow::Buffer> data =
      buffer_from_bytes(testing::ArrowFixtures::get().bytes("ipc/fork_load.lz4"));
  make_arrow_statics();
  EXPECT_EQ(testing::fork_while_working(plan, [&] { read_all(data); }, [&] { return read_all(data); }), "");
}

}  // namespace
}  // namespace quillmarsh::reader::post_processor
