/*
 * Converts the session's public TLS options into the HTTP client's own form and renders the
 * client's settings as one line of text. HttpClientConfig::to_string calls TlsConfig::to_string
 * and the proxy's debug_string for the nested parts, so each type decides its own masking. The
 * helpers at the top give optional fields one notation, Some(...) or None.
 */
#include "client/http/http_client_config.h"

#include "config/tls_config.h"
#include "util/text.h"
#include "util/time.h"

namespace quillmarsh::client::http {
namespace {

std::string opt_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", util::quote(*v)) : std::string("None");
}
std::string opt_bool(const std::optional<bool>& v) {
  return v ? fmt::format("Some({})", *v ? "true" : "false") : std::string("None");
}
// Takes presence apart from the text, so a caller can show that a field is set without passing its
// value.
std::string opt_fixed(bool present, std::string_view text) {
  return present ? fmt::format("Some({})", util::quote(text)) : std::string("None");
}

}  // namespace

TlsConfig TlsConfig::from_public(const config::TlsConfig& options) {
  // Copies the bytes unchanged, with no check that they are PEM. Unset stays unset, while an empty
  // vector becomes an empty string that still counts as set.
  auto text = [](const std::optional<std::vector<uint8_t>>& bytes) -> std::optional<std::string> {
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  TlsConfig out;
  out.trusted_certificate_pem = text(options.custom_ca_cert);
  out.client_cert_pem = text(options.client_cert_pem);
  out.client_key_pem = text(options.client_key_pem);
  out.allow_self_signed = options.allow_self_signed;
  out.allow_hostname_mismatch = options.skip_hostname_verification;
  return out;
}

std::string TlsConfig::to_string() const {
  auto pem = [](const std::optional<std::string>& v) {
    return v ? opt_fixed(true, fmt::format("<{} bytes>", v->size())) : std::string("None");
  };
  // Doubled braces are fmt's literal braces. The arguments are matched by position, so they must
  // keep the order of the names in the text.
  return fmt::format(
      "TlsConfig {{ enabled: {}, allow_self_signed: {}, allow_hostname_mismatch: {}, trusted_certificate_path: {}, "
      "trusted_certificate_pem: {}, client_cert_pem: {}, client_key_pem: {} }}",
      opt_bool(enabled), opt_bool(allow_self_signed), opt_bool(allow_hostname_mismatch),
      opt_text(trusted_certificate_path), pem(trusted_certificate_pem), pem(client_cert_pem),
      opt_fixed(client_key_pem.has_value(), "<redacted>"));
}

std::string HttpClientConfig::to_string() const {
  std::string headers = "[";
  for (size_t i = 0; i < custom_headers.size(); ++i) {
    const std::string& name = custom_headers[i].first;
    if (i != 0) headers += ", ";
    // Callers put credentials in headers of any name (X-Api-Key, ...).
    headers += fmt::format("({}, {})", util::quote(name), util::quote("[REDACTED]"));
  }
  headers += "]";
  return fmt::format(
      "HttpClientConfig {{ connect_timeout: {}, read_timeout: {}, max_connections_per_host: {}, "
      "max_response_bytes: {}, user_agent: {}, proxy: {}, tls: {}, org_id: {}, custom_headers: {} }}",
      util::format_duration(connect_timeout), util::format_duration(read_timeout), max_connections_per_host,
      max_response_bytes, util::quote(user_agent), proxy.debug_string(), tls.to_string(), opt_text(org_id), headers);
}

}  // namespace quillmarsh::client::http
