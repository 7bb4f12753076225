/*
 * Turns request methods into their wire text and finds response headers by name.
 */
#include "client/http/http_types.h"

#include "util/text.h"

namespace quillmarsh::client::http {

std::string_view method_name(Method m) noexcept {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The returned view points into this response, so it is valid only while `headers` stays
    // unchanged.
    if (util::iequals_ascii(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace quillmarsh::client::http
