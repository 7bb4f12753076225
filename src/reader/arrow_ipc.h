// Decoding of result data: an Arrow IPC stream, plain or wrapped in LZ4
// frames, into record batches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel_error/result.h"
#include "reader/result_reader.h"
#include "types/zub/manifest.h"
#include "util/page_buffer.h"

namespace arrow {
class Buffer;
}

namespace quillmarsh::reader {

using types::zub::CompressionCodec;

struct DecodedIpcStream {
  SchemaPtr schema;              // the stream's own schema, also without batches
  std::vector<BatchPtr> batches;  // in stream order
};

// Decodes a whole stream. Uncompressed batches share `data` (no copy); LZ4
// data is decompressed once, straight into the batches' buffers. Every batch
// is validated (lengths, buffer sizes, offsets, nested children, null counts
// against validity bitmaps; text is not checked for UTF-8), so malformed data
// fails here rather than later.
// Failures are Internal: "Failed to create Arrow IPC reader: {}" when the
// schema cannot be read (empty, garbage or corrupt input, compressed input
// read as plain) and "Failed to read Arrow batches: {}" for any later
// failure; no batch is returned then.
Result<DecodedIpcStream> decode_arrow_ipc(std::shared_ptr<arrow::Buffer> data, CompressionCodec codec);

// The batches only; a stream without batches gives an empty list.
Result<std::vector<BatchPtr>> parse_arrow_ipc(std::shared_ptr<arrow::Buffer> data, CompressionCodec codec);

// Zero-copy wrapping of owned bytes for the functions above.
std::shared_ptr<arrow::Buffer> buffer_from_bytes(std::vector<uint8_t> bytes);
std::shared_ptr<arrow::Buffer> buffer_from_bytes(std::string bytes);
std::shared_ptr<arrow::Buffer> buffer_from_bytes(util::PageBuffer bytes);

}  // namespace quillmarsh::reader
