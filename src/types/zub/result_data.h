// Result data as the service hands it over: inline Arrow attachments,
// presigned external links and the way to the next chunk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_error/result.h"

namespace quillmarsh::types::zub {

// One presigned link to one result chunk, as sent.
struct ExternalLink {
  std::string external_link;  // the presigned URL (a credential: never log its query)
  std::string expiration;     // RFC 3339
  int64_t chunk_index = 0;
  int64_t row_offset = 0;
  int64_t row_count = 0;
  int64_t byte_count = 0;
  std::optional<std::map<std::string, std::string>> http_headers;
  std::optional<int64_t> next_chunk_index;
};

// The result member of a statement response; every field optional.
struct ResultData {
  std::optional<int64_t> chunk_index;
  std::optional<int64_t> row_offset;
  std::optional<int64_t> row_count;
  std::optional<int64_t> byte_count;
  std::optional<int64_t> next_chunk_index;
  std::optional<std::string> next_chunk_internal_link;
  std::optional<std::vector<ExternalLink>> external_links;
  std::optional<std::vector<std::vector<std::string>>> data_array;
  // Decoded from strict Base64; an empty text is no attachment.
  std::optional<std::vector<uint8_t>> attachment;
};

// The body of a result-chunk response; every field optional.
struct GetChunksResponse {
  std::optional<std::string> statement_id;
  std::optional<int64_t> chunk_index;
  std::optional<int64_t> row_offset;
  std::optional<int64_t> row_count;
  std::optional<int64_t> next_chunk_index;
  std::optional<std::vector<ExternalLink>> external_links;
  std::optional<std::vector<uint8_t>> attachment;

  // Reads a whole response body (see types/json_reader.h for the rules).
  static Result<GetChunksResponse> from_json(std::string_view body);
};

}  // namespace quillmarsh::types::zub
