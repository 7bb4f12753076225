#include "client/http/client_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/http/header_rules.h"
#include "client/http/tls_material.h"
#include "util/logging/klog.h"
#include "util/text.h"
#include "util/url.h"

namespace quillmarsh::client::http {
namespace {

Error construction_error(std::string message) { return Error::invalid_argument().with_message(message); }

// Reads a whole file; on failure the operating system's description.
Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::invalid_argument().with_message(std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::invalid_argument().with_message(std::strerror(errno));
  return ss.str();
}

void append_pem(std::string& bundle, std::string_view pem) {
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle.append(pem);
}

// Without a configured proxy libcurl reads these at every request (upper-case
// HTTP_PROXY it ignores). One it cannot parse fails the requests that would
// use it; which ones depends on NO_PROXY and the URL, so it is reported here,
// masked, and left to fail them.
void check_environment_proxies() {
  for (const char* name : util::kProxyEnvironment) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || util::parse_proxy_url(value)) continue;
    klog::warn(
        klog::format("Proxy URL in environment variable {} cannot be parsed; requests that use it will fail", name),
        klog::kv("proxy", util::redact_url_password(value)));
  }
}

// The verification switches; each one turned off is warned about.
void apply_verification_switches(const HttpClientConfig& config, StackSettings& s) {
  const TlsConfig& tls = config.tls;
  if (tls.enabled == false) {
    klog::warn("TLS is disabled \u2014 connections will use plain HTTP");
  }
  if (tls.allow_self_signed == true) {
    klog::warn(
        "TLS certificate validation is disabled \u2014 this is insecure and should only be used in development. "
        "Note: libcurl cannot accept self-signed certificates while still validating others, so this setting "
        "disables all certificate validation.",
        klog::kv("org_id", config.org_id));
    s.verify_peer = false;
    s.verify_host = false;
  }
  if (tls.allow_hostname_mismatch == true) {
    klog::warn("TLS hostname verification is disabled \u2014 this is insecure and should only be used in development",
               klog::kv("org_id", config.org_id));
    s.verify_host = false;
  }
}

// The certificates of the file a caller named as extra roots.
Result<std::string> extra_roots_from_file(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    return construction_error(fmt::format("Failed to read TLS certificate '{}': {}", path, bytes.error().message));
  }
  size_t count = 0;
  switch (tls::count_certificates(*bytes, &count)) {
    case tls::PemStatus::Malformed:
      return construction_error(fmt::format("Invalid PEM certificate '{}': builder error", path));
    case tls::PemStatus::NoCertificates:
      return construction_error(fmt::format("Invalid PEM certificate '{}': no certificates found in file", path));
    case tls::PemStatus::Ok: break;
  }
  klog::debug(klog::format("Added {} custom CA certificate(s) from: {}", count, path));
  return std::move(*bytes);
}

// Extra roots a caller gave as PEM text.
Result<void> check_extra_roots_pem(const std::string& pem) {
  size_t count = 0;
  switch (tls::count_certificates(pem, &count)) {
    case tls::PemStatus::Malformed:
      return construction_error("Invalid PEM bytes in TlsConfig.custom_ca_cert: builder error");
    case tls::PemStatus::NoCertificates:
      return construction_error("Invalid PEM bytes in TlsConfig.custom_ca_cert: no certificates found");
    case tls::PemStatus::Ok: break;
  }
  klog::debug(klog::format("Added {} custom CA certificate(s) from in-memory bytes ({} bytes)", count, pem.size()));
  return ok();
}

// Extra roots go beside the system's, never instead of them.
Result<void> apply_extra_roots(const TlsConfig& tls, StackSettings& s) {
  std::string extra_roots;
  if (tls.trusted_certificate_path) {
    KERNEL_ASSIGN_OR_RETURN(const std::string from_file, extra_roots_from_file(*tls.trusted_certificate_path));
    append_pem(extra_roots, from_file);
  }
  if (tls.trusted_certificate_pem) {
    KERNEL_TRY(check_extra_roots_pem(*tls.trusted_certificate_pem));
    append_pem(extra_roots, *tls.trusted_certificate_pem);
  }
  if (!extra_roots.empty()) {
    std::string bundle = tls::system_ca_bundle();
    append_pem(bundle, extra_roots);
    s.ca_bundle = std::move(bundle);
  }
  return ok();
}

Result<void> apply_client_identity(const TlsConfig& tls, StackSettings& s) {
  if (tls.client_cert_pem && !tls.client_key_pem) {
    return construction_error(
        "TlsConfig.client_cert_pem is set without client_key_pem; mTLS requires both the client certificate and its "
        "private key");
  }
  if (tls.client_key_pem && !tls.client_cert_pem) {
    return construction_error(
        "TlsConfig.client_key_pem is set without client_cert_pem; mTLS requires both the client certificate and its "
        "private key");
  }
  if (!tls.client_cert_pem) return ok();
  std::string identity = *tls.client_key_pem;
  if (identity.empty() || identity.back() != '\n') identity += '\n';
  identity += *tls.client_cert_pem;
  if (!tls::is_valid_client_identity(identity)) {
    return construction_error(
        "Invalid mTLS client certificate/key in TlsConfig.client_cert_pem/client_key_pem: builder error");
  }
  s.client_identity_pem = std::move(identity);
  klog::debug(klog::format("Configured mTLS client identity ({} cert bytes)", tls.client_cert_pem->size()));
  return ok();
}

