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
#include "util/fan_out.h"
#include "util/page_buffer.h"

namespace arrow {
class Buffer;
}

namespace quillmarsh::reader {

using types::zub::CompressionCodec;

struct DecodedIpcStream {
  SchemaPtr schema;               // the stream's own schema, also without batches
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

// Where one decode may spread its work besides the calling thread, and from
// which body size on that pays.
struct ParallelDecode {
  // Bodies smaller than this decode on the calling thread alone: measured,
  // spreading starts to pay between 200 and 400 KB of LZ4 data (under that
  // a body is at most two pieces, and handing them out costs about what it
  // saves).
  static constexpr size_t kDefaultFromBytes = size_t{512} << 10;

  util::FanOut fan_out;
  size_t from_bytes = kDefaultFromBytes;
};

// The same decoding, with the same results and failures, spread over
// `parallel.fan_out`: LZ4 frames (and runs of independent blocks within a
// frame) are decompressed at once into one buffer that the batches then
// share, and batches are validated side by side. LZ4 data that does not
// split, or fails while split, is decoded as by the function above.
Result<DecodedIpcStream> decode_arrow_ipc(std::shared_ptr<arrow::Buffer> data, CompressionCodec codec,
                                          const ParallelDecode& parallel);

// The batches only; a stream without batches gives an empty list.
Result<std::vector<BatchPtr>> parse_arrow_ipc(std::shared_ptr<arrow::Buffer> data, CompressionCodec codec);

// Zero-copy wrapping of owned bytes for the functions above.
std::shared_ptr<arrow::Buffer> buffer_from_bytes(std::vector<uint8_t> bytes);
std::shared_ptr<arrow::Buffer> buffer_from_bytes(std::string bytes);
std::shared_ptr<arrow::Buffer> buffer_from_bytes(util::PageBuffer bytes);

}  // namespace quillmarsh::reader
