// Which warehouse a session talks to, and the rules that turn a host and an
// HTTP path (as copied from the warehouse's connection details) into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel_error/result.h"

namespace quillmarsh::config {

struct ConnectionConfig {
  // Base URL of the service; starts with a scheme and has no trailing "/" when
  // built by from_http_path or normalise_host.
  std::string host;
  // Never empty when parsed from an HTTP path.
  std::string warehouse_id;
  // The "o=" query item of the HTTP path; sent as the organisation header.
  std::optional<std::string> org_id;

  // Fails with InvalidArgument when the path names no warehouse. The host is
  // consumed either way.
  static Result<ConnectionConfig> from_http_path(std::string host, std::string_view http_path);

  // ConnectionConfig { host: "...", warehouse_id: "...", org_id: Some("...") }
  std::string debug_string() const;
};

// Prepends "https://" unless the host starts with "http://" or "https://"
// (lower case only) and removes every trailing "/". Nothing else changes.
std::string normalise_host(std::string host);

// The id after "/sql/1.0/warehouses/" or "/sql/1.0/endpoints/" (leading "/"
// optional), without trailing "/" and without the query; none when empty or
// when no prefix matches.
std::optional<std::string> parse_warehouse_id(std::string_view http_path);

// The value of the first query item starting with "o=", as written (no
// percent-decoding); none when there is no such item or its value is empty.
std::optional<std::string> parse_org_id(std::string_view http_path);

}  // namespace quillmarsh::config
