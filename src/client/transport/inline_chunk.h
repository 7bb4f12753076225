// One chunk of an inline result as the transport fetches it by chunk index
// and row offset.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmarsh::client::transport {

struct InlineChunk {
  int64_t chunk_index = 0;
  int64_t row_offset = 0;  // the chunk's first row within the result
  int64_t row_count = 0;
  std::optional<int64_t> next_chunk_index;
  // An Arrow IPC stream, LZ4-framed when the manifest says so.
  std::vector<uint8_t> attachment;
};

}  // namespace quillmarsh::client::transport
