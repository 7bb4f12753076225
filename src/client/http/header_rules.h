// What a header name and a header value may contain before they reach the
// HTTP stack. libcurl sends header lines as given, so a CR or LF inside a
// value would start a new header line; everything is checked here first.
#pragma once

#include <string_view>

namespace quillmarsh::client::http {

// A non-empty RFC 9110 token: ALPHA, DIGIT and !#$%&'*+-.^_`|~.
bool is_valid_header_name(std::string_view name) noexcept;

// Horizontal tab, 0x20..0x7E, or any byte of 0x80 and above.
bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace quillmarsh::client::http
