#include "client/http/quillmarsh_http_client.h"

#include "config/proxy_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "client/http/header_rules.h"
#include "client/http/tls_material.h"
#include "util/logging/klog.h"
#include "util/text.h"

namespace quillmarsh::client::http {

namespace {

constexpr size_t kMaxUserAgentBytes = 1024;

Error construction_error(std::string message) {
  return Error::invalid_argument().with_message(message);
}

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

}  // namespace

QuillmarshHttpClient::QuillmarshHttpClient(HttpStackClient client, HttpClientConfig config, RetryConfigs retry_configs)
    : client_(std::move(client)), config_(std::move(config)), retry_configs_(std::move(retry_configs)) {}

Result<std::shared_ptr<QuillmarshHttpClient>> QuillmarshHttpClient::create(HttpClientConfig config,
                                                                          RetryConfigs retry_configs) {
  // 1. The caller's User-Agent (the last one wins) replaces the default.
  auto& headers = config.custom_headers;
  std::optional<std::string> caller_agent;
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (util::iequals_ascii(it->first, "user-agent")) {
      caller_agent = it->second;
      break;
    }
  }
  if (caller_agent) {
    std::erase_if(headers, [](const auto& h) { return util::iequals_ascii(h.first, "user-agent"); });
    std::string_view value = util::trim_unicode(*caller_agent);
    if (value.size() > kMaxUserAgentBytes) {
      const uint64_t len = value.size();
      klog::warn(klog::format("caller User-Agent exceeds {} bytes; truncating", kMaxUserAgentBytes),
                 klog::kv("len", len));
      value = util::truncate_utf8(value, kMaxUserAgentBytes);
    }
    if (!value.empty()) config.user_agent = std::string(value);
  }

  // 2. The remaining custom headers, name before value.
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) {
      return construction_error(
          fmt::format("invalid custom HTTP header name {}: {}", util::quote(name), "invalid HTTP header name"));
    }
    if (!is_valid_header_value(value)) {
      return construction_error(fmt::format("invalid custom HTTP header value for {}: {}", util::quote(name),
                                            "failed to parse header value"));
    }
  }

  // 3.
  KERNEL_ASSIGN_OR_RETURN(HttpStackClient client, build_http_stack_client(config, RedirectPolicy::limited(10)));

  // 4.
  klog::debug("QuillmarshHttpClient initialised", klog::kv("tls_backend", tls::tls_backend_name()));

  return std::shared_ptr<QuillmarshHttpClient>(
      new QuillmarshHttpClient(std::move(client), std::move(config), std::move(retry_configs)));
}

