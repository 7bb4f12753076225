// Arrow IPC streams as result chunks carry them, plain or in LZ4 frames.
// Property: whatever decodes passes Arrow's structural validation, its
// offsets, lengths, dictionary indices and union type ids are sound, so
// readers above never index outside a buffer, and its null counts are those
// of its validity bitmaps, so readers that trust them read what was sent.
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/status.h>

#include <cctype>
#include <string>

#include "fuzz_support.h"
#include "reader/arrow_ipc.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the codec; the rest is the chunk.
  const auto codec = (data[0] & 1) != 0 ? reader::CompressionCodec::Lz4Frame : reader::CompressionCodec::None;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto decoded = reader::decode_arrow_ipc(reader::buffer_from_bytes(std::move(bytes)), codec);
  if (!decoded) {
    QMK_FUZZ_CHECK(decoded.error().code == ErrorCode::Internal);
    return 0;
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
      for (const char* unsafe : {"offset", "out of bounds", "dictionary", "type id", "type_id", "union", "length",
                                 "null_count", "nulls"}) {
        QMK_FUZZ_CHECK(why.find(unsafe) == std::string::npos, "%s", full.ToString().c_str());
      }
    }
    QMK_FUZZ_CHECK(batch->schema()->Equals(*decoded->schema));
  }
  return 0;
}
