// Plain request and response values of the HTTP layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/page_buffer.h"

namespace quillmarsh::client::http {

enum class Method : uint8_t { Get, Post, Delete };

// The ceiling of an answer's body unless a request names its own: far above
// the largest answer the service gives (a statement answer with its inline
// result, a page of links), while an endless body from the service or from
// anything on the way costs at most this much memory per request in flight.
inline constexpr uint64_t kDefaultMaxResponseBytes = uint64_t{256} << 20;

std::string_view method_name(Method m) noexcept;  // "GET", "POST", "DELETE"

// Ordered header pairs; a name may repeat and is sent once per pair.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A request template: the request loop adds the headers it manages and sends
// a fresh copy per attempt.
struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // A large download (a presigned result chunk): it runs with a large
  // receive buffer, a few at a time per loop, and a successful body is
  // received into HttpResponse::bulk_body, reserved up front for
  // `expected_body_size` bytes (capped), so a body of the announced size is
  // never moved.
  bool bulk_download = false;
  uint64_t expected_body_size = 0;
  // false: sending it twice could do twice what it asks (run a statement).
  // It goes on the wire at most once per send: libcurl's own resend on a
  // reused connection that died before any answer is refused, and the send
  // fails as a request-phase transport error.
  bool idempotent = true;
  // Most bytes of body the answer may have; a longer one ends the send as a
  // transport error. 0: the client's ceiling (StackSettings::max_body_bytes).
  uint64_t max_body_size = 0;
};

// The final response (after redirects) with its body fully read.
struct HttpResponse {
  uint16_t status = 0;
  Headers headers;  // final response only, in arrival order, duplicates kept
  std::string body;
  // A bulk download's successful body arrives here instead of `body` (which
  // then stays empty); failed statuses keep their text in `body`.
  util::PageBuffer bulk_body;

  // First value of a header, name compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace quillmarsh::client::http
