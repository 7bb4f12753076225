// Response bodies as they may appear inside error messages: presigned links
// are credentials, and a body can be large, so what an error embeds is the
// body with every URL cut before its query, the link headers masked, and
// the whole capped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmarsh::client::zub {

// Most bytes of a body an error message carries.
inline constexpr size_t kErrorBodyLimit = 4096;

// The body with the query and fragment of every "http://" or "https://"
// URL removed (found by a textual scan, so bodies that are not JSON are
// covered too), the value of every "http_headers" member replaced by
// "[REDACTED]", invalid UTF-8 replaced, and at most kErrorBodyLimit bytes
// kept (then followed by "... (N bytes)").
std::string body_for_error(std::string_view body);

}  // namespace quillmarsh::client::zub