// Without a proxy URL the other proxy settings have nothing to apply to.
void warn_unused_proxy_settings(const ProxyConfig& proxy) {
  if (proxy.username) klog::warn("Proxy credentials provided but no proxy URL set; credentials will be ignored");
  if (proxy.bypass_hosts) {
    klog::warn(
        "Proxy bypass_hosts provided but no proxy URL set; bypass list will be ignored (env var NO_PROXY is "
        "unaffected)");
  }
}

// The URL and credentials libcurl gets for a configured proxy. `shown` is
// the URL with its password masked, for messages.
Result<void> apply_proxy_url(const ProxyConfig& proxy, const std::string& shown, StackSettings& s) {
  const std::string& url = *proxy.url;
  // Any letter case: "HTTP://" is an http URL.
  if (!util::starts_with_ascii_ci(url, "http://") && !util::starts_with_ascii_ci(url, "https://")) {
    return construction_error(fmt::format("Proxy URL must use http:// or https:// scheme, got: '{}'", shown));
  }
  // libcurl's own parser decides: a URL it refuses would fail every
  // request, with the whole URL in its error text.
  const std::optional<util::ProxyUrl> parsed = util::parse_proxy_url(url);
  if (!parsed || parsed->host_empty) {
    return construction_error(fmt::format("Invalid proxy URL '{}': builder error", shown));
  }
  std::string effective_url = url;
  if (proxy.username) {
    if (parsed->has_user || parsed->password) {
      klog::warn(
          "Proxy URL contains embedded credentials, but explicit username/password are also set; explicit "
          "credentials take precedence");
    }
    // libcurl would let credentials in the URL win over explicit ones.
    std::optional<std::string> stripped = util::without_user_info(url);
    if (!stripped) return construction_error(fmt::format("Invalid proxy URL '{}': builder error", shown));
    effective_url = std::move(*stripped);
    s.proxy_username = *proxy.username;
    s.proxy_password = proxy.password.value_or("");
  } else if (proxy.password) {
    klog::warn("Proxy password provided without username; password will be ignored");
  }
  s.proxy_url = std::move(effective_url);
  return ok();
}

// The bypass list with each entry trimmed, as libcurl's NO_PROXY takes it.
std::string trimmed_bypass_list(std::string_view hosts) {
  std::string joined;
  std::string_view rest = hosts;
  for (;;) {
    const size_t comma = rest.find(',');
    joined += util::trim_unicode(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    joined += ',';
    rest.remove_prefix(comma + 1);
  }
  return joined;
}

Result<void> apply_proxy(const ProxyConfig& proxy, StackSettings& s) {
  if (!proxy.url) {
    warn_unused_proxy_settings(proxy);
    klog::debug("HTTP client using default proxy behavior (env vars)");
    check_environment_proxies();
    return ok();
  }
  // Printed only as libcurl's reading of it, password masked.
  const std::string shown = util::redact_url_password(*proxy.url);
  KERNEL_TRY(apply_proxy_url(proxy, shown, s));
  // Without a bypass list a configured proxy is used for every host:
  // NO_PROXY from the environment must not bypass it.
  s.no_proxy = proxy.bypass_hosts ? trimmed_bypass_list(*proxy.bypass_hosts) : std::string();
  const std::string bypass_printed =
      proxy.bypass_hosts ? fmt::format("Some({})", util::quote(*proxy.bypass_hosts)) : std::string("None");
  klog::debug(klog::format("HTTP client configured with proxy: {} (bypass_hosts: {})", shown, bypass_printed));
  return ok();
}

}  // namespace

Result<StackSettings> stack_settings_from(const HttpClientConfig& config, RedirectPolicy redirects) {
  StackSettings s;
  s.connect_timeout = config.connect_timeout;
  s.total_timeout = config.read_timeout;
  s.max_idle_connections = config.max_connections_per_host;
  s.max_body_bytes = config.max_response_bytes;
  s.user_agent = config.user_agent;
  s.redirect = redirects;
  // Reported only after every TLS and proxy check, like any builder fault.
  const bool user_agent_fault = !is_valid_header_value(config.user_agent);

  apply_verification_switches(config, s);
  KERNEL_TRY(apply_extra_roots(config.tls, s));
  KERNEL_TRY(apply_client_identity(config.tls, s));
  KERNEL_TRY(apply_proxy(config.proxy, s));
  if (user_agent_fault) return construction_error("Failed to create HTTP client: builder error");
  return s;
}

}  // namespace quillmarsh::client::http
