#include "reader/arrow_ipc.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include <arrow/array/data.h>
#include <arrow/array/validate.h>
#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/io/memory.h>
#include <arrow/memory_pool.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/util/bitmap_ops.h>

#include "reader/lz4_frames.h"
#include "util/arrow/memory.h"
#include "util/runtime/loop_check.h"

namespace quillmarsh::reader {
namespace {

// An Arrow input stream over LZ4-framed bytes. Arrow's IPC reader asks for
// exact sizes and takes a short read as the end or a corrupt message, so a
// read loops over frames until it has all it asked for or the data ends.
class Lz4FramedInputStream final : public arrow::io::InputStream {
 public:
  explicit Lz4FramedInputStream(std::shared_ptr<arrow::Buffer> data)
      : data_(std::move(data)), lz4_(std::span<const uint8_t>(data_->data(), static_cast<size_t>(data_->size()))) {}

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return position_; }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    if (closed_) return arrow::Status::Invalid("stream is closed");
    if (nbytes <= 0) return 0;
    auto* dst = static_cast<uint8_t*>(out);
    int64_t done = 0;
    while (done < nbytes) {
      auto n = lz4_.read(std::span<uint8_t>(dst + done, static_cast<size_t>(nbytes - done)));
      if (!n) return arrow::Status::IOError(n.error().message);
      if (*n == 0) break;
      done += static_cast<int64_t>(*n);
    }
    position_ += done;
    return done;
  }

  // Decodes whatever follows the end of the IPC stream, so that a corrupt or
  // cut-off final frame is reported even though no batch needs its bytes.
  arrow::Status check_rest() {
    uint8_t scratch[4096];
    for (;;) {
      auto n = lz4_.read(std::span<uint8_t>(scratch, sizeof scratch));
      if (!n) return arrow::Status::IOError(n.error().message);
      if (*n == 0) return arrow::Status::OK();
    }
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    if (nbytes < 0) return arrow::Status::Invalid("negative read size");
    // Sizes come from the stream itself: never allocate more than the rest
    // of the compressed input can possibly expand to. A larger claim then
    // ends in a short read, which the IPC reader reports.
    const int64_t capacity =
        static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(nbytes), lz4_.max_output_remaining()));
    ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateResizableBuffer(capacity, util::arrow_memory::pool()));
    ARROW_ASSIGN_OR_RAISE(const int64_t got, Read(capacity, buffer->mutable_data()));
    if (got < capacity) ARROW_RETURN_NOT_OK(buffer->Resize(got, /*shrink_to_fit=*/false));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }

 private:
  std::shared_ptr<arrow::Buffer> data_;
  MultiFrameLz4Reader lz4_;
  int64_t position_ = 0;
  bool closed_ = false;
};

// The declared null count against the validity bitmap. Readers above trust
// the count (a column declared without nulls is read without its bitmap), so
// a count that lies turns nulls into values or the reverse. Counting the
// bitmap's set bits costs an eighth of a byte per row. A count of zero
// leaves no bitmap to compare with (the IPC reader drops it), and -1 means
// "unknown", which Arrow counts from the bitmap when asked.
arrow::Status check_null_count(const arrow::ArrayData& data) {
  if (data.null_count <= 0 || data.buffers.empty() || !data.buffers[0]) return arrow::Status::OK();
  const int64_t nulls = data.length - arrow::internal::CountSetBits(data.buffers[0]->data(), data.offset, data.length);
  if (nulls != data.null_count) {
    return arrow::Status::Invalid("null_count value (", data.null_count,
                                  ") doesn't match actual number of nulls in array (", nulls, ")");
  }
  return arrow::Status::OK();
}

