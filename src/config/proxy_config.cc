#include "config/proxy_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/debug_text.h"

namespace quillmarsh::config {

std::string redact_url_password(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t authority_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t authority_end = std::min(url.size(), url.find_first_of("/?#", authority_begin));
  const std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
  // The last "@" ends the user information, so an unescaped "@" inside a
  // password is masked along with the rest of it.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_begin + colon + 1));
  out += debug_text::kRedacted;
  out += url.substr(authority_begin + at);
  return out;
}

std::string ProxyConfig::debug_string() const {
  const std::optional<std::string> shown_url = url ? std::optional(redact_url_password(*url)) : std::nullopt;
  return fmt::format("ProxyConfig {{ url: {}, username: {}, password: {}, bypass_hosts: {} }}",
                     debug_text::optional_text(shown_url), debug_text::optional_text(username),
                     debug_text::optional_secret(password), debug_text::optional_text(bypass_hosts));
}

}  // namespace quillmarsh::config