Result<HttpStackClient> QuillmarshHttpClient::build_http_stack_client(const HttpClientConfig& config,
                                                                      RedirectPolicy redirects) {
  StackSettings s;
  s.connect_timeout = config.connect_timeout;
  s.total_timeout = config.read_timeout;
  s.max_idle_connections = config.max_connections_per_host;
  s.user_agent = config.user_agent;
  s.redirect = redirects;
  // Reported only after every TLS and proxy check, like any builder fault.
  const bool user_agent_fault = !is_valid_header_value(config.user_agent);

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

  // Extra roots go beside the system's, never instead of them.
  std::string extra_roots;
  if (tls.trusted_certificate_path) {
    const std::string& path = *tls.trusted_certificate_path;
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
      case tls::PemStatus::Ok:
        break;
    }
    append_pem(extra_roots, *bytes);
    klog::debug(klog::format("Added {} custom CA certificate(s) from: {}", count, path));
  }
  if (tls.trusted_certificate_pem) {
    const std::string& pem = *tls.trusted_certificate_pem;
    size_t count = 0;
    switch (tls::count_certificates(pem, &count)) {
      case tls::PemStatus::Malformed:
        return construction_error("Invalid PEM bytes in TlsConfig.custom_ca_cert: builder error");
      case tls::PemStatus::NoCertificates:
        return construction_error("Invalid PEM bytes in TlsConfig.custom_ca_cert: no certificates found");
      case tls::PemStatus::Ok:
        break;
    }
    append_pem(extra_roots, pem);
    klog::debug(klog::format("Added {} custom CA certificate(s) from in-memory bytes ({} bytes)", count, pem.size()));
  }
  if (!extra_roots.empty()) {
    std::string bundle = tls::system_ca_bundle();
    append_pem(bundle, extra_roots);
    s.ca_bundle = std::move(bundle);
  }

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
  if (tls.client_cert_pem && tls.client_key_pem) {
    std::string identity = *tls.client_key_pem;
    if (identity.empty() || identity.back() != '\n') identity += '\n';
    identity += *tls.client_cert_pem;
    if (!tls::is_valid_client_identity(identity)) {
      return construction_error(
          "Invalid mTLS client certificate/key in TlsConfig.client_cert_pem/client_key_pem: builder error");
    }
    s.client_identity_pem = std::move(identity);
    klog::debug(klog::format("Configured mTLS client identity ({} cert bytes)", tls.client_cert_pem->size()));
  }

  const ProxyConfig& proxy = config.proxy;
  if (!proxy.url) {
    if (proxy.username) klog::warn("Proxy credentials provided but no proxy URL set; credentials will be ignored");
    if (proxy.bypass_hosts) {
      klog::warn(
          "Proxy bypass_hosts provided but no proxy URL set; bypass list will be ignored (env var NO_PROXY is "
          "unaffected)");
    }
    klog::debug("HTTP client using default proxy behavior (env vars)");
  } else {
    const std::string& url = *proxy.url;
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return construction_error(fmt::format("Proxy URL must use http:// or https:// scheme, got: '{}'", url));
    }
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->encoded_host().empty()) {
      return construction_error(fmt::format("Invalid proxy URL '{}': builder error", config::redact_url_password(url)));
    }
    std::string effective_url = url;
    if (proxy.username) {
      if (url.find('@') != std::string::npos) {
        klog::warn(
            "Proxy URL contains embedded credentials, but explicit username/password are also set; explicit "
            "credentials take precedence");
      }
      // libcurl would let credentials in the URL win over explicit ones.
      boost::urls::url without_userinfo(*parsed);
      without_userinfo.remove_userinfo();
      effective_url = std::string(without_userinfo.buffer());
      s.proxy_username = *proxy.username;
      s.proxy_password = proxy.password.value_or("");
    } else if (proxy.password) {
      klog::warn("Proxy password provided without username; password will be ignored");
    }
    s.proxy_url = std::move(effective_url);
    if (proxy.bypass_hosts) {
      std::string joined;
      std::string_view rest = *proxy.bypass_hosts;
      for (;;) {
        const size_t comma = rest.find(',');
        joined += util::trim_unicode(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        joined += ',';
        rest.remove_prefix(comma + 1);
      }
      s.no_proxy = std::move(joined);
    } else {
      // A configured proxy is used for every host: NO_PROXY from the
      // environment must not bypass it.
      s.no_proxy = std::string();
    }
    const std::string bypass_printed =
        proxy.bypass_hosts ? fmt::format("Some({})", util::quote(*proxy.bypass_hosts)) : std::string("None");
    klog::debug(klog::format("HTTP client configured with proxy: {} (bypass_hosts: {})", config::redact_url_password(url),
                             bypass_printed));
  }

  if (user_agent_fault) return construction_error("Failed to create HTTP client: builder error");
  return HttpStackClient(std::move(s));
}

Result<void> QuillmarshHttpClient::set_auth_provider(std::shared_ptr<auth::AuthProvider> provider) const {
  int expected = 0;
  if (!provider_state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return Error::internal().with_message("Auth provider can only be set once");
  }
  provider_ = std::move(provider);
  provider_state_.store(2, std::memory_order_release);
  return ok();
}

std::shared_ptr<auth::AuthProvider> QuillmarshHttpClient::provider() const {
  if (provider_state_.load(std::memory_order_acquire) != 2) return nullptr;
  return provider_;
}

boost::asio::awaitable<Result<std::string>> QuillmarshHttpClient::auth_header() const {
  std::shared_ptr<auth::AuthProvider> p = provider();
  if (!p) co_return Error::invalid_argument().with_message("Auth provider not set. Call set_auth_provider() first.");
  co_return co_await p->get_auth_header();
}

boost::asio::awaitable<Result<auth::HeaderList>> QuillmarshHttpClient::auth_extra_headers() const {
  std::shared_ptr<auth::AuthProvider> p = provider();
  if (!p) co_return Error::invalid_argument().with_message("Auth provider not set. Call set_auth_provider() first.");
  co_return co_await p->extra_headers();
}

const retry::RetryConfig& QuillmarshHttpClient::retry_config(retry::RetryCategory category) const {
  return retry_configs_[static_cast<size_t>(category)];
}

std::string QuillmarshHttpClient::debug_string() const {
  std::shared_ptr<auth::AuthProvider> p = provider();
  std::string retries = "{";
  for (size_t i = 0; i < retry_configs_.size(); ++i) {
    if (i != 0) retries += ", ";
    retries += fmt::format("{}: {}", static_cast<retry::RetryCategory>(i), retry_configs_[i]);
  }
  retries += "}";
  return fmt::format("QuillmarshHttpClient {{ client: {}, config: {}, auth_provider: {}, retry_configs: {} }}",
                     client_.debug_string(), config_.to_string(), p ? p->debug_string() : std::string("None"),
                     retries);
}

}  // namespace quillmarsh::client::http
