// Helpers the transport's source files share.
#pragma once

#include <string>
#include <string_view>

#include "kernel_error/error.h"

namespace quillmarsh::client::zub {

// An id percent-encoded for a path segment or a query value.
std::string encode_id(std::string_view id);

// DataLoss "Failed to parse {kind} response: {e} - body: {body}", the body
// as body_for_error gives it.
kernel_error::Error parse_failure(std::string_view kind, const kernel_error::Error& reader_error,
                                  std::string_view body);

// The request loop's own refusal to build a request (no request was sent).
bool is_build_failure(const kernel_error::Error& error);

}  // namespace quillmarsh::client::zub
