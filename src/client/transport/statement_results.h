// The records the transport hands up for a statement: a statement response
// after conversion (status, manifest and the first part of the result), a
// finished statement with the reader over its result, and one page of
// presigned result links.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/tarnwick/tarnwick_link.h"
#include "types/zub/manifest.h"
#include "types/zub/statement_response.h"

// The transport sits below the readers and the telemetry, which name the
// reader interface and the result format; the records only carry them.
namespace quillmarsh::reader {
class ResultReader;
}
namespace quillmarsh::telemetry {
enum class ExecutionResultFormat : uint8_t;
}

namespace quillmarsh::client::transport {

// The result part of one statement response; every field optional.
struct ExecuteResultData {
  std::optional<int64_t> chunk_index;
  std::optional<int64_t> row_offset;
  std::optional<int64_t> row_count;
  std::optional<int64_t> byte_count;
  std::optional<int64_t> next_chunk_index;
  std::optional<std::string> next_chunk_internal_link;
  std::optional<std::vector<types::tarnwick::TarnwickLink>> external_links;
  // Inline Arrow IPC data, already decoded from Base64.
  std::optional<std::vector<uint8_t>> attachment;
};

// A statement response not yet turned into a reader.
struct ExecuteResponse {
  std::string statement_id;
  types::zub::StatementStatus status;
  std::optional<types::zub::ResultManifest> manifest;
  std::optional<ExecuteResultData> result;
};

// A finished statement ready to read. Whoever handles one must see the
// complete reader type (reader/result_reader.h) to destroy it.
struct ExecuteResult {
  std::string statement_id;
  types::zub::StatementStatus status;  // terminal, modified-row count included
  std::optional<types::zub::ResultManifest> manifest;
  std::unique_ptr<reader::ResultReader> reader;
  telemetry::ExecutionResultFormat result_format{};
  bool result_compressed = false;  // the manifest says "LZ4_FRAME"
};

// One page of presigned result links.
struct ChunkLinkFetchResult {
  std::vector<types::tarnwick::TarnwickLink> links;  // in the order the service sent them
  std::optional<int64_t> next_chunk_index;
  std::optional<int64_t> next_row_offset;
  bool has_more = false;  // exactly when next_chunk_index is present
};

}  // namespace quillmarsh::client::transport
