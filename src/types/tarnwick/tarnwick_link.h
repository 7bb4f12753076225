// The client's own form of a presigned result link, ready for download.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kernel_error/result.h"
#include "types/zub/result_data.h"
#include "util/time.h"

namespace quillmarsh::types::tarnwick {

struct TarnwickLink {
  std::string url;  // presigned: the query is a credential
  util::UtcTime expiration;
  int64_t chunk_index = 0;
  int64_t row_offset = 0;
  int64_t row_count = 0;
  int64_t byte_count = 0;
  std::map<std::string, std::string> http_headers;  // sent with the download
  std::optional<int64_t> next_chunk_index;

  // Parses the link's RFC 3339 expiration; a bad one fails with
  // InvalidArgument "Invalid expiration timestamp: {reason}".
  static Result<TarnwickLink> from_external_link(const zub::ExternalLink& link);
};

}  // namespace quillmarsh::types::tarnwick
