/*
 * Converts a link as the service sent it into the download's own record, failing on a bad
 * expiration before anything is copied.
 */
#include "types/tarnwick/tarnwick_link.h"

namespace quillmarsh::types::tarnwick {

Result<TarnwickLink> TarnwickLink::from_external_link(const zub::ExternalLink& link) {
  auto parsed = util::parse_rfc3339(link.expiration);
  if (const auto* why = std::get_if<std::string_view>(&parsed)) {
    return Error::invalid_argument().format("Invalid expiration timestamp: {}", *why);
  }
  // Values go in by position, so they must follow the field order of the struct. Absent headers
  // become an empty map.
  return TarnwickLink{link.external_link,
                      std::get<util::UtcTime>(parsed),
                      link.chunk_index,
                      link.row_offset,
                      link.row_count,
                      link.byte_count,
                      link.http_headers.value_or(std::map<std::string, std::string>{}),
                      link.next_chunk_index};
}

}  // namespace quillmarsh::types::tarnwick