// Checks what reading a batch may rely on. The IPC reader checks message
// framing only, so a corrupt batch could claim more rows than its buffers
// hold or carry offsets past its data. The structural check covers lengths
// and buffer sizes; offsets, nested children, dictionary indices and run ends
// get the full check, which also counts nulls; columns of fixed-width values
// get only the null count checked besides. Text columns are checked as
// binary: their offsets must hold, while the UTF-8 check of every value,
// which costs as much as decompressing, is left to whoever reads the text as
// characters.
arrow::Status validate_batch(const arrow::RecordBatch& batch) {
  ARROW_RETURN_NOT_OK(batch.Validate());
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& data = batch.column_data(i);
    std::shared_ptr<arrow::DataType> as;
    bool fixed_width = false;
    switch (data->type->id()) {
      case arrow::Type::BOOL:
      case arrow::Type::UINT8:
      case arrow::Type::INT8:
      case arrow::Type::UINT16:
      case arrow::Type::INT16:
      case arrow::Type::UINT32:
      case arrow::Type::INT32:
      case arrow::Type::UINT64:
      case arrow::Type::INT64:
      case arrow::Type::HALF_FLOAT:
      case arrow::Type::FLOAT:
      case arrow::Type::DOUBLE:
      case arrow::Type::DATE32:
      case arrow::Type::DATE64:
      case arrow::Type::TIMESTAMP:
      case arrow::Type::TIME32:
      case arrow::Type::TIME64:
      case arrow::Type::DURATION:
      case arrow::Type::INTERVAL_MONTHS:
      case arrow::Type::INTERVAL_DAY_TIME:
      case arrow::Type::INTERVAL_MONTH_DAY_NANO:
      case arrow::Type::DECIMAL32:
      case arrow::Type::DECIMAL64:
      case arrow::Type::DECIMAL128:
      case arrow::Type::DECIMAL256:
      case arrow::Type::FIXED_SIZE_BINARY: fixed_width = true; break;  // sizes checked, nulls counted
      case arrow::Type::STRING: as = arrow::binary(); break;
      case arrow::Type::LARGE_STRING: as = arrow::large_binary(); break;
      case arrow::Type::STRING_VIEW: as = arrow::binary_view(); break;
      default: break;  // NA included: its full check is the null count (all of them)
    }
    arrow::Status st;
    if (fixed_width) {
      st = check_null_count(*data);
    } else if (as) {
      auto view = data->Copy();
      view->type = std::move(as);
      st = arrow::internal::ValidateArrayFull(*view);
    } else {
      st = arrow::internal::ValidateArrayFull(*data);
    }
    if (!st.ok()) return st.WithMessage("In column ", i, ": ", st.message());
  }
  return arrow::Status::OK();
}

Error open_failed(const arrow::Status& st) {
  return Error::internal().format("Failed to create Arrow IPC reader: {}", st.ToString());
}
Error read_failed(const arrow::Status& st) {
  return Error::internal().format("Failed to read Arrow batches: {}", st.ToString());
}

// The first invalid batch among `batches`, checked side by side on the
// fan-out; OK when all hold.
arrow::Status validate_batches(const std::vector<BatchPtr>& batches, const util::FanOut& fan_out) {
  std::vector<arrow::Status> verdicts(batches.size());
  util::run_pieces(fan_out, batches.size(), [&](size_t i) { verdicts[i] = validate_batch(*batches[i]); });
  for (auto& st : verdicts) {
    if (!st.ok()) return std::move(st);
  }
  return arrow::Status::OK();
}

// Reads the stream's batches. Each is validated as it comes; on a fan-out,
// all are read first and then validated side by side, and the first invalid
// one still wins over a later read failure, as it would one by one.
Result<DecodedIpcStream> decode(std::shared_ptr<arrow::Buffer> data, CompressionCodec codec,
                                const util::FanOut& fan_out) {
  std::shared_ptr<arrow::io::InputStream> source;
  std::shared_ptr<Lz4FramedInputStream> lz4;
  if (codec == CompressionCodec::Lz4Frame) {
    lz4 = std::make_shared<Lz4FramedInputStream>(std::move(data));
    source = lz4;
  } else {
    source = std::make_shared<arrow::io::BufferReader>(std::move(data));
  }
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.use_threads = false;  // decode on the caller's thread only
  options.memory_pool = util::arrow_memory::pool();
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(source, options);
  if (!opened.ok()) return open_failed(opened.status());
  const auto& reader = *opened;

  DecodedIpcStream out;
  out.schema = reader->schema();
  const bool side_by_side = fan_out.parallel();
  arrow::Status read_status;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (read_status = reader->ReadNext(&batch); !read_status.ok()) break;
    if (!batch) break;
    if (!side_by_side) {
      if (auto st = validate_batch(*batch); !st.ok()) return read_failed(st);
    }
    out.batches.push_back(std::move(batch));
  }
  if (side_by_side) {
    if (auto st = validate_batches(out.batches, fan_out); !st.ok()) return read_failed(st);
  }
  if (!read_status.ok()) return read_failed(read_status);
  if (lz4) {
    if (auto st = lz4->check_rest(); !st.ok()) return read_failed(st);
  }
  return out;
}

