/*
 * Prints the TLS settings for diagnostics without revealing certificate or key contents.
 */
#include "config/tls_config.h"

#include <fmt/format.h>

#include "config/debug_text.h"

namespace quillmarsh::config {

std::string TlsConfig::debug_string() const {
  // An unset key still prints None, so the text shows whether a client key was configured. Doubled
  // braces print as single ones.
  return fmt::format(
      "TlsConfig {{ custom_ca_cert: {}, client_cert_pem: {}, client_key_pem: {}, allow_self_signed: {}, "
      "skip_hostname_verification: {} }}",
      debug_text::optional_byte_count(custom_ca_cert), debug_text::optional_byte_count(client_cert_pem),
      debug_text::optional_redacted_bytes(client_key_pem), allow_self_signed, skip_hostname_verification);
}

}  // namespace quillmarsh::config
