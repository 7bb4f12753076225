// PEM checks done with OpenSSL before anything reaches libcurl, so a bad
// certificate or key fails when the client is built, not at the first
// handshake.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmarsh::client::http::tls {

enum class PemStatus { Ok, Malformed, NoCertificates };

// Counts the CERTIFICATE blocks of a PEM bundle; other blocks and text
// between blocks are skipped. Malformed: a block that does not decode or a
// certificate that does not parse.
PemStatus count_certificates(std::string_view pem, size_t* count);

// True when the text holds a private key and a certificate chain whose first
// certificate belongs to that key.
bool is_valid_client_identity(std::string_view pem);

// The system's CA bundle (the file libcurl would use by default), or empty
// when it cannot be read.
std::string system_ca_bundle();

// The TLS library in use, e.g. "OpenSSL/3.0.11".
std::string tls_backend_name();

}  // namespace quillmarsh::client::http::tls
