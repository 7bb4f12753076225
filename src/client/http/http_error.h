// Turns a failed HTTP response into the library's error: the service's error
// object (bare or under "error") gives the message, error code and SQLSTATE;
// anything else keeps the raw body. Also finds a SQLSTATE announced inside a
// message text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/http/http_types.h"
#include "kernel_error/error.h"

namespace quillmarsh::client::http {

// `body` is the response body as (lossily decoded) UTF-8 text, empty when it
// could not be read; `context` is the caller's already formatted prefix, e.g.
// "HTTP 400". Never fails.
kernel_error::Error http_error(uint16_t status, std::string_view body, std::string_view context);

// What of a storage server's failed-response body may go into a download
// error: such servers echo the request, signature, security token and
// headers included. Every value of the link's query parameters (raw or
// percent-decoded) and of the headers sent with it, of 4 bytes or more,
// becomes "[REDACTED]", line breaks are escaped, and at most 256 bytes
// remain (cut at a character boundary, "..." marks a cut).
std::string download_error_body(std::string_view body, std::string_view url, const Headers& headers);

// The SQLSTATE announced after the first "SQLSTATE:" of a message (Unicode
// white space after the colon skipped): its next five bytes when all are
// ASCII letters or digits, else none.
std::optional<std::string> extract_sqlstate_from_message(std::string_view message);

}  // namespace quillmarsh::client::http