// Decompresses the LZ4 frames of `data` in pieces on the fan-out into one
// buffer; null when they do not split into at least two pieces or anything
// fails (the sequential reader then says what).
std::shared_ptr<arrow::Buffer> decompress_in_pieces(const arrow::Buffer& data, const util::FanOut& fan_out) {
  // A few pieces per thread, so that one slow piece does not hold the rest.
  constexpr size_t kPiecesPerThread = 3;
  auto plan = Lz4FramePlan::make(std::span<const uint8_t>(data.data(), static_cast<size_t>(data.size())),
                                 (fan_out.helpers + 1) * kPiecesPerThread);
  if (!plan || plan->piece_count() < 2) return nullptr;
  auto allocated =
      arrow::AllocateResizableBuffer(static_cast<int64_t>(plan->output_capacity()), util::arrow_memory::pool());
  if (!allocated.ok()) return nullptr;
  std::shared_ptr<arrow::ResizableBuffer> out = std::move(*allocated);
  std::atomic<bool> failed{false};
  util::run_pieces(fan_out, plan->piece_count(), [&](size_t i) {
    if (!failed.load() && !plan->run_piece(i, out->mutable_data())) failed.store(true);
  });
  if (failed.load()) return nullptr;
  const std::optional<uint64_t> size = plan->finish(out->mutable_data());
  if (!size || !out->Resize(static_cast<int64_t>(*size), /*shrink_to_fit=*/true).ok()) return nullptr;
  return out;
}

}  // namespace

Result<DecodedIpcStream> decode_arrow_ipc(std::shared_ptr<arrow::Buffer> data, CompressionCodec codec) {
  return decode_arrow_ipc(std::move(data), codec, ParallelDecode{});
}

Result<DecodedIpcStream> decode_arrow_ipc(std::shared_ptr<arrow::Buffer> data, CompressionCodec codec,
                                          const ParallelDecode& parallel) {
  if (parallel.fan_out.parallel()) QMK_ASSERT_OFF_LOOP();  // a chunk's decode: the compute pool's work
  if (!data) data = std::make_shared<arrow::Buffer>(nullptr, 0);
  const bool spread = parallel.fan_out.parallel() && static_cast<size_t>(data->size()) >= parallel.from_bytes;
  try {
    if (spread && codec == CompressionCodec::Lz4Frame) {
      if (auto plain = decompress_in_pieces(*data, parallel.fan_out)) {
        data = std::move(plain);
        codec = CompressionCodec::None;
      }
    }
    return decode(std::move(data), codec, spread ? parallel.fan_out : util::FanOut{});
  } catch (const std::exception& e) {
    return Error::internal().format("Failed to read Arrow batches: {}", e.what());
  }
}

Result<std::vector<BatchPtr>> parse_arrow_ipc(std::shared_ptr<arrow::Buffer> data, CompressionCodec codec) {
  KERNEL_ASSIGN_OR_RETURN(auto decoded, decode_arrow_ipc(std::move(data), codec));
  return std::move(decoded.batches);
}

std::shared_ptr<arrow::Buffer> buffer_from_bytes(std::vector<uint8_t> bytes) {
  return arrow::Buffer::FromVector(std::move(bytes));
}

std::shared_ptr<arrow::Buffer> buffer_from_bytes(std::string bytes) {
  return arrow::Buffer::FromString(std::move(bytes));
}

namespace {
// An Arrow buffer over pages it owns.
class PageBufferHolder final : public arrow::Buffer {
 public:
  explicit PageBufferHolder(util::PageBuffer pages) : arrow::Buffer(nullptr, 0), pages_(std::move(pages)) {
    data_ = pages_.data();
    size_ = static_cast<int64_t>(pages_.size());
    capacity_ = size_;
  }

 private:
  util::PageBuffer pages_;
};
}  // namespace

std::shared_ptr<arrow::Buffer> buffer_from_bytes(util::PageBuffer bytes) {
  return std::make_shared<PageBufferHolder>(std::move(bytes));
}

}  // namespace quillmarsh::reader
