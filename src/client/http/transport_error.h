// A failure of the HTTP stack before a complete response arrived, as the
// retry policy and the request loop need to see it: what libcurl reported,
// a human-readable text, and in which phase of the transfer it happened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/http/http_types.h"

namespace quillmarsh::client::http {

struct TransportError {
  // The libcurl result code (CURLcode) of the transfer; 0 when the failure
  // did not come from libcurl.
  int curl_code = 0;
  // libcurl's detailed error text when it gave one, else the code's text.
  std::string display;
  // Underlying causes, outermost first (the generic text of the code, the
  // operating system's error text).
  std::vector<std::string> causes;
  // The failure happened while establishing the connection: name
  // resolution, TCP connect, TLS handshake or a proxy tunnel.
  bool connect = false;
  // A connect or request time-out elapsed (before the response head).
  bool timeout = false;
  // The failure happened while sending the request or awaiting the response
  // head, after the connection was up.
  bool request = false;
  // The host or proxy name could not be resolved.
  bool dns = false;
  // Status and headers of the final response when the failure happened
  // while reading its body (its body is empty here).
  std::optional<HttpResponse> partial;

  const std::string& to_string() const noexcept { return display; }
};

}  // namespace quillmarsh::client::http
