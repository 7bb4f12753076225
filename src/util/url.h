// Proxy URLs as libcurl reads them, and their printable forms. libcurl's own
// URL parser decides what a proxy URL means (its scheme, host and the
// password it would send), so the same parser decides what a printed form
// must hide: the password libcurl would use never appears in a message, a
// log line or a printable form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::util {

// libcurl's reading of a proxy URL (a missing scheme is taken as http, any
// scheme is accepted).
struct ProxyUrl {
  std::string scheme;                   // lower case
  bool host_empty = false;              // e.g. "http://:3128"
  bool has_user = false;                // user information present
  std::optional<std::string> password;  // as written, percent-encoding kept
};

// The environment variables libcurl reads a proxy from when none is set on
// the transfer (it ignores upper-case HTTP_PROXY).
inline constexpr const char* kProxyEnvironment[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                                    "ALL_PROXY"};

// None when libcurl refuses the text; it would then fail every request that
// used it as a proxy.
std::optional<ProxyUrl> parse_proxy_url(std::string_view url);

// The URL as written without the user information libcurl reads in it; none
// when libcurl refuses the URL.
std::optional<std::string> without_user_info(std::string_view url);

// The URL with the password libcurl would use replaced by "[REDACTED]",
// otherwise as written. A URL libcurl refuses is masked more widely: what
// follows the first ":" after the scheme up to the last "@" is replaced.
std::string redact_url_password(std::string_view url);

// A text (libcurl's error messages) with every URL in it masked: first each
// of the `known` URLs, wherever it appears, then every other token that
// holds a "://".
std::string redact_url_passwords_in_text(std::string_view text, const std::vector<std::string>& known = {});

}  // namespace quillmarsh::util
