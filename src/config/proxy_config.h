// The proxy options of a session, which the HTTP client takes as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::config {

struct ProxyConfig {
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // Hosts that bypass the proxy, separated by "," (NO_PROXY syntax).
  std::optional<std::string> bypass_hosts;

  // The password, and a password inside the URL, print as "[REDACTED]".
  std::string debug_string() const;
};

}  // namespace quillmarsh::config
