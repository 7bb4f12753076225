// The public TLS options of a session, turned into the HTTP client's own TLS
// record when the client is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::config {

struct TlsConfig {
  // PEM text of extra trusted CA certificates (added to the built-in roots).
  std::optional<std::vector<uint8_t>> custom_ca_cert;
  // PEM certificate (chain) and private key of the client identity.
  std::optional<std::vector<uint8_t>> client_cert_pem;
  std::optional<std::vector<uint8_t>> client_key_pem;
  // Accept any server certificate.
  bool allow_self_signed = false;
  // Do not verify the server's host name.
  bool skip_hostname_verification = false;

  // Certificates print by size, the key as "<redacted>".
  std::string debug_string() const;
};

}  // namespace quillmarsh::config
