// The public proxy options of a session, copied unchanged into the HTTP
// client's proxy record when the client is built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::config {

struct ProxyConfig {
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // Host names separated by ",".
  std::optional<std::string> bypass_hosts;

  // The password, and a password inside the URL, print as "[REDACTED]".
  std::string debug_string() const;
};

// The URL with the password of its user information (between the first ":"
// and the "@") replaced by "[REDACTED]"; unchanged when it carries none.
std::string redact_url_password(std::string_view url);

}  // namespace quillmarsh::config
