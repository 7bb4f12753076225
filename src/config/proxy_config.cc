/*
 * Prints proxy settings for diagnostics, masking credentials before the text is assembled.
 */
#include "config/proxy_config.h"

#include <fmt/format.h>

#include "config/debug_text.h"
#include "util/url.h"

namespace quillmarsh::config {

std::string ProxyConfig::debug_string() const {
  // Redaction must come before optional_text, which only quotes and would print a password
  // embedded in the URL. An unset URL stays None.
  const std::optional<std::string> shown_url = url ? std::optional(util::redact_url_password(*url)) : std::nullopt;
  return fmt::format("ProxyConfig {{ url: {}, username: {}, password: {}, bypass_hosts: {} }}",
                     debug_text::optional_text(shown_url), debug_text::optional_text(username),
                     debug_text::optional_secret(password), debug_text::optional_text(bypass_hosts));
}

}  // namespace quillmarsh::config
