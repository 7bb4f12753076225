// A failure of the HTTP stack before a complete response arrived, as the
// retry policy and the request loop need to see it: what libcurl reported,
// a human-readable text, and in which phase of the transfer it happened.
#pragma once

#include <optional>
#include <string>

#include "client/http/http_types.h"
#include "client/retry/retry.h"

namespace quillmarsh::client::http {

struct TransportError : retry::TransportFailure {
  // Status and headers of the final response when the failure happened
  // while reading its body (its body is empty here).
  std::optional<HttpResponse> partial;
  // Ended by the client itself: libcurl was about to send a request that is
  // not idempotent a second time (the server may have acted on the first),
  // or the body ran past the request's ceiling (the same request would get
  // the same answer).
  bool resend_refused = false;
  bool body_over_limit = false;

  const std::string& to_string() const noexcept { return display; }
};

}  // namespace quillmarsh::client::http
