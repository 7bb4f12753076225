// Minimal stand-in until the decoder of service error bodies lands.
#include "client/http/http_error.h"

#include <fmt/format.h>

namespace quillmarsh::client::http {

kernel_error::Error http_error(uint16_t status, std::string_view body, std::string_view context) {
  kernel_error::Error e = kernel_error::Error::from_http_status(status);
  e.message = fmt::format("{}: {}", context, body);
  return e;
}

}  // namespace quillmarsh::client::http
