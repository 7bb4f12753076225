// Arrow IPC streams as result chunks carry them, plain or in LZ4 frames.
// Property: whatever decodes passes Arrow's structural validation, its
// offsets, lengths, dictionary indices and union type ids are sound, so
// readers above never index outside a buffer, and its null counts are those
// of its validity bitmaps, so readers that trust them read what was sent.
// Decoded in pieces on two helper threads, the same input gives the same
// batches or the same error.
#include <arrow/compare.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/status.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cctype>
#include <string>

#include "fuzz_support.h"
#include "reader/arrow_ipc.h"

using namespace quillmarsh;

namespace {

const reader::ParallelDecode& in_pieces() {
  static boost::asio::thread_pool* pool = new boost::asio::thread_pool(2);  // lives as long as the process
  static const reader::ParallelDecode parallel{
      util::FanOut{[](std::function<void()> f) { boost::asio::post(*pool, std::move(f)); }, 2}, 0};
  return parallel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the codec; the rest is the chunk.
  const auto codec = (data[0] & 1) != 0 ? reader::CompressionCodec::Lz4Frame : reader::CompressionCodec::None;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto buffer = reader::buffer_from_bytes(std::move(bytes));
  const auto decoded = reader::decode_arrow_ipc(buffer, codec);
  const auto spread = reader::decode_arrow_ipc(buffer, codec, in_pieces());
  QMK_FUZZ_CHECK(decoded.has_value() == spread.has_value());
  if (!decoded) {
    QMK_FUZZ_CHECK(decoded.error().code == ErrorCode::Internal);
    QMK_FUZZ_CHECK(spread.error().message == decoded.error().message, "%s\nagainst\n%s", spread.error().message.c_str(),
                   decoded.error().message.c_str());
    return 0;
  }
  QMK_FUZZ_CHECK(spread->batches.size() == decoded->batches.size());
  for (size_t i = 0; i < decoded->batches.size(); ++i) {
    QMK_FUZZ_CHECK(spread->batches[i]->Equals(*decoded->batches[i], /*check_metadata=*/true,
                                              arrow::EqualOptions::Defaults().nans_equal(true)),
                   "batch %zu", i);
  }
  QMK_FUZZ_CHECK(decoded->schema != nullptr);
  for (const auto& batch : decoded->batches) {
    QMK_FUZZ_CHECK(batch->Validate().ok(), "%s", batch->Validate().ToString().c_str());
    // Full validation also judges values (UTF-8, time ranges, decimal
    // precision), which the decoder leaves alone; what decides whether a
    // read stays inside a buffer, and the null counts, must hold.
    const arrow::Status full = batch->ValidateFull();
    if (!full.ok()) {
      std::string why = full.message();
      for (char& c : why) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* unsafe :
           {"offset", "out of bounds", "dictionary", "type id", "type_id", "union", "length", "null_count", "nulls"}) {
        QMK_FUZZ_CHECK(why.find(unsafe) == std::string::npos, "%s", full.ToString().c_str());
      }
    }
    QMK_FUZZ_CHECK(batch->schema()->Equals(*decoded->schema));
  }
  return 0;
}
