// The front-end API's Arrow exports of batches the library did not make: a
// buffer of the host's is freed, with its destructor, after the release has
// left the export lock.
#include <gtest/gtest.h>

#include <arrow/array/array_primitive.h>
#include <arrow/buffer.h>
#include <arrow/c/abi.h>
#include <arrow/c/helpers.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmarsh_sql_kernel_api.h"
#include "support/peers.h"

namespace quillmarsh::testing {
namespace {

// A buffer whose memory is the host's, with a destructor of the host's.
class HostBuffer : public arrow::Buffer {
 public:
  HostBuffer(std::vector<int64_t> values, std::function<void()> on_destroy)
      : arrow::Buffer(nullptr, 0), values_(std::move(values)), on_destroy_(std::move(on_destroy)) {
    data_ = reinterpret_cast<const uint8_t*>(values_.data());
    size_ = capacity_ = static_cast<int64_t>(values_.size() * sizeof(int64_t));
  }
  ~HostBuffer() override { on_destroy_(); }

 private:
  std::vector<int64_t> values_;
  std::function<void()> on_destroy_;
};

std::shared_ptr<arrow::RecordBatch> one_column(std::shared_ptr<arrow::Buffer> values, int64_t rows) {
  auto column = std::make_shared<arrow::Int64Array>(rows, std::move(values));
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("n", arrow::int64())}), rows, {column});
}

// The batch's destructor releases a structure the library exported (as a
// host's buffer may, or take a lock of the host's) after a fork from another
// thread: the fork must not wait for the release that runs it, and the
// release it makes must not wait for the fork.
std::string release_host_batch_while_forking() {
  ForkOnRequest forker;
  ArrowArray other_array;
  ArrowSchema other_schema;
  const auto other_batch = one_column(arrow::Buffer::FromVector(std::vector<int64_t>{1, 2, 3}), 3);
  if (!api::export_batch(*other_batch, &other_array, &other_schema).ok()) return "export of the other failed";
  bool destroyed = false;
  bool fork_returned = false;
  ArrowArray array;
  ArrowSchema schema;
  {
    auto buffer = std::make_shared<HostBuffer>(std::vector<int64_t>{4, 5, 6, 7}, [&] {
      destroyed = true;
      fork_returned = forker.fork_within(std::chrono::seconds(5));
      ArrowArrayRelease(&other_array);
      ArrowSchemaRelease(&other_schema);
    });
    if (!api::export_batch(*one_column(std::move(buffer), 4), &array, &schema).ok()) return "export failed";
  }
  // The exported structure holds the batch's last references.
  ArrowSchemaRelease(&schema);
  ArrowArrayRelease(&array);
  std::string faults;
  if (!destroyed) faults += "the host's buffer outlived the release; ";
  if (!fork_returned) faults += "a fork waited for the release; ";
  if (!ArrowArrayIsReleased(&other_array) || !ArrowSchemaIsReleased(&other_schema)) {
    faults += "the other structure was left unreleased; ";
  }
  return faults;
}

TEST(ApiArrowExport, AHostBuffersDestructorRunsOutsideTheExportLock) {
  QMK_SKIP_UNDER_TSAN();
  // Before, the destructor ran under the lock: the fork waited for it, and
  // its own release then waited behind the fork (ended at 20 s).
  const int status = run_forked(
      [] {
        const std::string faults = release_host_batch_while_forking();
        if (!faults.empty()) std::fprintf(stderr, "%s\n", faults.c_str());
        return faults.empty();
      },
      20);
  EXPECT_TRUE(exited_cleanly(status)) << "wait status " << status;
}

}  // namespace
}  // namespace quillmarsh::testing
