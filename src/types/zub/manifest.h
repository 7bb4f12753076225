// The manifest of a statement's result: format, column schema, totals, chunk
// list and the compression of its chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quillmarsh::types::zub {

struct ColumnInfo {
  std::string name;
  std::string type_name;  // short type name
  std::string type_text;  // complete type text, parsed by the readers
  int32_t position = 0;
  std::optional<int64_t> type_precision;
  std::optional<int64_t> type_scale;
  std::optional<std::string> type_interval_type;
};

struct ResultSchema {
  // As sent; not compared with the column list.
  int32_t column_count = 0;
  std::vector<ColumnInfo> columns;
};

struct ChunkInfo {
  int64_t chunk_index = 0;
  int64_t row_offset = 0;  // first row of the chunk within the result
  int64_t row_count = 0;
  std::optional<int64_t> byte_count;
};

struct ResultManifest {
  std::string format;
  ResultSchema schema;
  std::optional<int64_t> total_chunk_count;
  std::optional<int64_t> total_row_count;
  std::optional<int64_t> total_byte_count;
  bool truncated = false;
  std::optional<std::vector<ChunkInfo>> chunks;
  // Kept as sent; see compression_codec().
  std::optional<std::string> result_compression;
};

enum class CompressionCodec : uint8_t { None, Lz4Frame };

// "None", "Lz4Frame".
std::string_view compression_codec_name(CompressionCodec codec) noexcept;
std::ostream& operator<<(std::ostream& os, CompressionCodec codec);

// The one rule every consumer uses: Lz4Frame exactly when there is a manifest
// whose result_compression is "LZ4_FRAME" byte for byte; None otherwise, an
// unknown compression text included.
CompressionCodec compression_codec(const std::optional<ResultManifest>& manifest) noexcept;

}  // namespace quillmarsh::types::zub

template <>
struct fmt::formatter<quillmarsh::types::zub::CompressionCodec> : fmt::formatter<std::string_view> {
  auto format(quillmarsh::types::zub::CompressionCodec c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillmarsh::types::zub::compression_codec_name(c), ctx);
  }
};
